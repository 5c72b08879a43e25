// The voice's parameter set, block update and render.
#include "synth/voice.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

namespace {
constexpr float oneOver128 = 0.0078125f;
using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));
}  // namespace

void Voice::reset(SeedSource& seeds) {
  for (auto& o : osc) o.reset(seeds);
  for (auto& e : env) e.reset();
  for (auto& f : filter) f.reset();
  for (auto& l : lfo) l.reset(seeds);
  distortion.reset();
  paramsKnown = 0;
}

namespace {

// Parameter bits of each unit: bit i stands for p[i].
constexpr uint64_t paramBits(int first, int count) { return ((uint64_t(1) << count) - 1) << first; }
constexpr uint64_t allParams = paramBits(0, voiceParamCount);
constexpr uint64_t panBits = paramBits(0, 1);
constexpr uint64_t oscBits[3] = {paramBits(2, 6), paramBits(8, 6), paramBits(14, 6)};
constexpr uint64_t oscModeBits = paramBits(2, 1) | paramBits(8, 1) | paramBits(14, 1);
constexpr uint64_t filterBits[2] = {paramBits(20, 3), paramBits(23, 3)};
constexpr uint64_t routingBits = paramBits(26, 1);
constexpr uint64_t mixBits = paramBits(27, 1);
constexpr uint64_t distortionBits = paramBits(28, 4);
constexpr uint64_t envBits[2] = {paramBits(32, 6), paramBits(38, 6)};
constexpr uint64_t lfoBits[2] = {paramBits(44, 7), paramBits(51, 7)};
constexpr uint64_t phaseResetBits = paramBits(58, 1);

// Bit i set where the bits of a[i] and b[i] differ.
uint64_t differingParams(const float* a, const float* b) {
  uint64_t m = 0;
  int i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= voiceParamCount; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y)));
    m |= uint64_t(same ^ 0xF) << i;
  }
#endif
  for (; i < voiceParamCount; ++i)
    if (floatBits(a[i]) != floatBits(b[i])) m |= uint64_t(1) << i;
  return m;
}

}  // namespace

namespace {

// Voice::setUnits, given transpose = p[1] - 64 and pitch = transpose + note as the callers compute
// them. One copy, reached by a tail call from updateParams, which has the two already.
__attribute__((noinline)) void setUnitsOf(Voice& voice, const float* p, const SynthRates& rates, uint64_t changed,
                                          bool noteChanged, float transpose, float pitch) {
  voice.transpose = transpose;
  for (auto& o : voice.osc) o.note = pitch;
  // The units by groups, the rarely modulated ones behind one test (each unit's set writes only
  // its own fields, so the order of the sets does not matter).
  if (changed & (routingBits | phaseResetBits | panBits | mixBits)) {
    if (changed & routingBits) voice.routing = nearestInt(p[26]);
    if (changed & phaseResetBits) voice.phaseReset = nearestInt(p[58]);
    if (changed & panBits) {
      const float x = p[0] * oneOver128;
      voice.panLeft = std::sqrt(1.0f - x);
      voice.panRight = std::sqrt(x);
    }
    if (changed & mixBits) {
      const float v = p[27] - 64.0f;
      if (nearestInt(v) >= 0) {
        voice.mixGain1 = 1.0f - v / 64.0f;
        voice.mixGain2 = 1.0f;
      } else {
        voice.mixGain1 = 1.0f;
        voice.mixGain2 = 1.0f + v / 64.0f;
      }
    }
  }
  if (noteChanged || (changed & (oscBits[0] | oscBits[1] | oscBits[2]))) {
    for (int k = 0; k < 3; ++k)
      if (noteChanged || (changed & oscBits[k])) voice.osc[k].setParams(p + 2 + 6 * k, rates);
    if (changed & oscModeBits) {
      uint32_t noise = 0;
      for (int k = 0; k < 3; ++k) noise |= uint32_t((voice.osc[k].mode & 7) == OscNoise) << k;
      voice.noiseOscillators = noise;
    }
  }
  if (changed & (envBits[0] | envBits[1] | lfoBits[0] | lfoBits[1])) {
    for (int k = 0; k < 2; ++k)
      if (changed & envBits[k]) voice.env[k].setParams(p + 32 + 6 * k);
    for (int k = 0; k < 2; ++k)
      if (changed & lfoBits[k]) voice.lfo[k].setParams(p + 44 + 7 * k);
  }
  for (int k = 0; k < 2; ++k)
    if (changed & filterBits[k]) voice.filter[k].setParams(p + 20 + 3 * k, rates);
  if (changed & distortionBits) voice.distortion.setParams(p + 28, rates);
  voice.lastNoteBits = floatBits(pitch);
  voice.lastRateScaleBits = floatBits(rates.rateScale);
  voice.lastMiddleCBits = floatBits(rates.middleCIncrement);
  voice.paramsKnown = 1;
}

}  // namespace

// Out of line: updateParams reaches it by a tail call (see there).
__attribute__((noinline)) void Voice::setParams(const float* p, const SynthRates& rates) {
  setUnits(p, rates, allParams, true);
  std::memcpy(lastParams, p, sizeof lastParams);
}

void Voice::updateParams(const float* p, const SynthRates& rates) {
  uint64_t changed = allParams;
  if (paramsKnown != 0 && floatBits(rates.rateScale) == lastRateScaleBits &&
      floatBits(rates.middleCIncrement) == lastMiddleCBits)
    changed = differingParams(p, lastParams);
  const float pitch = (p[1] - 64.0f) + static_cast<float>(note);
  setUnits(p, rates, changed, changed == allParams || floatBits(pitch) != lastNoteBits);
  std::memcpy(lastParams, p, sizeof lastParams);
}

void Voice::updateParams(const float* p, const SynthRates& rates, uint64_t candidates) {
  if (paramsKnown == 0 || floatBits(rates.rateScale) != lastRateScaleBits ||
      floatBits(rates.middleCIncrement) != lastMiddleCBits) {
    setParams(p, rates);
    return;
  }
  uint64_t changed = 0;
  for (uint64_t m = candidates & allParams; m != 0; m &= m - 1) {
    const int i = __builtin_ctzll(m);
    if (floatBits(p[i]) != floatBits(lastParams[i])) {
      changed |= m & (0 - m);  // bit i, the lowest of m
      lastParams[i] = p[i];
    }
  }
  const float shift = p[1] - 64.0f;
  const float pitch = shift + static_cast<float>(note);
  const bool noteChanged = floatBits(pitch) != lastNoteBits;
  // Nothing changed: every unit, the transpose and the oscillators' note (which a note start
  // writes as note + transpose, the same sum) already hold what the set would write.
  if (changed == 0 && !noteChanged) return;
  // The sets in a call of their own (a tail call): this part then needs no saved registers, and
  // the blocks where nothing changed return without saving and restoring any.
  setUnitsOf(*this, p, rates, changed, noteChanged, shift, pitch);
}

void Voice::setUnits(const float* p, const SynthRates& rates, uint64_t changed, bool noteChanged) {
  const float shift = p[1] - 64.0f;
  setUnitsOf(*this, p, rates, changed, noteChanged, shift, shift + static_cast<float>(note));
}

void Voice::updateBlock() {
  env[0].tick(gate);
  env[1].tick(gate);
  lfo[0].tick();
  lfo[1].tick();
  // The divisor is the constant 128 whatever the block length.
  amplitudeStep = (env[0].output * oneOver128 - amplitude) * oneOver128;
}

void tickVoices(Voice* const* voices, int count) {
  // One pass over the voices ticks the envelopes and the LFOs of other waves and takes the sine
  // arguments of the sine LFOs (their phases before their ticks); then the sines of all of these
  // together and their ticks. Each unit's tick reads and writes only its own fields, so the order
  // across units does not matter.
  ModulatorTicks ticks;
  for (int k = 0; k < count; ++k) tickModulators(*voices[k], ticks);
  ticks.tickSines();
}

void ModulatorTicks::tickSines() {
  // The arguments are made up to a multiple of eight with zeros, so that every one takes the
  // lanes (a sine of the lanes is the same float as fastSin's, and the extra ones are not read).
  const int m = count;
  if (m == 0) return;
  float sines[64 + 8];
  for (int i = 0; i < 8; ++i) arguments[m + i] = 0.0f;
  fastSinMany(arguments, sines, (m + 7) & ~7);
  for (int j = 0; j < m; ++j) sineLfos[j]->tickSine(sines[j]);
}

void Voice::render(float* channelBuffer, float* workA, float* workB, int n) {
  renderOscillators(workA, n);
  // The filter section: only the low 8 bits of the routing count; 0 Single, 2 Parallel, else Serial.
  const int32_t route = routing & 0xFF;
  if (route == RoutingParallel) {
    filter[1].process(workA, workB, n);
    filter[0].process(workA, workA, n);
  } else {
    filter[0].process(workA, workA, n);
    if (route != RoutingSingle) filter[1].process(workA, workA, n);
  }
  finish(channelBuffer, workA, workB, n);
}

void Voice::finish(float* channelBuffer, float* workA, const float* workB, int n) {
  float gains[maxBlockLength];
  float amp = amplitude;
  const float step = amplitudeStep;
  for (int i = 0; i < n; ++i) {
    gains[i] = amp;
    amp += step;
  }
  amplitude = amp;
  finish(channelBuffer, workA, workB, gains, n);
}

void Voice::finish(float* channelBuffer, float* workA, const float* workB, const float* gains, int n) {
  mixParallel(workA, workB, n);
  distortion.processMono(workA, n);
  pan(channelBuffer, workA, gains, n);
}

void Voice::mixParallel(float* workA, const float* workB, int n) const {
  if ((routing & 0xFF) == RoutingParallel) {
    const float g1 = mixGain1, g2 = mixGain2;
    for (int i = 0; i < n; ++i) workA[i] = workB[i] * g2 + workA[i] * g1;
  }
}

namespace {

// One voice's term of eight or four samples added into the two vectors of their frames.
template <class F, bool Wide>
__attribute__((always_inline)) inline void addPanTerm(F& lo, F& hi, const PanSource& p, int i) {
  F s;
  std::memcpy(&s, p.work + i, sizeof s);
  if (p.gains != nullptr) {
    F g;
    std::memcpy(&g, p.gains + i, sizeof g);
    s = s * g;
  }
  if constexpr (sizeof(F) == 32) {
    if (Wide) {
      // Each sample twice (one permutation across the halves for each four frames) times the pair
      // left, right: the products s × left and s × right of the frames, already in their places.
      // (left and right side by side in PanSource: the pair broadcast as one 64-bit value.)
      static_assert(offsetof(PanSource, right) == offsetof(PanSource, left) + sizeof(float));
      using Pairs4 = double __attribute__((vector_size(32)));
      double pair;
      std::memcpy(&pair, &p.left, sizeof pair);
      const Pairs4 pairs{pair, pair, pair, pair};
      F pan;
      std::memcpy(&pan, &pairs, sizeof pan);
      lo += __builtin_shufflevector(s, s, 0, 0, 1, 1, 2, 2, 3, 3) * pan;
      hi += __builtin_shufflevector(s, s, 4, 4, 5, 5, 6, 6, 7, 7) * pan;
    } else {
      const F l = s * p.left;
      const F r = s * p.right;
      lo += __builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11);
      hi += __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15);
    }
  } else {
    const F l = s * p.left;
    const F r = s * p.right;
    lo += __builtin_shufflevector(l, r, 0, 4, 1, 5);
    hi += __builtin_shufflevector(l, r, 2, 6, 3, 7);
  }
}

// s = workA[i] × gain (or workA[i] itself without gains), then s × pan added into each side;
// eight samples, then four, at a time. Fresh: added to zeros instead of the buffer's samples.
// Wide (256-bit vectors): samples 0 to 3 and 4 to 7 each spread to two lanes (s0 s0 s1 s1 ...) and
// multiplied by left, right, ... give the frames as they lie in the buffer in one multiplication
// per four frames. The products are the same; only where they sit differs.
template <bool Fresh, bool Gains, bool Wide>
__attribute__((always_inline)) inline void panBody(float* channelBuffer, const float* workA, const float* gains, int n,
                                                   float left, float right) {
  const PanSource p{workA, Gains ? gains : nullptr, left, right};
  int i = 0;
#pragma GCC unroll 2
  for (; i + 8 <= n; i += 8) {
    Floats8 lo{}, hi{};
    if (!Fresh) {
      std::memcpy(&lo, channelBuffer + 2 * i, sizeof lo);
      std::memcpy(&hi, channelBuffer + 2 * i + 8, sizeof hi);
    }
    addPanTerm<Floats8, Wide>(lo, hi, p, i);
    std::memcpy(channelBuffer + 2 * i, &lo, sizeof lo);
    std::memcpy(channelBuffer + 2 * i + 8, &hi, sizeof hi);
  }
  for (; i + 4 <= n; i += 4) {
    Floats4 lo{}, hi{};
    if (!Fresh) {
      std::memcpy(&lo, channelBuffer + 2 * i, sizeof lo);
      std::memcpy(&hi, channelBuffer + 2 * i + 4, sizeof hi);
    }
    addPanTerm<Floats4, Wide>(lo, hi, p, i);
    std::memcpy(channelBuffer + 2 * i, &lo, sizeof lo);
    std::memcpy(channelBuffer + 2 * i + 4, &hi, sizeof hi);
  }
  for (; i < n; ++i) {
    const float s = Gains ? workA[i] * gains[i] : workA[i];
    channelBuffer[2 * i] = (Fresh ? 0.0f : channelBuffer[2 * i]) + s * left;
    channelBuffer[2 * i + 1] = (Fresh ? 0.0f : channelBuffer[2 * i + 1]) + s * right;
  }
}

// The four forms (fresh or not, with or without gains) of one width.
template <bool Wide>
__attribute__((always_inline)) inline void panForms(float* channelBuffer, const float* workA, const float* gains, int n,
                                                    float left, float right, bool fresh) {
  if (gains != nullptr) {
    fresh ? panBody<true, true, Wide>(channelBuffer, workA, gains, n, left, right)
          : panBody<false, true, Wide>(channelBuffer, workA, gains, n, left, right);
  } else {
    fresh ? panBody<true, false, Wide>(channelBuffer, workA, gains, n, left, right)
          : panBody<false, false, Wide>(channelBuffer, workA, gains, n, left, right);
  }
}

void panNarrow(float* channelBuffer, const float* workA, const float* gains, int n, float left, float right,
               bool fresh) {
  panForms<false>(channelBuffer, workA, gains, n, left, right, fresh);
}

// The same code for 256-bit vectors where the processor has them (the same lane operations, no
// fused multiply-add).
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void panWide(float* channelBuffer, const float* workA, const float* gains, int n,
                                             float left, float right, bool fresh) {
  panForms<true>(channelBuffer, workA, gains, n, left, right, fresh);
}
bool detectWidePan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool widePan = detectWidePan();
#else
void panWide(float* channelBuffer, const float* workA, const float* gains, int n, float left, float right,
             bool fresh) {
  panNarrow(channelBuffer, workA, gains, n, left, right, fresh);
}
constexpr bool widePan = false;
#endif

}  // namespace

void Voice::pan(float* channelBuffer, const float* workA, const float* gains, int n, bool fresh) const {
  (widePan ? panWide : panNarrow)(channelBuffer, workA, gains, n, panLeft, panRight, fresh);
}

namespace {

// All the voices of one channel in one pass: each group of 32 frames starts from zeros and takes
// the voices' terms in their order (the additions of panBody, fresh for the first voice, in the
// same order), then is stored once; then eight, four and one sample at a time. In the groups of
// 32 the left and the right sums are kept apart, eight frames to a vector (lane j of the left sum
// takes exactly the products and additions of the left sample of frame j), and put side by side
// in the frames' order once, at the store: the voices' terms then take no shuffles.
constexpr int PanTile = 4;

// One voice's terms of PanTile groups of eight frames at i into the sides' sums. First: the
// channel's first voice, whose terms are added to zeros (0 + term, the same addition as onto
// sums that start from zeros) straight into the sums, which need no zeros of their own first.
template <bool Gains, bool First>
__attribute__((always_inline)) inline void addPanSides(Floats8* left, Floats8* right, const PanSource& p, int i) {
  const float a = p.left, b = p.right;
  const Floats8 l{a, a, a, a, a, a, a, a}, r{b, b, b, b, b, b, b, b};
  const Floats8 zero{};
#pragma GCC unroll 8
  for (int t = 0; t < PanTile; ++t) {
    Floats8 s;
    std::memcpy(&s, p.work + i + 8 * t, sizeof s);
    if (Gains) {
      Floats8 g;
      std::memcpy(&g, p.gains + i + 8 * t, sizeof g);
      s = s * g;
    }
    if (First) {
      left[t] = zero + s * l;
      right[t] = zero + s * r;
    } else {
      left[t] += s * l;
      right[t] += s * r;
    }
  }
}

template <bool Plain, bool First>
__attribute__((always_inline)) inline void addPanSource(Floats8* left, Floats8* right, const PanSource& p, int i) {
  if (!Plain && p.gains != nullptr) {
    addPanSides<true, First>(left, right, p, i);
  } else {
    addPanSides<false, First>(left, right, p, i);
  }
}

// The groups of 32 frames from frame 0 on; returns the first frame not done. Plain: no source has
// gains (no test of them for each voice).
template <bool Plain>
__attribute__((always_inline)) inline int panVoiceTiles(float* channelBuffer, const PanSource* sources, int count,
                                                        int n) {
  int i = 0;
  // (A channel in the list has at least one voice.)
  if (count <= 0) return 0;
  for (; i + 8 * PanTile <= n; i += 8 * PanTile) {
    Floats8 left[PanTile], right[PanTile];
    addPanSource<Plain, true>(left, right, sources[0], i);
    for (int k = 1; k < count; ++k) addPanSource<Plain, false>(left, right, sources[k], i);
#pragma GCC unroll 8
    for (int t = 0; t < PanTile; ++t) {
      const Floats8 lo = __builtin_shufflevector(left[t], right[t], 0, 8, 1, 9, 2, 10, 3, 11);
      const Floats8 hi = __builtin_shufflevector(left[t], right[t], 4, 12, 5, 13, 6, 14, 7, 15);
      std::memcpy(channelBuffer + 2 * i + 16 * t, &lo, sizeof lo);
      std::memcpy(channelBuffer + 2 * i + 16 * t + 8, &hi, sizeof hi);
    }
  }
  return i;
}

// The channels of one call of the pan bodies with the flags of panChannels, at most (a longer list
// goes in parts).
constexpr int channelCountLimit = 16;

// Whether any of count sources has gains.
inline bool anySourceGains(const PanSource* sources, int count) {
  bool anyGains = false;
  for (int k = 0; k < count; ++k) anyGains |= sources[k].gains != nullptr;
  return anyGains;
}

// anyGains: whether any of the sources has gains (most channels have no voice with gains: their
// ramps ran in the filter lanes).
template <bool Wide>
__attribute__((always_inline)) inline void panVoicesBody(float* channelBuffer, const PanSource* sources, int count,
                                                         int n, bool anyGains) {
  int i = anyGains ? panVoiceTiles<false>(channelBuffer, sources, count, n)
                   : panVoiceTiles<true>(channelBuffer, sources, count, n);
  for (; i + 8 <= n; i += 8) {
    Floats8 a{}, b{};
    for (int k = 0; k < count; ++k) addPanTerm<Floats8, Wide>(a, b, sources[k], i);
    std::memcpy(channelBuffer + 2 * i, &a, sizeof a);
    std::memcpy(channelBuffer + 2 * i + 8, &b, sizeof b);
  }
  for (; i + 4 <= n; i += 4) {
    Floats4 a{}, b{};
    for (int k = 0; k < count; ++k) addPanTerm<Floats4, Wide>(a, b, sources[k], i);
    std::memcpy(channelBuffer + 2 * i, &a, sizeof a);
    std::memcpy(channelBuffer + 2 * i + 4, &b, sizeof b);
  }
  for (; i < n; ++i) {
    float l = 0.0f, r = 0.0f;
    for (int k = 0; k < count; ++k) {
      const PanSource& p = sources[k];
      const float s = p.gains != nullptr ? p.work[i] * p.gains[i] : p.work[i];
      l = l + s * p.left;
      r = r + s * p.right;
    }
    channelBuffer[2 * i] = l;
    channelBuffer[2 * i + 1] = r;
  }
}

// panVoices of m channels in turn (see panChannels), in one call.
template <bool Wide>
__attribute__((always_inline)) inline void panChannelsBody(float* const* buffers, const PanSource* sources,
                                                           const int32_t* counts, const uint8_t* hasGains, int m,
                                                           int n) {
  for (int j = 0; j < m; ++j) {
    panVoicesBody<Wide>(buffers[j], sources, counts[j], n, hasGains[j] != 0);
    sources += counts[j];
  }
}

void panChannelsNarrow(float* const* buffers, const PanSource* sources, const int32_t* counts,
                       const uint8_t* hasGains, int m, int n) {
  panChannelsBody<false>(buffers, sources, counts, hasGains, m, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void panChannelsWide(float* const* buffers, const PanSource* sources,
                                                     const int32_t* counts, const uint8_t* hasGains, int m, int n) {
  panChannelsBody<true>(buffers, sources, counts, hasGains, m, n);
}
#else
void panChannelsWide(float* const* buffers, const PanSource* sources, const int32_t* counts,
                     const uint8_t* hasGains, int m, int n) {
  panChannelsNarrow(buffers, sources, counts, hasGains, m, n);
}
#endif

}  // namespace

void panVoices(float* channelBuffer, const PanSource* sources, int count, int n) {
  const int32_t counts[1] = {count};
  const uint8_t hasGains[1] = {uint8_t(anySourceGains(sources, count) ? 1 : 0)};
  (widePan ? panChannelsWide : panChannelsNarrow)(&channelBuffer, sources, counts, hasGains, 1, n);
}

void panChannels(float* const* buffers, const PanSource* sources, const int32_t* counts, int m, int n) {
  uint8_t hasGains[channelCountLimit];
  for (int first = 0; first < m; first += channelCountLimit) {
    const int part = m - first < channelCountLimit ? m - first : channelCountLimit;
    int offset = 0;
    for (int j = 0; j < part; ++j) {
      hasGains[j] = anySourceGains(sources + offset, counts[first + j]) ? 1 : 0;
      offset += counts[first + j];
    }
    (widePan ? panChannelsWide : panChannelsNarrow)(buffers + first, sources, counts + first, hasGains, part, n);
    sources += offset;
  }
}

void panChannels(float* const* buffers, const PanSource* sources, const int32_t* counts, const uint8_t* hasGains,
                 int m, int n) {
  (widePan ? panChannelsWide : panChannelsNarrow)(buffers, sources, counts, hasGains, m, n);
}

namespace {

// G groups of four voices, four voices in the lanes of one vector, in one pass over the samples:
// the running sums of the groups are independent chains of additions, which overlap.
template <int G>
void rampGroups(Voice* const* voices, float* const* gains, int count, int n) {
  Floats4 a[G], step[G];
  float* out[G][4];
  float spare[maxBlockLength];
  for (int g = 0; g < G; ++g) {
    a[g] = Floats4{0.0f, 0.0f, 0.0f, 0.0f};
    step[g] = Floats4{0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      const int v = 4 * g + k;
      if (v < count) {
        a[g][k] = voices[v]->amplitude;
        step[g][k] = voices[v]->amplitudeStep;
        out[g][k] = gains[v];
      } else {
        out[g][k] = spare;
      }
    }
  }
  int i = 0;
  for (; i + 4 <= n; i += 4) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      // Lane k of r_j: voice k's gain at sample i + j.
      const Floats4 r0 = a[g];
      a[g] += step[g];
      const Floats4 r1 = a[g];
      a[g] += step[g];
      const Floats4 r2 = a[g];
      a[g] += step[g];
      const Floats4 r3 = a[g];
      a[g] += step[g];
      const Floats4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
      const Floats4 t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
      const Floats4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
      const Floats4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
      const Floats4 c0 = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
      const Floats4 c1 = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
      const Floats4 c2 = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
      const Floats4 c3 = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
      std::memcpy(out[g][0] + i, &c0, sizeof c0);
      std::memcpy(out[g][1] + i, &c1, sizeof c1);
      std::memcpy(out[g][2] + i, &c2, sizeof c2);
      std::memcpy(out[g][3] + i, &c3, sizeof c3);
    }
  }
  for (; i < n; ++i) {
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < 4; ++k) out[g][k][i] = a[g][k];
      a[g] += step[g];
    }
  }
  for (int v = 0; v < count && v < 4 * G; ++v) voices[v]->amplitude = a[v / 4][v % 4];
}

// One voice's ramp alone, the same additions one at a time: for one or two voices, which would
// leave most of a vector's lanes empty.
void rampOne(Voice& voice, float* gains, int n) {
  float amp = voice.amplitude;
  const float step = voice.amplitudeStep;
  // One chain of additions: unrolled, the loop's own steps do not double its instructions.
#pragma GCC unroll 8
  for (int i = 0; i < n; ++i) {
    gains[i] = amp;
    amp += step;
  }
  voice.amplitude = amp;
}

}  // namespace

void rampAmplitudes(Voice* const* voices, float* const* gains, int count, int n) {
  constexpr int perPass = 32;
  for (int first = 0; first < count; first += perPass) {
    const int m = count - first < perPass ? count - first : perPass;
    Voice* const* v = voices + first;
    float* const* g = gains + first;
    if (m <= 2) {
      for (int k = 0; k < m; ++k) rampOne(*v[k], g[k], n);
      continue;
    }
    switch ((m + 3) / 4) {
      case 1: rampGroups<1>(v, g, m, n); break;
      case 2: rampGroups<2>(v, g, m, n); break;
      case 3: rampGroups<3>(v, g, m, n); break;
      case 4: rampGroups<4>(v, g, m, n); break;
      case 5: rampGroups<5>(v, g, m, n); break;
      case 6: rampGroups<6>(v, g, m, n); break;
      case 7: rampGroups<7>(v, g, m, n); break;
      default: rampGroups<8>(v, g, m, n); break;
    }
  }
}

void Voice::release() { gate = 0; }

}  // namespace kalidor
