#include "synth/engine_math.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kalidor {

float fastSin(float x) {
  // fmod returns x itself for 0 <= x < 2π, the range of every caller's argument.
  float r = (x >= 0.0f && x < twoPi) ? x : std::fmod(x, twoPi);
  float t;
  if (r > threeHalfPi) {
    t = r - twoPi;
  } else if (r > halfPi) {
    t = static_cast<float>(3.14159265358979323846 - static_cast<double>(r));
  } else {
    t = r;
  }
  float t2 = t * t;
  return t * (1.0f + t2 * (-0.16666f + t2 * (0.0083143f + t2 * (-0.00018542f))));
}

float fastAtan(float x) {
  float s = std::signbit(x) ? -1.0f : 1.0f;
  float a = std::fabs(x);
  float q = a * a;
  float f;
  if (a < 1.0f) {
    f = a * (1.0f + 0.43157974f * q) / (1.0f + q * (0.76443945f + 0.05831938f * q));
  } else {
    f = 1.5707963267948966f - a * (q + 0.431597974f) / (0.05831938f + q * (0.76443945f + q));
  }
  return s * f;
}

#if defined(__SSE__)
// 0x1F80: all six exceptions masked, round to nearest, flush-to-zero and denormals-are-zero off.
EngineFloatMode::EngineFloatMode() : saved(_mm_getcsr()) {
  if (saved != 0x1F80u) _mm_setcsr(0x1F80u);
}
EngineFloatMode::~EngineFloatMode() {
  if (saved != 0x1F80u) _mm_setcsr(saved);
}
#else
EngineFloatMode::EngineFloatMode() : saved(0) {}
EngineFloatMode::~EngineFloatMode() {}
#endif

void SynthRates::setSampleRate(int32_t rate) {
  sampleRate = rate;
  float inverse = 1.0f / static_cast<float>(rate);
  middleCIncrement = 261.62558f * 2147483648.0f * inverse;
  rateScale = 44100.0f * inverse;
  float w = inverse * twoPi * 150.0f;
  boostSin = std::sin(w);
  boostCos = std::cos(w);
  float blocks = static_cast<float>(rate) * 128.0f / 44100.0f + 0.5f;
  blockLength = roundToInt(blocks);
  if (blockLength > maxBlockLength) blockLength = maxBlockLength;
  if (blockLength < 1) blockLength = 1;
}

}  // namespace kalidor
