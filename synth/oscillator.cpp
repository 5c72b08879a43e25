// The oscillator modes, the pitch conversion and the parameter set.
#include "synth/oscillator.h"

#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kalidor {

namespace {

constexpr float oneOver128 = 0.0078125f;
constexpr float twoPow31 = 2147483648.0f;

// Combining a value with the buffer: ring modulation multiplies, otherwise modes 1..4 add.
template <bool Ring>
inline float combine(float b, float v) {
  return Ring ? b * v : b + v;
}

// Four consecutive samples in the lanes of one vector; each lane computes exactly what the scalar
// code computes for its sample.
using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = uint32_t __attribute__((vector_size(16)));
using Masks4 = int32_t __attribute__((vector_size(16)));

inline Floats4 frac23x4(Bits4 x) {
  const Bits4 bits = (x >> 9) | 0x3F800000u;
  return (Floats4)bits - 1.0f;
}

inline Floats4 select(Masks4 m, Floats4 yes, Floats4 no) {
  return (Floats4)((m & (Masks4)yes) | (~m & (Masks4)no));
}

// One sign-mask instruction where SSE is there (the lanes are all ones or all zeros).
#if defined(__SSE__)
inline bool anyLane(Masks4 m) { return _mm_movemask_ps((__m128)m) != 0; }
#else
inline bool anyLane(Masks4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
#endif

template <bool Ring>
inline void combine4(float* buffer, Floats4 v) {
  Floats4 b;
  std::memcpy(&b, buffer, sizeof b);
  b = Ring ? b * v : b + v;
  std::memcpy(buffer, &b, sizeof b);
}

// The band-limited modes (Triangle and Pulse) sample by sample. The case index is 4A + 2W + B:
// B is set while the phase is below the threshold, A is the B of the sample before (the phase
// minus one increment) and W the carry of the last phase addition (set when the phase is below
// the increment).
struct EdgeSample {
  uint32_t inc, threshold;
  float G, d, invD, c, P, N;

  uint32_t caseOf(uint32_t phase) const {
    const uint32_t b = phase < threshold ? 1u : 0u;
    const uint32_t a = (phase - inc) < threshold ? 1u : 0u;
    const uint32_t w = phase < inc ? 1u : 0u;
    return (a << 2) | (w << 1) | b;
  }

  __attribute__((always_inline)) float triangle(uint32_t phase) const {
    const float e = frac23(phase) - c;
    switch (caseOf(phase)) {
      case 0:  // falling part only
      case 6:  // cannot occur; as 0, 0, 0
        return G + N * (2.0f * e - d);
      case 5:  // rising part only
      case 1:  // cannot occur; as 1, 0, 1
        return G + P * (2.0f * e - d);
      case 4: {  // the peak at c
        const float ed = e - d;
        return G + (N * (e * e) - P * (ed * ed)) * invD;
      }
      case 3: {  // the cycle start
        const float s = 1.0f + e - d;
        return G - (G + N * (s * s) - P * (e * e)) * invD;
      }
      case 2:  // cycle start, the whole rising part and the peak
        return G - (G + N * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
      default:  // 7: the peak, the whole falling part and the cycle start
        return G - (G + P * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
    }
  }

  __attribute__((always_inline)) float pulse(uint32_t phase) const {
    const float phi = frac23(phase);
    switch (caseOf(phase)) {
      case 0:
      case 6:
        return -G;
      case 5:
      case 1:
        return G;
      case 4:  // falling edge at c
        return G + 2.0f * (c - phi) * G * invD;
      case 3:  // rising edge at the cycle start
        return 2.0f * phi * G * invD - G;
      case 2:  // cycle start, the whole high part and the falling edge
        return 2.0f * c * G * invD - G;
      default:  // 7: the falling edge, the whole low part and the cycle start
        return G + 2.0f * (c - 1.0f) * G * invD;
    }
  }
};

// Four samples at a time: groups whose samples are all inside one part of the wave (cases 0 and
// 5) take the vector form, the others (an edge or the cycle start) the sample form.
template <bool Ring, bool IsPulse>
uint32_t renderEdges(const EdgeSample& k, uint32_t phase, float* buffer, int n) {
  const uint32_t inc = k.inc;
  const Bits4 steps = {0u, inc, 2u * inc, 3u * inc};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const Bits4 ph = phase + steps;
    const Masks4 b = (Masks4)(ph < k.threshold);
    const Masks4 a = (Masks4)((ph - inc) < k.threshold);
    const Masks4 w = (Masks4)(ph < inc);
    if (anyLane((a ^ b) | w)) {
      for (int j = 0; j < 4; ++j) {
        const float v = IsPulse ? k.pulse(ph[j]) : k.triangle(ph[j]);
        buffer[i + j] = combine<Ring>(buffer[i + j], v);
      }
    } else if (IsPulse) {
      const Floats4 high = {k.G, k.G, k.G, k.G};
      const Floats4 low = -high;
      combine4<Ring>(buffer + i, select(b, high, low));
    } else {
      const Floats4 e = frac23x4(ph) - k.c;
      const Floats4 slope = select(b, Floats4{k.P, k.P, k.P, k.P}, Floats4{k.N, k.N, k.N, k.N});
      combine4<Ring>(buffer + i, k.G + slope * (2.0f * e - k.d));
    }
    phase += 4u * inc;
  }
  for (; i < n; ++i) {
    const float v = IsPulse ? k.pulse(phase) : k.triangle(phase);
    buffer[i] = combine<Ring>(buffer[i], v);
    phase += inc;
  }
  return phase;
}

// Triangle (mode 1), band-limited by exact averaging over [φ − d, φ].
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
    // Increments below 512: the interval is narrower than the float resolution of the phase, so
    // the sample is the waveform's value at φ (the limit d → 0 of the averaged forms), with no
    // division. A threshold of 0 never sets B (P is never used).
    for (int i = 0; i < n; ++i) {
      const float e = frac23(phase) - c;
      const float v = phase < threshold ? G + P * (2.0f * e) : G + N * (2.0f * e);
      buffer[i] = combine<Ring>(buffer[i], v);
      phase += inc;
    }
    o.phase = phase;
    return;
  }
  const EdgeSample k{inc, threshold, G, d, 1.0f / d, c, P, N};
  o.phase = renderEdges<Ring, false>(k, phase, buffer, n);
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
  const EdgeSample k{inc, threshold, G, d, 1.0f / d, c, 0.0f, 0.0f};
  o.phase = renderEdges<Ring, true>(k, phase, buffer, n);
}

// Sine (mode 3): a triangle of the phase folded into [−π/2, π/2) and the fastSin polynomial,
// four samples at a time.
template <bool Ring>
void renderSine(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const uint32_t inc = o.increment;
  uint32_t phase = o.phase;
  auto value = [G](Bits4 ph) {
    Bits4 q = ph + 0x40000000u;
    q = (Bits4)((Masks4)(q >= 0x80000000u) ? ~q : q);
    // 1 + u, u = (q >> 8) × 2^-23, formed under the exponent of 1.0.
    const Floats4 onePlusU = (Floats4)((q >> 8) | 0x3F800000u);
    const Floats4 x = piFloat * onePlusU - threeHalfPi;
    const Floats4 x2 = x * x;
    return G * x * (1.0f + x2 * (-0.16666f + x2 * (0.0083143f + x2 * (-0.00018542f))));
  };
  const Bits4 steps = {0u, inc, 2u * inc, 3u * inc};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    combine4<Ring>(buffer + i, value(phase + steps));
    phase += 4u * inc;
  }
  for (; i < n; ++i) {
    const Bits4 ph = {phase, 0u, 0u, 0u};
    buffer[i] = combine<Ring>(buffer[i], value(ph)[0]);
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
  auto scalar = [G, inc](float* at, int count, uint32_t ph) {
    for (int i = 0; i < count; ++i) {
      const float b = at[i];
      float s = frac23(ph) + 2.0f * b;
      s = s - std::floor(s);
      const float v = G * fastSin(twoPi * s);
      at[i] = Ring ? b * v : v;
      ph += inc;
    }
  };
  // Four samples at a time while every argument of fastSin lies in [0, 2π), where it takes no
  // remainder; the floor by truncation, exact below 2^23 (s itself from there on, and for zero,
  // so that s - floor(s) keeps the scalar sign). The reflection π - r in double precision as the
  // scalar form does it.
  using Doubles4 = double __attribute__((vector_size(32)));
  const Bits4 steps = {0u, inc, 2u * inc, 3u * inc};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    Floats4 b;
    std::memcpy(&b, buffer + i, sizeof b);
    Floats4 s = frac23x4(phase + steps) + 2.0f * b;
    const Floats4 whole = __builtin_convertvector(__builtin_convertvector(s, Masks4), Floats4);
    const Floats4 down = select(whole > s, whole - 1.0f, whole);
    const Masks4 keep = ((Masks4)((Bits4)s & 0x7FFFFFFFu) >= 0x4B000000) | (s == 0.0f);
    s = s - select(keep, s, down);
    const Floats4 r = twoPi * s;
    if (anyLane(~((r >= 0.0f) & (r < twoPi)))) {
      scalar(buffer + i, 4, phase);
    } else {
      const Doubles4 reflected = 3.14159265358979323846 - __builtin_convertvector(r, Doubles4);
      const Floats4 mid = __builtin_convertvector(reflected, Floats4);
      const Floats4 t = select(r > threeHalfPi, r - twoPi, select(r > halfPi, mid, r));
      const Floats4 t2 = t * t;
      const Floats4 v = G * (t * (1.0f + t2 * (-0.16666f + t2 * (0.0083143f + t2 * (-0.00018542f)))));
      const Floats4 out = Ring ? b * v : v;
      std::memcpy(buffer + i, &out, sizeof out);
    }
    phase += 4u * inc;
  }
  scalar(buffer + i, n - i, phase);
  phase += static_cast<uint32_t>(n - i) * inc;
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
  noiseCutoff = cutoffCurve.curve10((t + 64.0f) * oneOver128) * rates.rateScale;
  const float x = pitchCurve(((t + note) - 60.0f) * 0.0833333358f) * rates.middleCIncrement;
  // 2^31 or more (half the sample rate reached) gives exactly 2^31; so does a NaN.
  increment = x < twoPow31 ? static_cast<uint32_t>(roundToInt64(x)) : 0x80000000u;
}

void Oscillator::combineNoise(float* buffer, const float* noise, int n) const {
  if (ringMod & 1) {
    for (int i = 0; i < n; ++i) buffer[i] = buffer[i] * noise[i];
  } else {
    for (int i = 0; i < n; ++i) buffer[i] = buffer[i] + noise[i];
  }
}

namespace {

using NoiseLanes = float __attribute__((vector_size(32)));
using NoiseBits = uint32_t __attribute__((vector_size(32)));
constexpr int noiseLaneCount = 8;

__attribute__((always_inline)) inline void noiseLanesBody(const NoiseJob* jobs, int m, int n) {
  alignas(32) NoiseLanes x[maxBlockLength];
  NoiseLanes G = {}, f = {}, q = {}, L = {}, B = {};
  NoiseBits state = {};
  for (int k = 0; k < m; ++k) {
    const Oscillator& o = *jobs[k].osc;
    G[k] = o.level;
    f[k] = o.noiseCutoff;
    q[k] = o.noiseDamping;
    L[k] = o.noiseLow;
    B[k] = o.noiseBand;
    state[k] = o.noiseState;
  }
  for (int i = 0; i < n; ++i) {
    state = state * 0x0BB38435u + 0x3619636Bu;
    const NoiseLanes w = 2.0f * ((NoiseLanes)((state >> 9) | 0x3F800000u) - 1.0f) - 1.0f;
    L = L + f * B;
    const NoiseLanes H = w - q * B - L;
    B = B + f * H;
    x[i] = G * ((H + L) * q + B);
  }
  for (int k = 0; k < m; ++k) {
    Oscillator& o = *jobs[k].osc;
    float* out = jobs[k].out;
    for (int i = 0; i < n; ++i) out[i] = x[i][k];
    o.noiseState = state[k];
    o.noiseLow = L[k];
    o.noiseBand = B[k];
  }
}

void noiseLanes(const NoiseJob* jobs, int m, int n) { noiseLanesBody(jobs, m, n); }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void noiseLanesWide(const NoiseJob* jobs, int m, int n) {
  noiseLanesBody(jobs, m, n);
}
bool detectWideNoise() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideNoise = detectWideNoise();
#else
void noiseLanesWide(const NoiseJob* jobs, int m, int n) { noiseLanesBody(jobs, m, n); }
constexpr bool wideNoise = false;
#endif

}  // namespace

void renderNoiseJobs(const NoiseJob* jobs, int count, int n) {
  for (int first = 0; first < count; first += noiseLaneCount) {
    const int m = count - first < noiseLaneCount ? count - first : noiseLaneCount;
    if (wideNoise) {
      noiseLanesWide(jobs + first, m, n);
    } else {
      noiseLanes(jobs + first, m, n);
    }
  }
}

void Oscillator::render(float* buffer, int n) {
  renderLoops[mode & 7][ringMod & 1](*this, buffer, n);
}

}  // namespace kalidor
