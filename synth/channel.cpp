#include "synth/channel.h"

#include <cstddef>
#include <cstring>

#include "synth/patch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

namespace {
using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));

// to[0..W) += v × g.
template <class F>
__attribute__((always_inline)) inline void addScaled(float* to, const F& v, float g) {
  F t;
  std::memcpy(&t, to, sizeof t);
  t += v * g;
  std::memcpy(to, &t, sizeof t);
}

// The sends (the sum of both sides times the send gain) and the master (each side times the
// volume) of the frames [from, n), eight frames at a time where the processor has AVX2, else
// four; each lane the operations of its frame. Returns the first frame not done.
template <class F>
__attribute__((always_inline)) inline int mixFramesBody(const float* s, float* master, float* reverbSend,
                                                        float* delaySend, float reverbGain, float delayGain,
                                                        float volume, int n) {
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  const bool toReverb = reverbGain != 0.0f, toDelay = delayGain != 0.0f;
  int i = 0;
  for (; i + w <= n; i += w) {
    F a, b;
    std::memcpy(&a, s + 2 * i, sizeof a);
    std::memcpy(&b, s + 2 * i + w, sizeof b);
    F sum;
    if constexpr (w == 8) {
      sum = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
            __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    } else {
      sum = __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
    }
    if (toReverb) addScaled(reverbSend + i, sum, reverbGain);
    if (toDelay) addScaled(delaySend + i, sum, delayGain);
    addScaled(master + 2 * i, a, volume);
    addScaled(master + 2 * i + w, b, volume);
  }
  return i;
}

int mixFramesNarrow(const float* s, float* master, float* reverbSend, float* delaySend, float reverbGain,
                    float delayGain, float volume, int n) {
  return mixFramesBody<Floats4>(s, master, reverbSend, delaySend, reverbGain, delayGain, volume, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) int mixFramesWide(const float* s, float* master, float* reverbSend,
                                                  float* delaySend, float reverbGain, float delayGain, float volume,
                                                  int n) {
  return mixFramesBody<Floats8>(s, master, reverbSend, delaySend, reverbGain, delayGain, volume, n);
}
bool detectWideMix() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideMix = detectWideMix();
#else
int mixFramesWide(const float* s, float* master, float* reverbSend, float* delaySend, float reverbGain,
                  float delayGain, float volume, int n) {
  return mixFramesNarrow(s, master, reverbSend, delaySend, reverbGain, delayGain, volume, n);
}
constexpr bool wideMix = false;
#endif

// The bus gains of one channel, where its frames are, and which sends it feeds (bit 0: reverb,
// bit 1: delay; a send whose gain is 0 takes nothing).
struct BusSource {
  const float* frames;
  float reverbGain, delayGain, volume;
  int32_t sends;
};

// v = x in every lane (v by reference: no vector passes through a call's value).
template <class F>
__attribute__((always_inline)) inline void splat(F& v, float x) {
  for (int k = 0; k < static_cast<int>(sizeof(F) / sizeof(float)); ++k) v[k] = x;
}

// One channel's terms of Tile groups of W frames at i into the bus vectors (see mixChannelsTiles):
// its sends known (Reverb, Delay: the bits of sends), so that its gains are broadcast once.
template <class F, int Tile, bool Reverb, bool Delay>
__attribute__((always_inline)) inline void addChannelTerms(F* m0, F* m1, F* rv, F* dl, const BusSource& c, int i) {
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  F volume, reverbGain, delayGain;
  splat(volume, c.volume);
  splat(reverbGain, Reverb ? c.reverbGain : 0.0f);
  splat(delayGain, Delay ? c.delayGain : 0.0f);
#pragma GCC unroll 4
  for (int t = 0; t < Tile; ++t) {
    const int at = i + w * t;
    F a, b;
    std::memcpy(&a, c.frames + 2 * at, sizeof a);
    std::memcpy(&b, c.frames + 2 * at + w, sizeof b);
    if (Reverb || Delay) {
      F sum;
      if constexpr (w == 8) {
        sum = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
              __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
      } else {
        sum = __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
      }
      if (Reverb) rv[t] += sum * reverbGain;
      if (Delay) dl[t] += sum * delayGain;
    }
    m0[t] += a * volume;
    m1[t] += b * volume;
  }
}

// The bus additions of count channels for the frames [from, n), Tile groups of W frames at a time (8: AVX2, 4:
// SSE): each bus vector is loaded once, the channels' terms added into it in channel order (the
// operations of mixFramesBody for each channel in turn), and stored once. With eight lanes the
// sums of the sides come in the frame order 0, 1, 4, 5, 2, 3, 6, 7 (one shufps per side, within
// the 128-bit halves), and the send vectors are held in that order between their load and store.
// Returns the first frame not done.
// Fresh: the buses are taken as zeros (whatever they hold), instead of loaded.
template <class F, bool Fresh, int Tile>
__attribute__((always_inline)) inline int mixChannelsTiles(const BusSource* sources, int count, float* master,
                                                           float* reverbSend, float* delaySend, int from, int n) {
  constexpr int w = static_cast<int>(sizeof(F) / sizeof(float));
  int i = from;
  for (; i + w * Tile <= n; i += w * Tile) {
    F m0[Tile], m1[Tile], rv[Tile], dl[Tile];
#pragma GCC unroll 4
    for (int t = 0; t < Tile; ++t) {
      const int at = i + w * t;
      m0[t] = m1[t] = rv[t] = dl[t] = F{};
      if (!Fresh) {
        std::memcpy(&m0[t], master + 2 * at, sizeof m0[t]);
        std::memcpy(&m1[t], master + 2 * at + w, sizeof m1[t]);
        std::memcpy(&rv[t], reverbSend + at, sizeof rv[t]);
        std::memcpy(&dl[t], delaySend + at, sizeof dl[t]);
      }
      if constexpr (w == 8) {
        rv[t] = __builtin_shufflevector(rv[t], rv[t], 0, 1, 4, 5, 2, 3, 6, 7);
        dl[t] = __builtin_shufflevector(dl[t], dl[t], 0, 1, 4, 5, 2, 3, 6, 7);
      }
    }
    for (int k = 0; k < count; ++k) {
      const BusSource& c = sources[k];
      switch (c.sends & 3) {
        case 0: addChannelTerms<F, Tile, false, false>(m0, m1, rv, dl, c, i); break;
        case 1: addChannelTerms<F, Tile, true, false>(m0, m1, rv, dl, c, i); break;
        case 2: addChannelTerms<F, Tile, false, true>(m0, m1, rv, dl, c, i); break;
        default: addChannelTerms<F, Tile, true, true>(m0, m1, rv, dl, c, i); break;
      }
    }
#pragma GCC unroll 4
    for (int t = 0; t < Tile; ++t) {
      const int at = i + w * t;
      if constexpr (w == 8) {
        rv[t] = __builtin_shufflevector(rv[t], rv[t], 0, 1, 4, 5, 2, 3, 6, 7);
        dl[t] = __builtin_shufflevector(dl[t], dl[t], 0, 1, 4, 5, 2, 3, 6, 7);
      }
      std::memcpy(master + 2 * at, &m0[t], sizeof m0[t]);
      std::memcpy(master + 2 * at + w, &m1[t], sizeof m1[t]);
      std::memcpy(reverbSend + at, &rv[t], sizeof rv[t]);
      std::memcpy(delaySend + at, &dl[t], sizeof dl[t]);
    }
  }
  return i;
}

// Three groups of W frames for each visit of a channel where the processor has 256-bit vectors (the
// same additions of each lane in the same order; fewer loads of the channels' gains and tests of
// their sends), then one group at a time.
template <class F, bool Fresh>
__attribute__((always_inline)) inline int mixChannelsBody(const BusSource* sources, int count, float* master,
                                                          float* reverbSend, float* delaySend, int from, int n) {
  int i = from;
  if constexpr (sizeof(F) == 32) i = mixChannelsTiles<F, Fresh, 3>(sources, count, master, reverbSend, delaySend, i, n);
  return mixChannelsTiles<F, Fresh, 1>(sources, count, master, reverbSend, delaySend, i, n);
}

int mixChannelsNarrow(const BusSource* sources, int count, float* master, float* reverbSend, float* delaySend,
                      int from, int n, bool fresh) {
  return fresh ? mixChannelsBody<Floats4, true>(sources, count, master, reverbSend, delaySend, from, n)
               : mixChannelsBody<Floats4, false>(sources, count, master, reverbSend, delaySend, from, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) int mixChannelsWide(const BusSource* sources, int count, float* master,
                                                    float* reverbSend, float* delaySend, int from, int n, bool fresh) {
  return fresh ? mixChannelsBody<Floats8, true>(sources, count, master, reverbSend, delaySend, from, n)
               : mixChannelsBody<Floats8, false>(sources, count, master, reverbSend, delaySend, from, n);
}
#else
int mixChannelsWide(const BusSource* sources, int count, float* master, float* reverbSend, float* delaySend,
                    int from, int n, bool fresh) {
  return mixChannelsNarrow(sources, count, master, reverbSend, delaySend, from, n, fresh);
}
#endif

// The bus additions of count channels, in channel order for every bus sample (what
// renderEffectsAndMix adds, channel after channel); fresh: onto zeros instead of the buses.
void mixChannels(const BusSource* sources, int count, float* master, float* reverbSend, float* delaySend, int n,
                 bool fresh) {
  int i = (wideMix ? mixChannelsWide : mixChannelsNarrow)(sources, count, master, reverbSend, delaySend, 0, n, fresh);
  i = mixChannelsNarrow(sources, count, master, reverbSend, delaySend, i, n, fresh);
  if (fresh) {
    for (int j = i; j < n; ++j) {
      master[2 * j] = master[2 * j + 1] = 0.0f;
      reverbSend[j] = delaySend[j] = 0.0f;
    }
  }
  for (; i < n; ++i) {
    for (int k = 0; k < count; ++k) {
      const BusSource& c = sources[k];
      const float* s = c.frames;
      if (c.sends & 1) reverbSend[i] += (s[2 * i] + s[2 * i + 1]) * c.reverbGain;
      if (c.sends & 2) delaySend[i] += (s[2 * i] + s[2 * i + 1]) * c.delayGain;
      master[2 * i] += s[2 * i] * c.volume;
      master[2 * i + 1] += s[2 * i + 1] * c.volume;
    }
  }
}
}  // namespace

// 16 and 8 bytes in vector lanes, then the last: the clamp at 127 as an unsigned byte minimum,
// the widening with zeros and the conversion of an integer of 0..127, which is exact.
void channelParameterBytes(const uint8_t* bytes, float* params) {
  static_assert(channelParamCount == 25);
#if defined(__SSE2__)
  const __m128i top = _mm_set1_epi8(127);
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), top);
  const __m128i b = _mm_min_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 16)), top);
  const __m128i aLow = _mm_unpacklo_epi8(a, zero), aHigh = _mm_unpackhi_epi8(a, zero);
  const __m128i bLow = _mm_unpacklo_epi8(b, zero);
  _mm_storeu_ps(params, _mm_cvtepi32_ps(_mm_unpacklo_epi16(aLow, zero)));
  _mm_storeu_ps(params + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(aLow, zero)));
  _mm_storeu_ps(params + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(aHigh, zero)));
  _mm_storeu_ps(params + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(aHigh, zero)));
  _mm_storeu_ps(params + 16, _mm_cvtepi32_ps(_mm_unpacklo_epi16(bLow, zero)));
  _mm_storeu_ps(params + 20, _mm_cvtepi32_ps(_mm_unpackhi_epi16(bLow, zero)));
  params[24] = parameterByte(bytes[24]);
#else
  for (int j = 0; j < channelParamCount; ++j) params[j] = parameterByte(bytes[j]);
#endif
}

void Channel::init() {
  distortion.reset();
  modDelay.clear();
  compressor.init();
  paramsKnown = 0;
}

static_assert(offsetof(Compressor, rmsRing) == offsetof(Compressor, lookaheadRing) + sizeof(Compressor::lookaheadRing) &&
                  sizeof(Compressor) == offsetof(Compressor, rmsRing) + sizeof(Compressor::rmsRing),
              "the rings are the compressor's last bytes");

void initZeroedCompressor(Compressor& k) {
  // A compressor as its init leaves it, made once; its fields before the rings copied.
  struct Initial {
    Compressor k;
    Initial() { k.init(); }
  };
  static const Initial initial;
  std::memcpy(static_cast<void*>(&k), &initial.k, offsetof(Compressor, lookaheadRing));
}

void Channel::initZeroed() {
  distortion.reset();
  // (modDelay.clear() writes zeros only: its write index, its phase and its lines.)
  initZeroedCompressor(compressor);
  paramsKnown = 0;
}

// Every field setParams writes is a function of p, the rates and the delay line mask, and no other
// code writes them: the units' process functions change only their states (lines, positions,
// phases, filter and detector states, gains). The one side effect, the compressor's reset on a
// change of mode, compares the new mode with the one the compressor set last, which a repeated
// call finds equal. init (the compressor back to mode 2) forgets the last call.
static_assert(sizeof(SynthRates) == 6 * sizeof(int32_t), "compared as bytes: no padding");

void Channel::updateParams(const float* p, const SynthRates& rates) {
  uint32_t bits[channelParamCount];
  std::memcpy(bits, p, sizeof bits);
  if (paramsKnown != 0 && knownMask == modDelay.mask && std::memcmp(bits, knownParams, sizeof bits) == 0 &&
      std::memcmp(&rates, &knownRates, sizeof rates) == 0)
    return;
  setParams(p, rates);
  std::memcpy(knownParams, bits, sizeof bits);
  std::memcpy(static_cast<void*>(&knownRates), &rates, sizeof rates);
  knownMask = modDelay.mask;
  paramsKnown = 1;
}

void Channel::setParams(const float* p, const SynthRates& rates) {
  constexpr float levelScale = 0.6f;  // 0x3F19999A
  volumeGain = p[0] * 0.0078125f * levelScale;
  reverbSendGain = p[1] * 0.0078125f * levelScale * volumeGain;
  delaySendGain = p[2] * 0.0078125f * levelScale * volumeGain;
  effectOrder = roundToInt(p[3]);
  distortion.setParams(p + 5, rates);
  modDelay.set(p + 9, rates);
  compressor.set(p + 16);
  bassBoost.set(p[4], rates);
}

void Channel::render(float* channelBuffer, float* master, float* reverbSend, float* delaySend,
                     float* scratch, int n) {
  compressor.process(channelBuffer, n, scratch);
  bassBoost.process(channelBuffer, n);
  renderEffectsAndMix(channelBuffer, master, reverbSend, delaySend, n);
}

void Channel::renderEffects(float* s, int n) {
  if (effectOrder == 0) {
    distortion.processStereo(s, n);
    modDelay.processInsert(s, n);
  } else {
    modDelay.processInsert(s, n);
    distortion.processStereo(s, n);
  }
}

void Channel::renderEffectsAndMix(float* channelBuffer, float* master, float* reverbSend, float* delaySend,
                                  int n) {
  float* s = channelBuffer;
  renderEffects(s, n);
  // The sends are mono: the sum of both sides, already scaled by the volume.
  const float reverbGain = reverbSendGain, delayGain = delaySendGain, volume = volumeGain;
  const bool toReverb = reverbGain != 0.0f, toDelay = delayGain != 0.0f;
  int i = (wideMix ? mixFramesWide : mixFramesNarrow)(s, master, reverbSend, delaySend, reverbGain, delayGain,
                                                      volume, n);
  if (i + 4 <= n) i += mixFramesNarrow(s + 2 * i, master + 2 * i, reverbSend + i, delaySend + i, reverbGain,
                                       delayGain, volume, n - i);
  for (; i < n; ++i) {
    if (toReverb) reverbSend[i] += (s[2 * i] + s[2 * i + 1]) * reverbGain;
    if (toDelay) delaySend[i] += (s[2 * i] + s[2 * i + 1]) * delayGain;
    master[2 * i] += s[2 * i] * volume;
    master[2 * i + 1] += s[2 * i + 1] * volume;
  }
}

void renderChannels(Channel* const* channels, float* const* buffers, int count, float* master,
                    float* reverbSend, float* delaySend, float* scratch, int n, bool freshBuses) {
  if (freshBuses && count == 0) {
    std::memset(master, 0, sizeof(float) * 2 * static_cast<size_t>(n));
    std::memset(reverbSend, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(delaySend, 0, sizeof(float) * static_cast<size_t>(n));
    return;
  }
  BassBoost* boosts[16];
  for (int first = 0; first < count; first += 16) {
    const int group = count - first < 16 ? count - first : 16;
    Compressor* compressors[16];
    for (int k = 0; k < group; ++k) {
      compressors[k] = &channels[first + k]->compressor;
      boosts[k] = &channels[first + k]->bassBoost;
    }
    dynamicsTogether(compressors, boosts, buffers + first, group, n, scratch);
    BusSource sources[16];
    for (int k = 0; k < group; ++k) {
      Channel& channel = *channels[first + k];
      channel.renderEffects(buffers[first + k], n);
      const float reverbGain = channel.reverbSendGain, delayGain = channel.delaySendGain;
      sources[k] = {buffers[first + k], reverbGain, delayGain, channel.volumeGain,
                    (reverbGain != 0.0f ? 1 : 0) | (delayGain != 0.0f ? 2 : 0)};
    }
    mixChannels(sources, group, master, reverbSend, delaySend, n, freshBuses && first == 0);
  }
}

}  // namespace kalidor
