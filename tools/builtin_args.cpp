/*
 * Turns one command-line argument into song bytes and a title. A one- or two-digit number picks a
 * song embedded in the program, a longer name ending in .ks goes through the song compiler, and
 * other text is read as a file.
 */
#include "tools/builtin_args.h"

#include "data/builtin.h"
#include "data/playlist.h"
#include "tools/lib/song_compiler.h"

namespace kalidor {

bool loadSongArgument(const std::string& arg, SongArgument& song, std::string& error) {
  // The two-digit cap keeps std::stoi within range; "007" is therefore taken as a path.
  bool number = !arg.empty() && arg.size() <= 2 && arg.find_first_not_of("0123456789") == std::string::npos;
  if (number) {
    int n = std::stoi(arg);
    if (n < 1 || n > playlistSize) {
      error = "song number " + arg + " is not on the playlist (1..10)";
      return false;
    }
    BuiltinBlob blob = builtinSongImage(n);
    if (blob.size == 0) {
      error = "song " + arg + " (" + playlist[n - 1].title + ") is not built into this program";
      return false;
    }
    song.bytes.assign(blob.data, blob.data + blob.size);
    song.title = playlist[n - 1].title;
    song.builtinNumber = n;
    song.lengthSeconds = playlist[n - 1].lengthSeconds;
    return true;
  }
  bool source = arg.size() > 3 && arg.compare(arg.size() - 3, 3, ".ks") == 0;
  if (source) {
    // A song source is compiled on the fly.
    if (!compileSongFile(arg, song.bytes, error)) return false;
  } else if (!readFile(arg, song.bytes, error)) {
    return false;
  }
  // The title drops the directory: "songs/a.ks" becomes "a.ks".
  size_t slash = arg.find_last_of('/');
  song.title = slash == std::string::npos ? arg : arg.substr(slash + 1);
  song.builtinNumber = 0;
  return true;
}

}  // namespace kalidor
