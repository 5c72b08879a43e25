// The engine's shared math helpers and conversions. All arithmetic is 32-bit float; every
// float-to-integer conversion rounds to nearest with ties to even (the default rounding mode,
// which nothing in the program changes).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kalidor {

constexpr float twoPi = 6.28318548f;       // 2π as a float
constexpr float piFloat = 3.14159274f;     // π as a float
constexpr float halfPi = 1.57079637f;      // π/2 as a float
constexpr float threeHalfPi = 4.71238899f; // 3π/2 as a float

// Nearest integer, ties to even.
inline int32_t roundToInt(float x) { return static_cast<int32_t>(std::lrint(x)); }
inline int64_t roundToInt64(float x) { return static_cast<int64_t>(std::llrint(x)); }

// The top 23 bits of a 32-bit phase as a fraction in [0, 1): (x >> 9) × 2^-23, formed by
// placing the bits under the exponent of 1.0 and subtracting 1.
inline float frac23(uint32_t x) {
  uint32_t bits = 0x3F800000u | (x >> 9);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f - 1.0f;
}

inline uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline float exp2(float x) { return std::exp2(x); }
// exp2 of the last argument, kept while the argument's bits stay the same: exp2 is a pure
// function of its argument, so the value is exactly what a new call returns. A zeroed memo is
// empty. Parameter conversions that run every block keep one per conversion.
struct Exp2Memo {
  uint32_t key;  // the argument's bits plus one; 0: empty
  float value;
  float operator()(float x) {
    const uint32_t k = floatBits(x) + 1u;
    if (k != key || k == 0u) {
      key = k;
      value = exp2(x);
    }
    return value;
  }
  // expCurve10 and expCurve11 through the memo, the same operations.
  float curve10(float x) { return (*this)(10.0f * (x - 1.0f)); }
  float curve11(float x) { return (*this)(11.0f * (x - 1.0f)); }
};

// 2^(10 (x - 1)): maps 0..1 onto 2^-10..1.
inline float expCurve10(float x) { return std::exp2(10.0f * (x - 1.0f)); }
// 2^(11 (x - 1)).
inline float expCurve11(float x) { return std::exp2(11.0f * (x - 1.0f)); }
// x^y as 2^(y log2 x), x > 0.
inline float power(float x, float y) { return std::exp2(y * std::log2(x)); }

// Folded polynomial sine for x >= 0.
float fastSin(float x);
// out[i] = fastSin(x[i]) for i < count, several arguments in the lanes of one vector (bit for bit
// the same values; a group with an argument outside [0, 2π) takes fastSin itself).
void fastSinMany(const float* x, float* out, int count);
// Two-range rational arctangent.
float fastAtan(float x);

// The 32-bit linear congruential step shared by the noise oscillator, the sample-and-hold LFO and
// the speech noise.
inline uint32_t nextRandom(uint32_t state) { return state * 0x0BB38435u + 0x3619636Bu; }

// Constants derived from the sample rate; the defaults are those of 44 100 Hz.
struct SynthRates {
  int32_t sampleRate = 44100;
  float middleCIncrement = 12740060.0f;  // phase step of note 60 (2^32 is one cycle)
  float rateScale = 1.0f;                // 44100 / sampleRate
  float boostSin = 0.0213697515f;        // sin(2π 150 / sampleRate)
  float boostCos = 0.999771655f;         // cos(2π 150 / sampleRate)
  int32_t blockLength = 128;             // frames per block

  void setSampleRate(int32_t rate);
};

constexpr int maxBlockLength = 280;

// The engine's floating-point mode for the length of a call: the caller's control settings are
// saved, the engine computes with rounding to nearest (ties to even), every exception masked and
// subnormals kept (no flush-to-zero), and the caller's settings come back when the scope ends.
struct EngineFloatMode {
  EngineFloatMode();
  ~EngineFloatMode();
  EngineFloatMode(const EngineFloatMode&) = delete;
  EngineFloatMode& operator=(const EngineFloatMode&) = delete;
  uint32_t saved;
};

struct StereoFrame {
  float left;
  float right;
};

}  // namespace kalidor
