// Conversion of the engine's float frames to the 16-bit samples of the output: scaled, rounded to
// nearest with ties to even, clipped to ±32 600.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

constexpr int32_t pcmLimit = 32600;

// One sample. A NaN maps to 0 and anything beyond the limits (infinities included) to the limits,
// so that a fault in the float mix never becomes a loud click of undefined value.
inline int16_t convertSampleToPcm16(float sample, float scale) {
  float v = sample * scale;
  if (!(v == v)) return 0;
  if (v >= 32600.5f) return static_cast<int16_t>(pcmLimit);
  if (v <= -32600.5f) return static_cast<int16_t>(-pcmLimit);
  int32_t r = static_cast<int32_t>(std::lrint(v));
  if (r > pcmLimit) r = pcmLimit;
  if (r < -pcmLimit) r = -pcmLimit;
  return static_cast<int16_t>(r);
}

// count samples (not frames) from in to out. Eight at a time where SSE2 is there: a sample at or
// beyond a limit is first held at the limit, which then converts to itself, as the rounding of
// anything between the limit and the limit + 0.5 does; a NaN becomes 0.0 before the conversion.
// The conversion rounds by the current mode, as lrint does.
inline void convertToPcm16(const float* in, int16_t* out, size_t count, float scale) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 k = _mm_set1_ps(scale);
  const __m128 high = _mm_set1_ps(static_cast<float>(pcmLimit));
  const __m128 low = _mm_set1_ps(-static_cast<float>(pcmLimit));
  auto four = [&](const float* at) {
    const __m128 v = _mm_mul_ps(_mm_loadu_ps(at), k);
    const __m128 number = _mm_cmpord_ps(v, v);
    const __m128 held = _mm_max_ps(_mm_min_ps(v, high), low);
    return _mm_cvtps_epi32(_mm_and_ps(held, number));
  };
  for (; i + 8 <= count; i += 8) {
    const __m128i packed = _mm_packs_epi32(four(in + i), four(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
#endif
  for (; i < count; ++i) out[i] = convertSampleToPcm16(in[i], scale);
}

}  // namespace kalidor
