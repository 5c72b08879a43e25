// The oscillator modes, the pitch conversion and the parameter set.
#include "synth/oscillator.h"

#include <cmath>

namespace kalidor {

namespace {

constexpr float oneOver128 = 0.0078125f;
constexpr float twoPow31 = 2147483648.0f;

// Combining a value with the buffer: ring modulation multiplies, otherwise modes 1..4 add.
template <bool Ring>
inline float combine(float b, float v) {
  return Ring ? b * v : b + v;
}

// The per-call setup of the band-limited modes (Triangle and Pulse).
struct EdgeSetup {
  float G, d, invD, c, P, N;
};

// Triangle (mode 1), band-limited by exact averaging over [φ − d, φ]. The case index is
// 4A + 2W + B; A is the B of the sample before and W the carry of the last phase addition.
template <bool Ring>
void renderTriangle(Oscillator& o, float* buffer, int n) {
  const uint32_t inc = o.increment;
  const float G = o.level;
  const float d = frac23(inc);
  const float c = frac23(o.colourThreshold);
  // A threshold below 512 (only a modulated colour under 1.5e-5 gives one) has c = 0 while B can
  // still be set, which would use the infinite slope P; it acts as the threshold 0 instead.
  const uint32_t threshold = c == 0.0f ? 0u : o.colourThreshold;
  const float P = G / c;
  const float N = -G / (1.0f - c);
  uint32_t phase = o.phase;
  if (d == 0.0f) {
    // Increments below 512: the interval is narrower than the float
    // resolution of the phase, so the sample is the waveform's value at φ (the limit d → 0 of the
    // averaged forms), with no division. A threshold of 0 never sets B (P is never used).
    for (int i = 0; i < n; ++i) {
      const float e = frac23(phase) - c;
      const float v = phase < threshold ? G + P * (2.0f * e) : G + N * (2.0f * e);
      buffer[i] = combine<Ring>(buffer[i], v);
      phase += inc;
    }
    o.phase = phase;
    return;
  }
  const float invD = 1.0f / d;
  uint32_t a = (phase - inc) < threshold ? 1u : 0u;
  uint32_t w = phase < inc ? 1u : 0u;
  for (int i = 0; i < n; ++i) {
    const uint32_t b = phase < threshold ? 1u : 0u;
    const float phi = frac23(phase);
    const float e = phi - c;
    float v;
    switch ((a << 2) | (w << 1) | b) {
      case 0:  // falling part only
      case 6:  // cannot occur; as 0, 0, 0
        v = G + N * (2.0f * e - d);
        break;
      case 5:  // rising part only
      case 1:  // cannot occur; as 1, 0, 1
        v = G + P * (2.0f * e - d);
        break;
      case 4: {  // the peak at c
        const float ed = e - d;
        v = G + (N * (e * e) - P * (ed * ed)) * invD;
        break;
      }
      case 3: {  // the cycle start
        const float s = 1.0f + e - d;
        v = G - (G + N * (s * s) - P * (e * e)) * invD;
        break;
      }
      case 2:  // cycle start, the whole rising part and the peak
        v = G - (G + N * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
        break;
      default:  // 7: the peak, the whole falling part and the cycle start
        v = G - (G + P * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
        break;
    }
    buffer[i] = combine<Ring>(buffer[i], v);
    const uint32_t next = phase + inc;
    w = next < phase ? 1u : 0u;
    a = b;
    phase = next;
  }
  o.phase = phase;
}

// Pulse (mode 2): +G below the threshold, −G above, band-limited like the triangle.
template <bool Ring>
void renderPulse(Oscillator& o, float* buffer, int n) {
  const uint32_t inc = o.increment;
  const uint32_t threshold = o.colourThreshold;
  const float G = o.level;
  const float d = frac23(inc);
  const float c = frac23(threshold);
  uint32_t phase = o.phase;
  if (d == 0.0f) {
    // Increments below 512: the naive pulse (see renderTriangle).
    for (int i = 0; i < n; ++i) {
      const float v = phase < threshold ? G : -G;
      buffer[i] = combine<Ring>(buffer[i], v);
      phase += inc;
    }
    o.phase = phase;
    return;
  }
  const float invD = 1.0f / d;
  uint32_t a = (phase - inc) < threshold ? 1u : 0u;
  uint32_t w = phase < inc ? 1u : 0u;
  for (int i = 0; i < n; ++i) {
    const uint32_t b = phase < threshold ? 1u : 0u;
    const float phi = frac23(phase);
    float v;
    switch ((a << 2) | (w << 1) | b) {
      case 0:
      case 6:
        v = -G;
        break;
      case 5:
      case 1:
        v = G;
        break;
      case 4:  // falling edge at c
        v = G + 2.0f * (c - phi) * G * invD;
        break;
      case 3:  // rising edge at the cycle start
        v = 2.0f * phi * G * invD - G;
        break;
      case 2:  // cycle start, the whole high part and the falling edge
        v = 2.0f * c * G * invD - G;
        break;
      default:  // 7: the falling edge, the whole low part and the cycle start
        v = G + 2.0f * (c - 1.0f) * G * invD;
        break;
    }
    buffer[i] = combine<Ring>(buffer[i], v);
    const uint32_t next = phase + inc;
    w = next < phase ? 1u : 0u;
    a = b;
    phase = next;
  }
  o.phase = phase;
}

// Sine (mode 3): a triangle of the phase folded into [−π/2, π/2) and the fastSin polynomial.
template <bool Ring>
void renderSine(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const uint32_t inc = o.increment;
  uint32_t phase = o.phase;
  for (int i = 0; i < n; ++i) {
    uint32_t q = phase + 0x40000000u;
    if (q >= 0x80000000u) q = ~q;
    // 1 + u, u = (q >> 8) × 2^-23, formed under the exponent of 1.0.
    const uint32_t bits = 0x3F800000u | (q >> 8);
    float onePlusU;
    std::memcpy(&onePlusU, &bits, sizeof onePlusU);
    const float x = piFloat * onePlusU - threeHalfPi;
    const float x2 = x * x;
    const float v = G * x * (1.0f + x2 * (-0.16666f + x2 * (0.0083143f + x2 * (-0.00018542f))));
    buffer[i] = combine<Ring>(buffer[i], v);
    phase += inc;
  }
  o.phase = phase;
}

// Noise (mode 4): white noise through one pass of a state-variable filter; the phase stays.
template <bool Ring>
void renderNoise(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const float f = o.noiseCutoff;
  const float q = o.noiseDamping;
  float L = o.noiseLow;
  float B = o.noiseBand;
  uint32_t state = o.noiseState;
  for (int i = 0; i < n; ++i) {
    state = nextRandom(state);
    const float w = 2.0f * frac23(state) - 1.0f;
    L = L + f * B;
    const float H = w - q * B - L;
    B = B + f * H;
    const float v = G * ((H + L) * q + B);
    buffer[i] = combine<Ring>(buffer[i], v);
  }
  o.noiseState = state;
  o.noiseLow = L;
  o.noiseBand = B;
}

// PhaseMod (mode 5): a sine whose phase is shifted by twice the buffer sample it overwrites.
template <bool Ring>
void renderPhaseMod(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const uint32_t inc = o.increment;
  uint32_t phase = o.phase;
  for (int i = 0; i < n; ++i) {
    const float b = buffer[i];
    float s = frac23(phase) + 2.0f * b;
    s = s - std::floor(s);
    const float v = G * fastSin(twoPi * s);
    buffer[i] = Ring ? b * v : v;
    phase += inc;
  }
  o.phase = phase;
}

void renderOff(Oscillator&, float*, int) {}

using RenderLoop = void (*)(Oscillator&, float*, int);

// Indexed by mode AND 7, then by the ring bit.
constexpr RenderLoop renderLoops[8][2] = {
    {renderOff, renderOff},
    {renderTriangle<false>, renderTriangle<true>},
    {renderPulse<false>, renderPulse<true>},
    {renderSine<false>, renderSine<true>},
    {renderNoise<false>, renderNoise<true>},
    {renderPhaseMod<false>, renderPhaseMod<true>},
    {renderOff, renderOff},
    {renderOff, renderOff},
};

}  // namespace

void Oscillator::reset(SeedSource& seeds) {
  phase = 0;
  noiseLow = noiseBand = 0;
  noiseState = seeds.next();
}

void Oscillator::setParams(const float* p, const SynthRates& rates) {
  mode = roundToInt(p[0]);
  ringMod = roundToInt(p[1]);
  pitchOffset = (p[2] - 64.0f) + (p[3] - 64.0f) * oneOver128;
  updatePitch(rates);
  level = p[5] * oneOver128;
  const float c = p[4] * oneOver128;
  colourThreshold = static_cast<uint32_t>(roundToInt64(c * twoPow31)) * 2u;
  noiseDamping = 1.0f - std::sqrt(c);
}

void Oscillator::updatePitch(const SynthRates& rates) {
  const float t = pitchOffset;
  noiseCutoff = expCurve10((t + 64.0f) * oneOver128) * rates.rateScale;
  const float x = exp2(((t + note) - 60.0f) * 0.0833333358f) * rates.middleCIncrement;
  // 2^31 or more (half the sample rate reached) gives exactly 2^31; so does a NaN.
  increment = x < twoPow31 ? static_cast<uint32_t>(roundToInt64(x)) : 0x80000000u;
}

void Oscillator::render(float* buffer, int n) {
  renderLoops[mode & 7][ringMod & 1](*this, buffer, n);
}

}  // namespace kalidor
