// A song's sound programs: the patch map (offset table and patch bodies) and the modulation routes
// that turn a patch into the per-block voice and channel parameters.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

constexpr int patchVoiceBytes = 59;
constexpr int patchChannelBytes = 25;
constexpr int patchPolyphonyByte = 84;
constexpr int patchRouteCountByte = 85;
constexpr int patchHeaderBytes = 86;  // then 3 bytes per route

enum ModSource : int32_t { ModVelocity = 0, ModController1 = 1, ModController7 = 7, ModEnv1 = 8, ModEnv2 = 9, ModLfo1 = 10, ModLfo2 = 11, ModNote = 12 };

// The song's patch map, read in place: the offset table and the patch bodies.
struct PatchMap {
  const uint8_t* data = nullptr;  // start of the map inside the song image
  uint32_t size = 0;              // bytes of the map

  // The patch of a program number, or null when the program has no complete patch in the map.
  // Inline: the engine looks up every sounding voice's and every channel's patch each block.
  const uint8_t* patch(uint32_t program) const {
    if (data == nullptr) return nullptr;
    uint64_t entry = uint64_t(program) * 4;
    if (entry + 4 > size) return nullptr;
    // The offset, little-endian: one load where the processor is little-endian.
    uint32_t offset;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&offset, data + entry, sizeof offset);
    } else {
      offset = uint32_t(data[entry]) | (uint32_t(data[entry + 1]) << 8) | (uint32_t(data[entry + 2]) << 16) |
               (uint32_t(data[entry + 3]) << 24);
    }
    if (uint64_t(offset) + patchHeaderBytes > size) return nullptr;
    uint32_t routes = data[offset + patchRouteCountByte];
    if (uint64_t(offset) + patchHeaderBytes + 3ull * routes > size) return nullptr;
    return data + offset;
  }
  // Number of programs: the first offset / 4, as in every well-formed map (0 for an empty map).
  uint32_t programCount() const;
};

// Clamp of a route result: negative (sign bit set) to 0, above 128 (or NaN) to 128. Without
// branches (route results often change sign): the lesser of x and 128 (128 when x is NaN, as the
// comparison is false), then cleared to +0 when the sign bit of x is set.
// With SSE2 in vector registers: minss gives its first operand when it is less than the second,
// else the second (also for NaN), and the sign spread over the word by an arithmetic shift.
inline float clampModulated(float x) {
#if defined(__SSE2__)
  const __m128 v = _mm_set_ss(x);
  const __m128 upper = _mm_min_ss(v, _mm_set_ss(128.0f));
  const __m128 negative = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(v), 31));
  return _mm_cvtss_f32(_mm_andnot_ps(negative, upper));
#else
  const float upper = x < 128.0f ? x : 128.0f;
  const uint32_t negative = static_cast<uint32_t>(static_cast<int32_t>(std::bit_cast<uint32_t>(x)) >> 31);
  return std::bit_cast<float>(std::bit_cast<uint32_t>(upper) & ~negative);
#endif
}

// A parameter byte of a patch or of the global block as the engine takes it. Every unit is built
// for 0..128; the format allows only 0..127, and a byte above (an image not made by the tools)
// counts as 127, so that no image can drive a filter or a gain past its stable range.
inline float parameterByte(uint8_t b) { return static_cast<float>(b > 127 ? 127 : b); }

}  // namespace kalidor
