// kalidor-song compile SRC -o IMAGE: the song compiler (the same as kalidor-songc).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/builtin_args.h"
#include "tools/lib/files.h"
#include "tools/lib/song_compiler.h"
#include "tools/lib/song_decode.h"
#include "tools/song_commands.h"
#include "tools/song_common.h"

namespace kalidor {

// The ending alone picks the route: a name longer than ".ks" itself that ends so is compiled in
// memory, anything else goes to loadSongArgument. Both routes leave an image in bytes for the one
// decoder below.
bool loadSongEvents(const std::string& arg, SongData& song, std::string& title, std::string& error) {
  std::vector<uint8_t> bytes;
  if (arg.size() > 3 && arg.compare(arg.size() - 3, 3, ".ks") == 0) {
    if (!compileSongFile(arg, bytes, error)) return false;
    size_t slash = arg.find_last_of('/');
    // A source is titled by its file name, extension included: "songs/a.ks" gives "a.ks".
    title = slash == std::string::npos ? arg : arg.substr(slash + 1);
  } else {
    SongArgument a;
    if (!loadSongArgument(arg, a, error)) return false;
    bytes = std::move(a.bytes);
    title = a.title;
  }
  if (!decodeSongImage(bytes.data(), bytes.size(), song, error)) {
    // Only decoding errors get the argument put in front here; errors from the two loaders pass
    // through unchanged.
    error = arg + ": " + error;
    return false;
  }
  return true;
}

int commandCompile(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-o") != 0) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song compile SRC -o IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> image;
  std::string error;
  if (!compileSongFile(argv[0], image, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  // Reached only after a successful compile, so a source with errors never touches the output
  // path.
  if (!writeFile(argv[2], image.data(), image.size(), error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kalidor
