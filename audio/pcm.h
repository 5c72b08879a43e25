// Conversion of the engine's float frames to the 16-bit samples of the output: scaled, rounded to
// nearest with ties to even, clipped to ±32 600.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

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

// count samples (not frames) from in to out.
inline void convertToPcm16(const float* in, int16_t* out, size_t count, float scale) {
  for (size_t i = 0; i < count; ++i) out[i] = convertSampleToPcm16(in[i], scale);
}

}  // namespace kalidor
