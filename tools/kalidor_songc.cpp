// kalidor-songc SRC -o IMAGE: the song compiler alone, as the build uses it for the built-in songs.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/files.h"
#include "tools/lib/song_compiler.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: kalidor-songc SRC -o IMAGE\nCompiles a song source into a song image.\n");
    return 0;
  }
  // The order is fixed: -o must stand between source and image. Status 2 means wrong usage, 1 a
  // failed compile or write.
  if (argc != 4 || std::strcmp(argv[2], "-o") != 0) {
    std::fprintf(stderr, "kalidor-songc: usage: kalidor-songc SRC -o IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> image;
  std::string error;
  if (!kalidor::compileSongFile(argv[1], image, error)) {
    std::fprintf(stderr, "kalidor-songc: %s\n", error.c_str());
    return 1;
  }
  // The output is opened only after the compile has succeeded, so an error in the source does not
  // truncate an earlier image.
  if (!kalidor::writeFile(argv[3], image.data(), image.size(), error)) {
    std::fprintf(stderr, "kalidor-songc: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
