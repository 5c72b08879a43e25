/*
 * Reports failure for each file compile, leaving the image argument untouched.
 */
#include "tools/lib/song_compiler.h"

namespace kalidor {

bool compileSongFile(const std::string& path, std::vector<uint8_t>&, std::string& error) {
  error = path + ": the song compiler is not built yet";
  return false;
}

}  // namespace kalidor
