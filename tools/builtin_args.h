// Song arguments of the tools: a built-in song number 1..10, the path of a song image file, or the
// path of a song source (.ks), compiled on the fly.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lib/files.h"

namespace kalidor {

struct SongArgument {
  std::vector<uint8_t> bytes;
  std::string title;      // playlist title, or the file name
  int builtinNumber = 0;  // 1..10, or 0 for a file
  int lengthSeconds = 0;  // stored length of a built-in song
};

// Loads the song; on failure error holds a one-line message.
bool loadSongArgument(const std::string& arg, SongArgument& song, std::string& error);

}  // namespace kalidor
