// WAV files of the render tool: 44 100 Hz stereo, 16-bit PCM or 32-bit float.
#pragma once
#include <cstdint>
#include <vector>

namespace kalidor {

enum class WavFormat { Pcm16, Float32 };

// The 44-byte header of a WAV file holding frameCount stereo frames.
std::vector<uint8_t> wavHeader(WavFormat format, uint32_t frameCount, uint32_t sampleRate = 44100);

// Reads a WAV file written by wavHeader (or any plain PCM16/float32 WAV): interleaved samples as
// floats (PCM16 scaled by 1/32768). False when the bytes are not such a file.
bool parseWav(const std::vector<uint8_t>& bytes, std::vector<float>& samples, int& channels, uint32_t& sampleRate);

}  // namespace kalidor
