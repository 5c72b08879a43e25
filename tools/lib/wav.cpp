/*
 * Writes the header of a stereo WAV file and reads WAV bytes back into float samples. The put and
 * get helpers assemble little-endian numbers byte by byte, so the result does not depend on the
 * host's byte order. The caller appends the sample data after the header.
 */
#include "tools/lib/wav.h"

#include <cstring>

namespace kalidor {

namespace {
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  put16(o, uint16_t(v));
  put16(o, uint16_t(v >> 16));
}
// The top byte is widened to unsigned first, because shifting it as an int could reach the sign
// bit.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
}  // namespace

std::vector<uint8_t> wavHeader(WavFormat format, uint32_t frameCount, uint32_t sampleRate) {
  uint16_t bits = format == WavFormat::Pcm16 ? 16 : 32;
  uint16_t blockAlign = uint16_t(2 * bits / 8);
  uint32_t dataBytes = frameCount * blockAlign;
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36, plus the data.
  put32(h, 36 + dataBytes);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  // Format tag 1 is integer PCM, 3 is IEEE float.
  put16(h, format == WavFormat::Pcm16 ? 1 : 3);
  put16(h, 2);
  put32(h, sampleRate);
  put32(h, sampleRate * blockAlign);
  put16(h, blockAlign);
  put16(h, bits);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, dataBytes);
  return h;
}

// Walks the chunks until the first data chunk. The fmt chunk must come before it, otherwise format
// is still 0 and the result is false.
bool parseWav(const std::vector<uint8_t>& b, std::vector<float>& samples, int& channels, uint32_t& sampleRate) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  size_t p = 12;
  int format = 0, bits = 0;
  channels = 0;
  while (p + 8 <= b.size()) {
    uint32_t size = get32(&b[p + 4]);
    const uint8_t* body = &b[p + 8];
    // A chunk claiming more bytes than remain is cut to what is there, so a truncated file still
    // yields its samples.
    if (size > b.size() - p - 8) size = static_cast<uint32_t>(b.size() - p - 8);
    if (std::memcmp(&b[p], "fmt ", 4) == 0 && size >= 16) {
      format = get16(body);
      channels = get16(body + 2);
      sampleRate = get32(body + 4);
      bits = get16(body + 14);
    } else if (std::memcmp(&b[p], "data", 4) == 0) {
      samples.clear();
      if (format == 1 && bits == 16) {
        for (uint32_t i = 0; i + 1 < size; i += 2) samples.push_back(int16_t(get16(body + i)) / 32768.0f);
      } else if (format == 3 && bits == 32) {
        for (uint32_t i = 0; i + 3 < size; i += 4) {
          float f;
          uint32_t v = get32(body + i);
          std::memcpy(&f, &v, 4);
          samples.push_back(f);
        }
      } else {
        return false;
      }
      return channels > 0;
    }
    // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14.
    p += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace kalidor
