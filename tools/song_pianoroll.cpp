// kalidor-song pianoroll SONG -o FILE.png.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/pianoroll.h"
#include "tools/song_commands.h"
#include "tools/song_common.h"

namespace kalidor {

// Loads through loadSongEvents, so sources, images and built-in numbers are all accepted. Drawing
// and writing both happen in writePianoRoll, which gets the output path directly; its failure
// gives status 1, like a failed load.
int commandPianoroll(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-o") != 0) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song pianoroll SONG -o FILE.png\n");
    return 2;
  }
  SongData song;
  std::string title, error;
  if (!loadSongEvents(argv[0], song, title, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  if (!writePianoRoll(song, title, argv[2], error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kalidor
