// The song source compiler: a song source file (and the patch libraries it includes) to a song image.
// The format is described in docs/song-format.md.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

// On failure error holds "file:line:column: message".
bool compileSongFile(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// The same for a source held in memory; path names it in messages and is the base of relative
// includes.
bool compileSongText(const std::string& text, const std::string& path, std::vector<uint8_t>& image,
                     std::string& error);

// The names of the patches a source or library file defines (its includes followed), in program
// order. Used by the MIDI importer to name programs.
bool listPatchNames(const std::string& path, std::vector<std::string>& names, std::string& error);

}  // namespace kalidor
