// The state-variable filter and the ten-type distortion unit.
#include "synth/filter.h"
#include "synth/filter_lanes.h"
#include "synth/lanes.h"

#include <algorithm>
#include <climits>
#include <cstddef>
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

// fastAtan in lanes: the numerator and the denominator of each lane's range picked before the one
// division, then the range's last step; each lane the operations of fastAtan for its value.
template <class F, class I, class W>
__attribute__((always_inline)) inline F fastAtanLanes(const F& x) {
  const I negative = (I)x < 0;
  const F s = (F)((negative & (I)(F{} - 1.0f)) | (~negative & (I)(F{} + 1.0f)));
  const F a = (F)((W)x & 0x7FFFFFFFu);
  const F q = a * a;
  const I inside = a < 1.0f;
  const F num = (F)((inside & (I)(a * (1.0f + 0.43157974f * q))) | (~inside & (I)(a * (q + 0.431597974f))));
  const F den = (F)((inside & (I)(1.0f + q * (0.76443945f + 0.05831938f * q))) |
                    (~inside & (I)(0.05831938f + q * (0.76443945f + q))));
  const F r = num / den;
  return s * (F)((inside & (I)r) | (~inside & (I)(1.5707963267948966f - r)));
}

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = int32_t __attribute__((vector_size(32)));
using Words8 = uint32_t __attribute__((vector_size(32)));

template <class F, class I, class W>
__attribute__((always_inline)) inline int arctangentBody(float* x, int count, float gain, float bias, float scale) {
  int i = 0;
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  for (; i + w <= count; i += w) {
    F v;
    std::memcpy(&v, x + i, sizeof v);
    v = fastAtanLanes<F, I, W>(v * gain + bias) * scale;
    std::memcpy(x + i, &v, sizeof v);
  }
  return i;
}

// Clip in lanes: each comparison picks as the scalar ?: does (a NaN stays).
template <class F, class I>
__attribute__((always_inline)) inline int clipBody(float* x, int count, float gain, float bias, float scale) {
  int i = 0;
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  const F one = F{} + 1.0f, minusOne = F{} - 1.0f;
  for (; i + w <= count; i += w) {
    F v;
    std::memcpy(&v, x + i, sizeof v);
    v = v * gain + bias;
    const I above = v > 1.0f;
    v = (F)((above & (I)one) | (~above & (I)v));
    const I below = v < -1.0f;
    v = (F)((below & (I)minusOne) | (~below & (I)v));
    v = v * scale;
    std::memcpy(x + i, &v, sizeof v);
  }
  return i;
}

int arctangentNarrow(float* x, int count, float gain, float bias, float scale) {
  return arctangentBody<Floats4, Ints4, Words4>(x, count, gain, bias, scale);
}
int clipNarrow(float* x, int count, float gain, float bias, float scale) {
  return clipBody<Floats4, Ints4>(x, count, gain, bias, scale);
}
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) int arctangentWide(float* x, int count, float gain, float bias, float scale) {
  return arctangentBody<Floats8, Ints8, Words8>(x, count, gain, bias, scale);
}
__attribute__((target("avx2"))) int clipWide(float* x, int count, float gain, float bias, float scale) {
  return clipBody<Floats8, Ints8>(x, count, gain, bias, scale);
}
bool detectWideShapes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideShapes = detectWideShapes();
#else
int arctangentWide(float* x, int count, float gain, float bias, float scale) {
  return arctangentNarrow(x, count, gain, bias, scale);
}
int clipWide(float* x, int count, float gain, float bias, float scale) {
  return clipNarrow(x, count, gain, bias, scale);
}
constexpr bool wideShapes = false;
#endif

void distArctangent(Distortion& d, float* x, int count) {
  const float gain = d.gain, bias = d.bias, scale = d.outputScale;
  int i = (wideShapes ? arctangentWide : arctangentNarrow)(x, count, gain, bias, scale);
  i += arctangentNarrow(x + i, count - i, gain, bias, scale);
  for (; i < count; ++i) x[i] = fastAtan(x[i] * gain + bias) * scale;
}

void distClip(Distortion& d, float* x, int count) {
  const float gain = d.gain, bias = d.bias, scale = d.outputScale;
  int i = (wideShapes ? clipWide : clipNarrow)(x, count, gain, bias, scale);
  i += clipNarrow(x + i, count - i, gain, bias, scale);
  for (; i < count; ++i) {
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

using namespace filterlanes;

// The lane code is compiled a second time for 256-bit vectors where the processor has them: each
// vector operation is the same lane operation (no fused multiply-add), in one instruction
// instead of two.
#if defined(__GNUC__) && defined(__x86_64__)
bool detectWideLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideLanes = detectWideLanes();
#else
constexpr bool wideLanes = false;
#endif

int32_t selectOf(int32_t outputs) {
  switch (outputs) {
    case OutLow: return SelectLow;
    case OutBand: return SelectBand;
    case OutHigh: return SelectHigh;
    case OutNotch: return SelectNotch;
    case OutPeak: return SelectPeak;
    case OutInput: return SelectInput;
    case OutInput | OutLow: return SelectInputOrLow;
    case OutInput | OutBand: return SelectInputOrBand;
    case OutInput | OutHigh: return SelectInputOrHigh;
    case OutLow | OutBand: return SelectLowOrBand;
    case OutLow | OutHigh: return SelectLowOrHigh;
    case OutInput | OutBand | OutHigh: return SelectInputOrBandOrHigh;
    case OutInput | OutLow | OutHigh: return SelectInputOrLowOrHigh;
    case OutLow | OutBand | OutHigh: return SelectLowOrBandOrHigh;
    case OutInput | OutHigh | OutNotch: return SelectInputOrHighOrNotch;
    default: return SelectAny;
  }
}

// Every lane passing its input on (member by member: a cleared copy of the whole unit costs more
// than its fields); such a lane reads four zeros as its coefficients and states, and leaves its
// states in `scratch`.
void clearUnit(StageUnit& w, float* scratch) {
  const Lanes zero = {};
  const LaneBits none = {};
  w.f = w.q = w.L = w.B = w.gainA = w.gainB = zero;
  w.isLow = w.isBand = w.isHigh = w.isNotch = w.isPeak = w.takeA = w.takeB = none;
  w.input = InputA;
  w.outputs = 0;
  w.stage = 0;
  w.mixes = 0;
  w.a = w.b = nullptr;
  w.out = nullptr;
  for (int k = 0; k < laneCount; ++k) {
    w.coefficients[k] = zeroSamples;
    w.states[k] = scratch;
  }
}

// A filter's cutoff, damping, low and band as four floats in a row: the lanes read them with one
// load per lane, and write low and band back with one store.
static_assert(offsetof(StateVariableFilter, damping) == offsetof(StateVariableFilter, cutoff) + sizeof(float) &&
                  offsetof(StateVariableFilter, low) == offsetof(StateVariableFilter, cutoff) + 2 * sizeof(float) &&
                  offsetof(StateVariableFilter, band) == offsetof(StateVariableFilter, cutoff) + 3 * sizeof(float),
              "cutoff, damping, low and band in a row");

// Lane k of a unit: the filter and its output, or a lane passing its input on. Its coefficients
// and states come with the values of each call (readValues).
void setUnitLane(StageUnit& w, int k, StateVariableFilter* filter) {
  const int32_t mode = filter != nullptr ? filter->mode & 7 : FilterBypass;
  if (mode < FilterLowPass || mode > FilterPeak) {
    w.outputs |= OutInput;
    return;
  }
  w.outputs |= OutLow << (mode - FilterLowPass);
  w.coefficients[k] = &filter->cutoff;
  w.states[k] = &filter->low;
  w.isLow[k] = mode == FilterLowPass ? -1 : 0;
  w.isBand[k] = mode == FilterBandPass ? -1 : 0;
  w.isHigh[k] = mode == FilterHighPass ? -1 : 0;
  w.isNotch[k] = mode == FilterNotch ? -1 : 0;
  w.isPeak[k] = mode == FilterPeak ? -1 : 0;
}

bool isParallelJob(const VoiceFilterJob& job) { return job.parallel != 0 && job.second != nullptr; }
// The job needs the third stage: a last filter or the parallel mix.
bool needsThirdStage(const VoiceFilterJob& job) { return job.last != nullptr || isParallelJob(job); }

// Everything of a job that the set-up reads besides the values readValues reads each call: the
// filters and their modes (v.modes), the parallel word and the amplitude's address (whether there
// is a ramp). Kept as they are: a set-up made again for a change that changes nothing (another
// parallel word, mode 9 for 1) gives the same results.
inline int32_t modeOf(const StateVariableFilter* f) { return f != nullptr ? f->mode & 7 : FilterBypass; }
inline voicelanes::JobShape shapeOf(const VoiceFilterJob& job) {
  return {{job.first, job.second, job.last}, job.amplitude, job.parallel};
}

// Whether the set-up in v is that of these jobs: the same filters, parallel words and amplitude
// addresses in the same order, then (the filters being the jobs' own) the same modes. No test per
// job: every call but a few has the same shapes as the one before.
inline bool sameShapes(const VoiceLanes& v, const VoiceFilterJob* jobs, int m) {
  if (v.jobCount != m) return false;
  uintptr_t diff = 0;
  for (int j = 0; j < m; ++j) {
    const VoiceFilterJob& job = jobs[j];
    const voicelanes::JobShape& was = v.shapes[j];
    diff |= (reinterpret_cast<uintptr_t>(job.first) ^ reinterpret_cast<uintptr_t>(was.filter[0])) |
            (reinterpret_cast<uintptr_t>(job.second) ^ reinterpret_cast<uintptr_t>(was.filter[1])) |
            (reinterpret_cast<uintptr_t>(job.last) ^ reinterpret_cast<uintptr_t>(was.filter[2])) |
            (reinterpret_cast<uintptr_t>(job.amplitude) ^ reinterpret_cast<uintptr_t>(was.amplitude)) |
            static_cast<uint32_t>(job.parallel ^ was.parallel);
  }
  if (diff != 0) return false;
  uint32_t modes = 0;
  for (int i = 0; i < v.modeCount; ++i) modes |= static_cast<uint32_t>(v.modeFilters[i]->mode ^ v.modes[i]);
  return modes == 0;
}

// The structure of the lanes for up to slotCount jobs: slots, units, their inputs, outputs and
// selections, the groups' results and ramps. The slots in the order: second filter only, second
// and third stage, third stage only, first filter only, a first filter that passes its input on
// only; so that the groups needing a second or a third stage are few, and the jobs that filter
// nothing fill the last groups (a group whose lanes all pass their inputs on has no unit).
void setUpLanes(VoiceLanes& v, const VoiceFilterJob* jobs, int m) {
  const VoiceFilterJob* slots[slotCount] = {};
  // A counting sort with the five counts and positions as bytes of one register (m <= 32).
  int8_t order[slotCount];
  uint64_t counts = 0;
  for (int j = 0; j < m; ++j) {
    const bool second = jobs[j].second != nullptr, third = needsThirdStage(jobs[j]);
    const uint32_t firstMode = static_cast<uint32_t>(modeOf(jobs[j].first)) - FilterLowPass;
    const bool filters = firstMode <= static_cast<uint32_t>(FilterPeak - FilterLowPass);
    order[j] = static_cast<int8_t>(second ? (third ? 1 : 0) : (third ? 2 : (filters ? 3 : 4)));
    counts += uint64_t{1} << (8 * order[j]);
  }
  // Byte k: the first slot of order k, the sum of the counts below it.
  uint64_t next = (counts << 8) + (counts << 16) + (counts << 24) + (counts << 32);
  for (int j = 0; j < m; ++j) {
    const int shift = 8 * order[j];
    const int slot = static_cast<int>((next >> shift) & 0xFFu);
    slots[slot] = &jobs[j];
    v.slotOf[j] = static_cast<int8_t>(slot);
    v.shapes[j] = shapeOf(jobs[j]);
    next += uint64_t{1} << shift;
  }
  v.modeCount = 0;
  for (int j = 0; j < m; ++j) {
    for (const StateVariableFilter* f : {jobs[j].first, jobs[j].second, jobs[j].last}) {
      if (f == nullptr) continue;
      v.modeFilters[v.modeCount] = f;
      v.modes[v.modeCount++] = f->mode;
    }
  }
  v.jobCount = m;
  v.parallelJobs = 0;
  for (int j = 0; j < m; ++j) v.parallelJobs += isParallelJob(jobs[j]);
  v.groups = (m + laneCount - 1) / laneCount;
  v.unitCount = 0;
  bool hasSecond[groupCount] = {}, hasThird[groupCount] = {};
  for (int j = 0; j < slotCount; ++j) {
    const VoiceFilterJob* job = slots[j];
    v.inputs[j] = zeroSamples;
    v.outputs[j] = nullptr;
    if (job == nullptr) continue;
    hasSecond[j / laneCount] |= job->second != nullptr;
    hasThird[j / laneCount] |= needsThirdStage(*job);
  }
  // Where each group's first and second stage results are: their own buffers, or the input of a
  // unit left out because all its lanes pass their one input on.
  const Lanes* firstOut[groupCount];
  const Lanes* secondOut[groupCount];
  for (int g = 0; g < groupCount; ++g) {
    firstOut[g] = v.buffers.first[g];
    secondOut[g] = v.buffers.second[g];
    v.lastPick[g] = 0;
  }
  for (int stage = 0; stage < 3; ++stage) {
    for (int g = 0; g < v.groups; ++g) {
      if ((stage == 1 && !hasSecond[g]) || (stage == 2 && !hasThird[g])) continue;
      StageUnit& w = v.units[v.unitCount++];
      clearUnit(w, v.unused);
      w.stage = stage;
      w.group = g;
      for (int k = 0; k < laneCount; ++k) {
        const VoiceFilterJob* job = slots[g * laneCount + k];
        if (job == nullptr) {
          w.takeA[k] = -1;  // zeros through a bypassing lane
          continue;
        }
        const bool parallel = isParallelJob(*job);
        if (stage == 0) {
          setUnitLane(w, k, job->first);
        } else if (stage == 1) {
          setUnitLane(w, k, job->second);
          w.takeA[k] = parallel ? -1 : 0;
        } else {
          setUnitLane(w, k, job->last);
          const bool serial = !parallel && job->second != nullptr;
          w.takeA[k] = !parallel && !serial ? -1 : 0;
          w.takeB[k] = serial ? -1 : 0;
        }
      }
      if (stage == 0) {
        w.input = InputA;
        w.a = v.buffers.x[g];
        w.out = v.buffers.first[g];
      } else if (stage == 1) {
        w.input = InputAOrB;
        w.a = v.buffers.x[g];
        w.b = firstOut[g];
        w.out = v.buffers.second[g];
      } else {
        w.input = hasSecond[g] ? InputAOrBOrMix : InputA;
        w.a = firstOut[g];
        w.b = secondOut[g];
        w.out = v.buffers.x[g];
      }
      // An input the same for all the jobs' lanes needs no selection (absent lanes take anything).
      if (w.input != InputA) {
        bool allA = true, allB = true, mix = false;
        for (int k = 0; k < laneCount; ++k) {
          if (slots[g * laneCount + k] == nullptr) continue;
          const bool a = w.takeA[k] < 0, b = w.takeB[k] < 0 || (stage == 1 && !a);
          allA &= a;
          allB &= b;
          mix |= !a && !b;
        }
        if (allA) {
          w.input = InputA;
        } else if (allB) {
          w.input = InputA;
          w.a = w.b;
        } else if (!mix) {
          w.input = InputAOrB;
          if (stage == 2) w.takeA = ~w.takeB;  // the lanes not taking b take a
        }
      }
      if (w.outputs == OutInput && w.input == InputA) {
        (stage == 0 ? firstOut[g] : secondOut[g]) = w.a;
        v.results[g] = w.a;
        --v.unitCount;
        continue;
      }
      w.mixes = w.input == InputAOrBOrMix;
      w.select = selectOf(w.outputs);
      v.results[g] = w.out;
      // A last unit passing its selected input on in all lanes (a parallel mix without last
      // filters, second filters all in bypass) runs in the scatter: nothing else reads its output.
      if (stage == 2 && w.select == SelectInput) {
        v.lastPick[g] = w.input;
        v.lastUnit[g] = w;
        --v.unitCount;
      }
    }
  }
  // The group's last unit (in the scatter, or the last of units in stage 2), if it mixes.
  for (int g = 0; g < groupCount; ++g) {
    StageUnit* last = v.lastPick[g] != 0 ? &v.lastUnit[g] : nullptr;
    for (int u = v.unitCount - 1; u >= 0 && last == nullptr; --u) {
      if (v.units[u].group == g && v.units[u].stage == 2) last = &v.units[u];
    }
    v.mixUnit[g] = last != nullptr && last->mixes ? last : nullptr;
  }
  // Whether the groups can run one after another: at most one unit in all, reading its group's
  // inputs alone (a first-stage unit, or a later one where the stages before it pass on), and every
  // group's results its unit's output or, without a unit, its inputs. (With units in two groups
  // the passes are faster: there the units' chains overlap step by step.)
  v.fused = v.unitCount <= 1;
  for (int g = 0; g < groupCount; ++g) v.fusedUnit[g] = -1;
  for (int u = 0; u < v.unitCount; ++u) {
    const StageUnit& w = v.units[u];
    if (w.input != InputA || w.a != v.buffers.x[w.group]) v.fused = 0;
    v.fusedUnit[w.group] = static_cast<int8_t>(u);
  }
  for (int g = 0; g < v.groups; ++g) {
    const int u = v.fusedUnit[g];
    if (v.lastPick[g] != 0 || v.results[g] != (u >= 0 ? v.units[u].out : v.buffers.x[g])) v.fused = 0;
  }
  // As few passes as the limit allows, the units spread evenly over them.
  static_assert(3 * groupCount <= 2 * maxUnitsPerPass, "two passes at most");
  v.passCount = 0;
  for (int p = 0, passes = (v.unitCount + maxUnitsPerPass - 1) / maxUnitsPerPass; p < v.unitCount; --passes) {
    const int take = (v.unitCount - p + passes - 1) / passes;
    bool plain = true;
    for (int u = p; u < p + take; ++u) plain &= v.units[u].input == InputA;
    v.passTake[v.passCount] = static_cast<int8_t>(take);
    v.passPlain[v.passCount++] = plain;
    p += take;
  }
  // The amplitude ramps run on each group's results as they leave the lanes.
  for (int g = 0; g < v.groups; ++g) {
    v.ramp[g] = 0;
    v.amp[g] = Lanes{} + 1.0f;
    v.ampStep[g] = Lanes{};
    for (int k = 0; k < laneCount; ++k) {
      const VoiceFilterJob* job = slots[g * laneCount + k];
      v.amplitude[g * laneCount + k] = &v.unusedAmplitude;
      if (job != nullptr && job->amplitude != nullptr) v.ramp[g] = 1;
    }
  }
  for (int g = 0; g < v.groups; ++g) {
    const int left = m - g * laneCount;
    v.lanes[g] = left < laneCount ? left : laneCount;
  }
}

// The four floats from each lane's coefficients row into the unit's f, q, L and B: four lanes at a
// time, their rows transposed.
inline Floats4 load4(const float* p) {
  Floats4 x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
void readCoefficients(StageUnit& w) {
  for (int h = 0; h < laneCount / 4; ++h) {
    const Floats4 r0 = load4(w.coefficients[4 * h]), r1 = load4(w.coefficients[4 * h + 1]);
    const Floats4 r2 = load4(w.coefficients[4 * h + 2]), r3 = load4(w.coefficients[4 * h + 3]);
    const Floats4 fq01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), fq23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const Floats4 lb01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), lb23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    const Floats4 f = __builtin_shufflevector(fq01, fq23, 0, 1, 4, 5), q = __builtin_shufflevector(fq01, fq23, 2, 3, 6, 7);
    const Floats4 l = __builtin_shufflevector(lb01, lb23, 0, 1, 4, 5), b = __builtin_shufflevector(lb01, lb23, 2, 3, 6, 7);
    std::memcpy(reinterpret_cast<float*>(&w.f) + 4 * h, &f, sizeof f);
    std::memcpy(reinterpret_cast<float*>(&w.q) + 4 * h, &q, sizeof q);
    std::memcpy(reinterpret_cast<float*>(&w.L) + 4 * h, &l, sizeof l);
    std::memcpy(reinterpret_cast<float*>(&w.B) + 4 * h, &b, sizeof b);
  }
}

// Each lane's low and band back to its states row, as one pair.
void writeStates(const StageUnit& w) {
  for (int h = 0; h < laneCount / 4; ++h) {
    Floats4 l, b;
    std::memcpy(&l, reinterpret_cast<const float*>(&w.L) + 4 * h, sizeof l);
    std::memcpy(&b, reinterpret_cast<const float*>(&w.B) + 4 * h, sizeof b);
    const Floats4 lb01 = __builtin_shufflevector(l, b, 0, 4, 1, 5), lb23 = __builtin_shufflevector(l, b, 2, 6, 3, 7);
    std::memcpy(w.states[4 * h], &lb01, 2 * sizeof(float));
    std::memcpy(w.states[4 * h + 1], reinterpret_cast<const float*>(&lb01) + 2, 2 * sizeof(float));
    std::memcpy(w.states[4 * h + 2], &lb23, 2 * sizeof(float));
    std::memcpy(w.states[4 * h + 3], reinterpret_cast<const float*>(&lb23) + 2, 2 * sizeof(float));
  }
}

// The values of this call: the jobs' buffers, the filters' coefficients and states, the mix gains
// and the amplitudes with their steps.
void readValues(VoiceLanes& v, const VoiceFilterJob* jobs, int m) {
  for (int j = 0; j < m; ++j) {
    const VoiceFilterJob& job = jobs[j];
    const unsigned slot = static_cast<uint8_t>(v.slotOf[j]);  // 0..31: g and k by shift and mask
    v.inputs[slot] = job.input;
    v.outputs[slot] = job.output;
    if (job.amplitude != nullptr) {
      const unsigned g = slot / laneCount, k = slot % laneCount;
      v.amp[g][k] = *job.amplitude;
      v.ampStep[g][k] = job.amplitudeStep;
      v.amplitude[slot] = job.amplitude;
    }
  }
  // The absent slots of the last group: the buffers of its first slot (eight slots from m on, the
  // ones past the last group not read).
  const float* firstInput = v.inputs[(m - 1) & -laneCount];
  float* firstOutput = v.outputs[(m - 1) & -laneCount];
  for (int k = 0; k < laneCount; ++k) {
    v.inputs[m + k] = firstInput;
    v.outputs[m + k] = firstOutput;
  }
  for (int u = 0; u < v.unitCount; ++u) readCoefficients(v.units[u]);
  for (int j = 0; v.parallelJobs != 0 && j < m; ++j) {
    const VoiceFilterJob& job = jobs[j];
    if (!isParallelJob(job)) continue;
    const unsigned slot = static_cast<uint8_t>(v.slotOf[j]);
    const int g = static_cast<int>(slot / laneCount), k = static_cast<int>(slot % laneCount);
    StageUnit* last = v.mixUnit[g];
    if (last != nullptr) {
      last->gainA[k] = job.gainFirst;
      last->gainB[k] = job.gainSecond;
    }
  }
}

// The passes over the samples, then the states and amplitudes back. Narrow: in the 128-bit lanes
// whatever the processor.
template <bool Narrow>
void runLanes(VoiceLanes& v, int n) {
  const bool wide = !Narrow && wideLanes;
  if (v.fused) {
    wide ? runFusedWide(v, n) : runFused(v, n);
  } else {
    for (int s = 0; s < n; s += chunkLength) {
      const int c = n - s < chunkLength ? n - s : chunkLength;
      wide ? runVoiceChunkWide(v, s, c) : runVoiceChunk(v, s, c);
    }
  }
  for (int u = 0; u < v.unitCount; ++u) writeStates(v.units[u]);
  for (int g = 0; g < v.groups; ++g) {
    for (int k = 0; k < laneCount; ++k) {
      *v.amplitude[g * laneCount + k] = v.amp[g][k];
    }
  }
}

// Up to slotCount jobs, with the set-up in v if it is that of jobs of the same shapes.
template <bool Narrow>
void runVoiceLanes(VoiceLanes& v, const VoiceFilterJob* jobs, int m, int n) {
  if (!sameShapes(v, jobs, m)) setUpLanes(v, jobs, m);
  readValues(v, jobs, m);
  runLanes<Narrow>(v, n);
}

// A set-up for one call only.
template <bool Narrow>
void runVoiceLanesOnce(const VoiceFilterJob* jobs, int m, int n) {
  VoiceLanes v;
  setUpLanes(v, jobs, m);
  readValues(v, jobs, m);
  runLanes<Narrow>(v, n);
}

// processVoiceFilters with a kept set-up.
template <bool Narrow>
void processVoiceFiltersKept(const VoiceFilterJob* jobs, int count, int n, VoiceFilterLanes& kept) {
  if (n <= 0 || count <= 0) return;
  const int m = std::min(count, slotCount);
  runVoiceLanes<Narrow>(kept, jobs, m, n);
  for (int j = m; j < count; j += slotCount) runVoiceLanesOnce<Narrow>(jobs + j, std::min(count - j, slotCount), n);
}

}  // namespace

void processFilterJobs(const FilterJob* jobs, int count, int n) {
  if (n <= 0) return;
  VoiceFilterJob lanes[slotCount];
  int m = 0;
  for (int j = 0; j < count; ++j) {
    StateVariableFilter* filter = jobs[j].filter;
    if (filter->stride != 1) {
      filter->process(jobs[j].input, jobs[j].output, n);
      continue;
    }
    lanes[m] = {jobs[j].input, jobs[j].output, filter, nullptr, nullptr, 0, 0.0f, 0.0f, nullptr, 0.0f};
    if (++m == slotCount) {
      runVoiceLanesOnce<false>(lanes, m, n);
      m = 0;
    }
  }
  if (m > 0) runVoiceLanesOnce<false>(lanes, m, n);
}

void processVoiceFilters(const VoiceFilterJob* jobs, int count, int n) {
  if (n <= 0) return;
  for (int j = 0; j < count; j += slotCount) runVoiceLanesOnce<false>(jobs + j, std::min(count - j, slotCount), n);
}

void processVoiceFilters(const VoiceFilterJob* jobs, int count, int n, VoiceFilterLanes& kept) {
  processVoiceFiltersKept<false>(jobs, count, n, kept);
}

void processVoiceFiltersNarrow(const VoiceFilterJob* jobs, int count, int n, VoiceFilterLanes& kept) {
  processVoiceFiltersKept<true>(jobs, count, n, kept);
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

