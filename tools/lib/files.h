// Whole-file reading and writing for the tools ("-" is standard output).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

// Reads a whole file; false with a message when it cannot be read.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
// Writes a whole file, or standard output for "-".
bool writeFile(const std::string& path, const void* data, size_t size, std::string& error);

}  // namespace kalidor
