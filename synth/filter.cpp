// The state-variable filter and the ten-type distortion unit.
#include "synth/filter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

namespace {

constexpr float oneOver128 = 0.0078125f;

// Nearest integer into 32 bits; a value outside the 32-bit range (or a NaN) gives the integer
// indefinite 0x80000000, as the processor's 32-bit conversion does.
inline int32_t roundToInt32(float x) {
  return (x >= -2147483648.0f && x < 2147483648.0f) ? static_cast<int32_t>(std::lrint(x)) : INT32_MIN;
}

// ---- StateVariableFilter ----

using FilterLoop = void (*)(StateVariableFilter&, const float*, float*, int);

void filterBypass(StateVariableFilter& f, const float* input, float* output, int n) {
  if (input == output) return;
  const int stride = f.stride;
  for (int i = 0; i < n; ++i) output[i * stride] = input[i * stride];
}

template <int32_t Mode>
void filterRun(StateVariableFilter& filter, const float* input, float* output, int n) {
  const float f = filter.cutoff;
  const float q = filter.damping;
  const int stride = filter.stride;
  float L = filter.low;
  float B = filter.band;
  for (int i = 0; i < n; ++i) {
    const float x = input[i * stride];
    L = L + f * B;
    float H = x - q * B - L;
    B = B + f * H;
    L = L + f * B;
    H = x - q * B - L;
    B = B + f * H;
    float y;
    if constexpr (Mode == FilterLowPass) y = L;
    else if constexpr (Mode == FilterBandPass) y = B;
    else if constexpr (Mode == FilterHighPass) y = H;
    else if constexpr (Mode == FilterNotch) y = H + L;
    else y = H + B + L;  // Peak
    output[i * stride] = y;
  }
  filter.low = L;
  filter.band = B;
}

constexpr FilterLoop filterLoops[8] = {
    filterBypass,
    filterRun<FilterLowPass>,
    filterRun<FilterBandPass>,
    filterRun<FilterHighPass>,
    filterRun<FilterNotch>,
    filterRun<FilterPeak>,
    filterBypass,
    filterBypass,
};

// ---- Distortion: parameter sets by type AND 15 ----

using DistSet = void (*)(Distortion&, const float*, const SynthRates&);

// The bias of Arctangent and Clip: (B − 64) / 128 × 2 × gain.
inline float distBias(const Distortion& d, float b) { return (b - 64.0f) * oneOver128 * 2.0f * d.gain; }

void setNothing(Distortion&, const float*, const SynthRates&) {}

void setArctangent(Distortion& d, const float* p, const SynthRates&) {
  d.outputScale = (p[2] * oneOver128) / std::atan(d.gain);
  d.bias = distBias(d, p[3]);
}

void setClip(Distortion& d, const float* p, const SynthRates&) {
  d.outputScale = p[2] * oneOver128;
  d.bias = distBias(d, p[3]);
}

void setCrush(Distortion& d, const float* p, const SynthRates&) {
  const float steps = 256.0f * p[2] + 1.0f;
  d.crushStep = roundToInt(steps);
  d.crushScale = 32768.0f / steps * d.gain;
  d.crushMask = static_cast<int32_t>(static_cast<uint32_t>(roundToInt(p[3])) << 9);
}

void setDecimate(Distortion& d, const float* p, const SynthRates&) {
  d.holdStep = static_cast<uint32_t>(roundToInt64(d.holdCurve.curve10(p[2] * oneOver128) * 2147483648.0f)) * 2u;
}

void setFilters(Distortion& d, const float* p, const SynthRates& rates) {
  const float fp[3] = {static_cast<float>(d.type - 4), p[2], p[3]};
  d.filterA.setParams(fp, rates);
  d.filterB.setParams(fp, rates);
}

// Types 10..15 set nothing beyond the type and the gain.
constexpr DistSet distSets[16] = {setNothing, setArctangent, setClip,    setCrush,    setDecimate,
                                  setFilters, setFilters,    setFilters, setFilters,  setFilters,
                                  setNothing, setNothing,    setNothing, setNothing,  setNothing,
                                  setNothing};

// ---- Distortion: process loops by the whole type; `count` samples (mono) or frames (stereo) ----

using DistLoop = void (*)(Distortion&, float*, int);

void distNothing(Distortion&, float*, int) {}

// Arctangent, Clip and Crush act sample by sample with shared settings: mono and stereo run the
// same loop, stereo on 2n samples.
// Four samples in the lanes of one vector, each lane the scalar operations of its sample.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));
using Words4 = uint32_t __attribute__((vector_size(16)));

inline Floats4 select4(Ints4 m, Floats4 yes, Floats4 no) {
  return (Floats4)((m & (Ints4)yes) | (~m & (Ints4)no));
}

// fastAtan in lanes: both ranges computed, the one for |x| < 1 or the other picked per lane.
inline Floats4 fastAtan4(Floats4 x) {
  const Floats4 s = select4((Ints4)x < 0, Floats4{-1.0f, -1.0f, -1.0f, -1.0f}, Floats4{1.0f, 1.0f, 1.0f, 1.0f});
  const Floats4 a = (Floats4)((Words4)x & 0x7FFFFFFFu);
  const Floats4 q = a * a;
  const Floats4 inner = a * (1.0f + 0.43157974f * q) / (1.0f + q * (0.76443945f + 0.05831938f * q));
  const Floats4 outer = 1.5707963267948966f - a * (q + 0.431597974f) / (0.05831938f + q * (0.76443945f + q));
  return s * select4(a < 1.0f, inner, outer);
}

void distArctangent(Distortion& d, float* x, int count) {
  const float gain = d.gain, bias = d.bias, scale = d.outputScale;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    Floats4 v;
    std::memcpy(&v, x + i, sizeof v);
    v = fastAtan4(v * gain + bias) * scale;
    std::memcpy(x + i, &v, sizeof v);
  }
  for (; i < count; ++i) x[i] = fastAtan(x[i] * gain + bias) * scale;
}

void distClip(Distortion& d, float* x, int count) {
  const float gain = d.gain, bias = d.bias, scale = d.outputScale;
  for (int i = 0; i < count; ++i) {
    float v = x[i] * gain + bias;
    v = v > 1.0f ? 1.0f : v;
    v = v < -1.0f ? -1.0f : v;
    x[i] = v * scale;
  }
}

void distCrush(Distortion& d, float* x, int count) {
  const float scale = d.crushScale;
  const uint32_t step = static_cast<uint32_t>(d.crushStep);
  const int32_t mask = d.crushMask;
  int i = 0;
#if defined(__SSE2__)
  // Four at a time: the processor's 32-bit conversion is roundToInt32 (nearest, ties to even in
  // the engine's mode, 0x80000000 outside the range).
  for (; i + 4 <= count; i += 4) {
    Floats4 v;
    std::memcpy(&v, x + i, sizeof v);
    Ints4 k = (Ints4)((Words4)_mm_cvtps_epi32((__m128)(v * scale)) * step);
    const Ints4 low = k < -32767;
    k = (low & -32767) | (~low & k);
    const Ints4 high = k > 32767;
    k = (high & 32767) | (~high & k);
    k ^= mask;
    v = __builtin_convertvector(k, Floats4) * 3.0517578125e-05f;
    std::memcpy(x + i, &v, sizeof v);
  }
#endif
  for (; i < count; ++i) {
    // The product wraps as 32-bit two's complement.
    int32_t k = static_cast<int32_t>(static_cast<uint32_t>(roundToInt32(x[i] * scale)) * step);
    k = std::min(std::max(k, -32767), 32767);
    k ^= mask;
    x[i] = static_cast<float>(k) * 3.0517578125e-05f;
  }
}

void decimateMono(Distortion& d, float* x, int n) {
  uint32_t phase = d.holdPhase;
  const uint32_t step = d.holdStep;
  float held = d.heldLeft;
  for (int i = 0; i < n; ++i) {
    const uint32_t next = phase + step;
    if (next < phase) held = x[i];
    phase = next;
    x[i] = held;
  }
  d.holdPhase = phase;
  d.heldLeft = held;
}

void decimateStereo(Distortion& d, float* x, int n) {
  uint32_t phase = d.holdPhase;
  const uint32_t step = d.holdStep;
  float left = d.heldLeft, right = d.heldRight;
  for (int i = 0; i < n; ++i) {
    const uint32_t next = phase + step;
    if (next < phase) {
      left = x[2 * i];
      right = x[2 * i + 1];
    }
    phase = next;
    x[2 * i] = left;
    x[2 * i + 1] = right;
  }
  d.holdPhase = phase;
  d.heldLeft = left;
  d.heldRight = right;
}

void filterMono(Distortion& d, float* x, int n) {
  d.filterA.stride = 1;
  d.filterA.process(x, x, n);
}

// Both sides of the stereo buffer in one loop when the two filters have the same mode (as
// setFilters gives them): each side the operations of filterRun on its own states.
template <int32_t Mode>
void filterRunStereo(StateVariableFilter& a, StateVariableFilter& b, float* x, int n) {
  const float fa = a.cutoff, qa = a.damping, fb = b.cutoff, qb = b.damping;
  float La = a.low, Ba = a.band, Lb = b.low, Bb = b.band;
  for (int i = 0; i < n; ++i) {
    const float xa = x[2 * i];
    const float xb = x[2 * i + 1];
    La = La + fa * Ba;
    Lb = Lb + fb * Bb;
    float Ha = xa - qa * Ba - La;
    float Hb = xb - qb * Bb - Lb;
    Ba = Ba + fa * Ha;
    Bb = Bb + fb * Hb;
    La = La + fa * Ba;
    Lb = Lb + fb * Bb;
    Ha = xa - qa * Ba - La;
    Hb = xb - qb * Bb - Lb;
    Ba = Ba + fa * Ha;
    Bb = Bb + fb * Hb;
    float ya, yb;
    if constexpr (Mode == FilterLowPass) {
      ya = La;
      yb = Lb;
    } else if constexpr (Mode == FilterBandPass) {
      ya = Ba;
      yb = Bb;
    } else if constexpr (Mode == FilterHighPass) {
      ya = Ha;
      yb = Hb;
    } else if constexpr (Mode == FilterNotch) {
      ya = Ha + La;
      yb = Hb + Lb;
    } else {
      ya = Ha + Ba + La;
      yb = Hb + Bb + Lb;
    }
    x[2 * i] = ya;
    x[2 * i + 1] = yb;
  }
  a.low = La;
  a.band = Ba;
  b.low = Lb;
  b.band = Bb;
}

using StereoFilterLoop = void (*)(StateVariableFilter&, StateVariableFilter&, float*, int);
constexpr StereoFilterLoop stereoFilterLoops[6] = {nullptr,
                                                   filterRunStereo<FilterLowPass>,
                                                   filterRunStereo<FilterBandPass>,
                                                   filterRunStereo<FilterHighPass>,
                                                   filterRunStereo<FilterNotch>,
                                                   filterRunStereo<FilterPeak>};

void filterStereo(Distortion& d, float* x, int n) {
  d.filterA.stride = 2;
  d.filterB.stride = 2;
  const int32_t mode = d.filterA.mode & 7;
  if (mode == (d.filterB.mode & 7) && mode >= FilterLowPass && mode <= FilterPeak) {
    stereoFilterLoops[mode](d.filterA, d.filterB, x, n);
    return;
  }
  d.filterA.process(x, x, n);
  d.filterB.process(x + 1, x + 1, n);
}

constexpr DistLoop monoLoops[10] = {distNothing, distArctangent, distClip,   distCrush,  decimateMono,
                                    filterMono,  filterMono,     filterMono, filterMono, filterMono};
// The per-sample types take 2n samples; the others n frames (see processStereo).
constexpr DistLoop stereoLoops[10] = {distNothing,  distArctangent, distClip,     distCrush,    decimateStereo,
                                      filterStereo, filterStereo,   filterStereo, filterStereo, filterStereo};
constexpr bool stereoBySample[10] = {true, true, true, true, false, false, false, false, false, false};

}  // namespace

void StateVariableFilter::reset() {
  low = band = 0;
  stride = 1;
}

void StateVariableFilter::setParams(const float* p, const SynthRates& rates) {
  mode = roundToInt(p[0]);
  cutoff = cutoffCurve.curve10(p[1] * oneOver128) * rates.rateScale;
  damping = 1.0f - p[2] * oneOver128;
}

void StateVariableFilter::process(const float* input, float* output, int n) {
  filterLoops[mode & 7](*this, input, output, n);
}

namespace {

// Eight lanes, each computing exactly the scalar filterRun of its own filter; G groups of eight
// in one pass over the samples, so that the chains of dependent operations of the groups overlap.
using Lanes = float __attribute__((vector_size(32)));
using LaneBits = int32_t __attribute__((vector_size(32)));
constexpr int laneCount = 8;
constexpr int maxGroups = 3;
constexpr int voiceCountForJobs = 32;

template <int G>
__attribute__((always_inline)) inline void runLanesBody(const FilterJob* jobs, int m, int n) {
  alignas(32) Lanes x[G][maxBlockLength];
  Lanes f[G] = {}, q[G] = {}, L[G] = {}, B[G] = {};
  LaneBits isLow[G] = {}, isBand[G] = {}, isHigh[G] = {}, isNotch[G] = {}, isPeak[G] = {};
  for (int j = 0; j < G * laneCount; ++j) {
    const int g = j / laneCount, k = j % laneCount;
    if (j >= m) {
      for (int i = 0; i < n; ++i) x[g][i][k] = 0.0f;
      continue;
    }
    const StateVariableFilter& filter = *jobs[j].filter;
    const float* in = jobs[j].input;
    for (int i = 0; i < n; ++i) x[g][i][k] = in[i];
    f[g][k] = filter.cutoff;
    q[g][k] = filter.damping;
    L[g][k] = filter.low;
    B[g][k] = filter.band;
    const int32_t mode = filter.mode & 7;
    isLow[g][k] = mode == FilterLowPass ? -1 : 0;
    isBand[g][k] = mode == FilterBandPass ? -1 : 0;
    isHigh[g][k] = mode == FilterHighPass ? -1 : 0;
    isNotch[g][k] = mode == FilterNotch ? -1 : 0;
    isPeak[g][k] = mode == FilterPeak ? -1 : 0;
  }
  for (int i = 0; i < n; ++i) {
    for (int g = 0; g < G; ++g) {
      const Lanes in = x[g][i];
      L[g] = L[g] + f[g] * B[g];
      Lanes H = in - q[g] * B[g] - L[g];
      B[g] = B[g] + f[g] * H;
      L[g] = L[g] + f[g] * B[g];
      H = in - q[g] * B[g] - L[g];
      B[g] = B[g] + f[g] * H;
      const Lanes notch = H + L[g];
      const Lanes peak = H + B[g] + L[g];
      const LaneBits y = (isLow[g] & (LaneBits)L[g]) | (isBand[g] & (LaneBits)B[g]) |
                         (isHigh[g] & (LaneBits)H) |
                         (isNotch[g] & (LaneBits)notch) |
                         (isPeak[g] & (LaneBits)peak);
      x[g][i] = (Lanes)y;
    }
  }
  for (int j = 0; j < m; ++j) {
    const int g = j / laneCount, k = j % laneCount;
    StateVariableFilter& filter = *jobs[j].filter;
    float* out = jobs[j].output;
    for (int i = 0; i < n; ++i) out[i] = x[g][i][k];
    filter.low = L[g][k];
    filter.band = B[g][k];
  }
}

template <int G>
void runLanes(const FilterJob* jobs, int m, int n) {
  runLanesBody<G>(jobs, m, n);
}

// The same code compiled for 256-bit vectors where the processor has them: each vector operation
// is the same lane operation (no fused multiply-add), in one instruction instead of two.
#if defined(__GNUC__) && defined(__x86_64__)
template <int G>
__attribute__((target("avx2"))) void runLanesWide(const FilterJob* jobs, int m, int n) {
  runLanesBody<G>(jobs, m, n);
}
bool detectWideLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideLanes = detectWideLanes();
#else
template <int G>
void runLanesWide(const FilterJob* jobs, int m, int n) {
  runLanesBody<G>(jobs, m, n);
}
constexpr bool wideLanes = false;
#endif

// The jobs in runs of up to maxGroups × laneCount; the jobs are independent of each other.
template <bool Wide>
void runAllLanes(const FilterJob* jobs, int m, int n) {
  while (m > 0) {
    const int take = m < maxGroups * laneCount ? m : maxGroups * laneCount;
    if (take > 2 * laneCount) {
      Wide ? runLanesWide<3>(jobs, take, n) : runLanes<3>(jobs, take, n);
    } else if (take > laneCount) {
      Wide ? runLanesWide<2>(jobs, take, n) : runLanes<2>(jobs, take, n);
    } else {
      Wide ? runLanesWide<1>(jobs, take, n) : runLanes<1>(jobs, take, n);
    }
    jobs += take;
    m -= take;
  }
}

void runAllLanes(const FilterJob* jobs, int m, int n) {
  if (wideLanes) {
    runAllLanes<true>(jobs, m, n);
  } else {
    runAllLanes<false>(jobs, m, n);
  }
}

}  // namespace

void processFilterJobs(const FilterJob* jobs, int count, int n) {
  FilterJob lanes[voiceCountForJobs];
  int m = 0;
  for (int j = 0; j < count; ++j) {
    const StateVariableFilter& filter = *jobs[j].filter;
    const int32_t mode = filter.mode & 7;
    if (mode < FilterLowPass || mode > FilterPeak || filter.stride != 1 || n > maxBlockLength) {
      jobs[j].filter->process(jobs[j].input, jobs[j].output, n);
      continue;
    }
    lanes[m++] = jobs[j];
    if (m == voiceCountForJobs) {
      runAllLanes(lanes, m, n);
      m = 0;
    }
  }
  if (m > 0) runAllLanes(lanes, m, n);
}

void Distortion::reset() {
  holdPhase = 0;
  heldLeft = heldRight = 0;
  filterA.reset();
  filterB.reset();
}

void Distortion::setParams(const float* p, const SynthRates& rates) {
  type = roundToInt(p[0]);
  gain = gainCurve((p[1] - 32.0f) * 0.0625f);
  distSets[type & 15](*this, p, rates);
}

// Types outside 0..9 pass the signal unchanged.
void Distortion::processMono(float* buffer, int n) {
  const uint32_t t = static_cast<uint32_t>(type);
  if (t < 10) monoLoops[t](*this, buffer, n);
}

void Distortion::processStereo(float* buffer, int n) {
  const uint32_t t = static_cast<uint32_t>(type);
  if (t < 10) stereoLoops[t](*this, buffer, stereoBySample[t] ? 2 * n : n);
}

}  // namespace kalidor
