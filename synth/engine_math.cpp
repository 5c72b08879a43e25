#include "synth/engine_math.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// The 256-bit vector types pass only between always-inline helpers, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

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

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));
using Ints4 = int32_t __attribute__((vector_size(16)));
using Ints8 = int32_t __attribute__((vector_size(32)));

// π minus its float, rounded to a float.
constexpr float piRest = static_cast<float>(3.14159265358979323846 - static_cast<double>(piFloat));

// Lane k: a[k] where m[k] is all ones, else b[k] (m from a comparison).
template <class F, class I>
__attribute__((always_inline)) inline F select(I m, F a, F b) {
  return (F)((m & (I)a) | (~m & (I)b));
}

// fastSin of the lanes of r, all in [0, 2π). The reflection: for r in (π/2, 3π/2], piFloat - r is
// exact (r lies within a factor of two of piFloat), and adding piRest then rounds as the
// double-precision difference of fastSin does (tests/synth/lfo_lanes_test.cpp checks every
// float of the range).
template <class F, class I>
__attribute__((always_inline)) inline F sineLanes(F r) {
  const F mid = (piFloat - r) + piRest;
  const I high = r > threeHalfPi, middle = r > halfPi;
  const F t = select<F, I>(high, r - twoPi, select<F, I>(middle, mid, r));
  const F t2 = t * t;
  return t * (1.0f + t2 * (-0.16666f + t2 * (0.0083143f + t2 * (-0.00018542f))));
}

// Whether some lane of x lies outside [0, 2π) (or is NaN).
template <class F, class I>
__attribute__((always_inline)) inline bool anyOutside(F x) {
  const I outside = ~((x >= 0.0f) & (x < twoPi));
  uint64_t q[sizeof(I) / 8];
  std::memcpy(q, &outside, sizeof q);
  uint64_t any = 0;
  for (uint64_t v : q) any |= v;
  return any != 0;
}

template <class F, class I>
__attribute__((always_inline)) inline void fastSinBody(const float* x, float* out, int count) {
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  int i = 0;
  for (; i + w <= count; i += w) {
    F r;
    std::memcpy(&r, x + i, sizeof r);
    if (anyOutside<F, I>(r)) {
      for (int k = 0; k < w; ++k) out[i + k] = fastSin(x[i + k]);
    } else {
      const F s = sineLanes<F, I>(r);
      std::memcpy(out + i, &s, sizeof s);
    }
  }
  for (; i < count; ++i) out[i] = fastSin(x[i]);
}

void fastSinNarrow(const float* x, float* out, int count) { fastSinBody<Floats4, Ints4>(x, out, count); }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void fastSinWide(const float* x, float* out, int count) {
  const int whole = count & ~7;
  fastSinBody<Floats8, Ints8>(x, out, whole);
  fastSinBody<Floats4, Ints4>(x + whole, out + whole, count - whole);
}
bool detectWideSine() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideSine = detectWideSine();
#else
void fastSinWide(const float* x, float* out, int count) { fastSinNarrow(x, out, count); }
constexpr bool wideSine = false;
#endif

}  // namespace

void fastSinMany(const float* x, float* out, int count) {
  (wideSine ? fastSinWide : fastSinNarrow)(x, out, count);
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
