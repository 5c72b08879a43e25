// The song source compiler: a song source file (and the patch libraries it includes) to a song image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

// On failure error holds "file:line:column: message".
bool compileSongFile(const std::string& path, std::vector<uint8_t>& image, std::string& error);

}  // namespace kalidor
