#include "synth/patch.h"

#include <cmath>
#include <cstring>

#include "synth/engine_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

uint32_t PatchMap::programCount() const {
  if (data == nullptr || size < 4) return 0;
  uint32_t first = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                   (uint32_t(data[3]) << 24);
  uint32_t count = first / 4;
  return count * 4 <= size ? count : size / 4;
}

}  // namespace kalidor

#include "synth/synth.h"

namespace kalidor {

namespace {

// Whether the n bytes (n >= 16) at a and b are the same, in 16-byte pieces (the last one ending
// at byte n, overlapping the one before).
inline bool sameBytes(const uint8_t* a, const uint8_t* b, int n) {
#if defined(__SSE2__)
  auto same16 = [&](int at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
  };
  for (int i = 0; i + 16 < n; i += 16)
    if (!same16(i)) return false;
  return same16(n - 16);
#else
  return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
#endif
}

#if defined(__SSE2__)
// The bytes of a and b compared in the pieces of sameBytes (n >= 16), all results together:
// all ones where every piece is the same.
__attribute__((always_inline)) inline __m128i equalPieces(const uint8_t* a, const uint8_t* b, int n) {
  auto piece = [&](int at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  };
  __m128i all = piece(n - 16);
  for (int i = 0; i + 16 < n; i += 16) all = _mm_and_si128(all, piece(i));
  return all;
}
#endif

// sameBytes for the patchVoiceBytes voice bytes: four pieces (0, 16, 32 and the last 16), one test.
inline bool sameVoiceBytes(const uint8_t* a, const uint8_t* b) {
  static_assert(patchVoiceBytes > 48 && patchVoiceBytes <= 64);
#if defined(__SSE2__)
  constexpr int last = patchVoiceBytes - 16;
  auto piece = [&](int at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  };
  const __m128i all = _mm_and_si128(_mm_and_si128(piece(0), piece(16)), _mm_and_si128(piece(32), piece(last)));
  return _mm_movemask_epi8(all) == 0xFFFF;
#else
  return std::memcmp(a, b, patchVoiceBytes) == 0;
#endif
}

// A route's amount as a factor: (amount - 64) / 64. The difference is an integer of at most 191
// in magnitude, so the quotient by 64 is exact and the same as the product by 1/64. One entry per
// amount, computed by the compiler with these operations.
struct RouteFactors {
  float f[256];
  constexpr RouteFactors() : f() {
    for (int a = 0; a < 256; ++a) f[a] = (static_cast<float>(a) - 64.0f) * 0.015625f;
  }
};
constexpr RouteFactors routeFactors;

// A route's source byte as an index into the sources of evaluateVoiceParams: 12 (the note) for
// every byte from 12 on.
struct SourceIndices {
  uint8_t index[256];
  constexpr SourceIndices() : index() {
    for (int s = 0; s < 256; ++s) index[s] = static_cast<uint8_t>(s < ModNote ? s : ModNote);
  }
};
constexpr SourceIndices sourceIndices;

// parameterByte of every byte, computed by the compiler with the same conversion.
struct ByteValues {
  float f[256];
  constexpr ByteValues() : f() {
    for (int b = 0; b < 256; ++b) f[b] = static_cast<float>(b > 127 ? 127 : b);
  }
};
constexpr ByteValues byteValues;

// A voice's own modulation sources (velocity, envelopes, LFOs, note) into their entries; the
// controllers' entries 1 to 7 are the caller's.
inline void setVoiceSources(float* sources, const Voice& voice) {
  sources[0] = voice.velocity;
  sources[ModEnv1] = voice.env[0].output;
  sources[ModEnv2] = voice.env[1].output;
  sources[ModLfo1] = voice.lfo[0].output;
  sources[ModLfo2] = voice.lfo[1].output;
  sources[ModNote] = static_cast<float>((voice.note - 48) * 2);
}

// One route onto *param from the parameter's value before the route in base: *param =
// clampModulated(source × factor + base), in vector registers from the loads to the store (the same
// product, sum and clamp as clampModulated on floats).
inline void applyRouteFrom(float* param, float base, const float* source, float factor) {
#if defined(__SSE2__)
  const __m128 x = _mm_add_ss(_mm_mul_ss(_mm_load_ss(source), _mm_set_ss(factor)), _mm_set_ss(base));
  const __m128 upper = _mm_min_ss(x, _mm_set_ss(128.0f));
  const __m128 negative = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(x), 31));
  _mm_store_ss(param, _mm_andnot_ps(negative, upper));
#else
  *param = clampModulated(*source * factor + base);
#endif
}

// One route onto *param: clampModulated(source × factor + *param).
inline void applyRoute(float* param, const float* source, const float* factor) {
  applyRouteFrom(param, *param, source, *factor);
}

}  // namespace

void Synth::evaluateVoiceParams(int v) {
  const int ch = voiceChannel[v];
  if (ch < 0) return;
  evaluateVoiceParams(v, patchMap.patch(channelControls[ch].program));
}

void Synth::evaluateVoiceParams(int v, const uint8_t* patch) {
  const int ch = voiceChannel[v];
  if (ch < 0 || patch == nullptr) return;
  float* params = voiceParams[v];
  uint8_t* bytes = voiceParamBytes[v];
  // The parameters that can differ from those of the voice's last set.
  uint64_t candidates;
  if (recomputeAllParams || !sameVoiceBytes(bytes, patch)) {
    for (int i = 0; i < patchVoiceBytes; ++i) params[i] = parameterByte(patch[i]);
    std::memcpy(bytes, patch, patchVoiceBytes);
    candidates = ~uint64_t(0);
  } else {
    // The same bytes as last time: params holds their conversion except where routes added.
    candidates = voiceRoutedParams[v];
    for (uint64_t m = candidates; m != 0; m &= m - 1) {
      const int d = __builtin_ctzll(m);
      params[d] = parameterByte(patch[d]);
    }
  }
  uint64_t routed = 0;
  const uint32_t routes = patch[patchRouteCountByte];
  if (routes != 0) {
    // The route sources by number: 0 velocity, 1..7 controllers, 8 and 9 the envelopes, 10 and
    // 11 the LFOs (their outputs of the previous block), 12 and above the note.
    const Voice& voice = voices[v];
    float sources[13];
#if defined(__SSE2__)
    // The eight controller bytes converted together (entry 0 then becomes the velocity); each
    // byte's integer converts exactly, as static_cast<float> does.
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(channelControls[ch].controller));
    const __m128i words = _mm_unpacklo_epi8(bytes8, zero);
    _mm_storeu_ps(sources, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)));
    _mm_storeu_ps(sources + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)));
#else
    for (int k = 1; k <= 7; ++k) sources[k] = static_cast<float>(channelControls[ch].controller[k]);
#endif
    setVoiceSources(sources, voice);
    const uint8_t* route = patch + patchHeaderBytes;
    for (uint32_t r = 0; r < routes; ++r, route += 3) {
      const uint32_t d = route[2];
      if (d >= patchVoiceBytes) continue;
      applyRoute(params + d, sources + sourceIndices.index[route[0]], routeFactors.f + route[1]);
      routed |= uint64_t(1) << d;
    }
  }
  voiceRoutedParams[v] = routed;
  if (recomputeAllParams) {
    voices[v].setParams(params, rates);
  } else {
    voices[v].updateParams(params, rates, candidates | routed);
  }
}

namespace {

// Synth::evaluateVoiceParamsRouted, inline into it and into the loop over the sounding voices.
__attribute__((always_inline)) inline void evaluateRouted(Synth& synth, int v, const uint8_t* patch) {
  const int ch = synth.voiceChannel[v];
  auto& voiceParams = synth.voiceParams;
  auto& voiceParamBytes = synth.voiceParamBytes;
  auto& voiceRoutedParams = synth.voiceRoutedParams;
  auto& channelVoiceRouteMask = synth.channelVoiceRouteMask;
  auto& channelVoiceRouteCount = synth.channelVoiceRouteCount;
  auto& channelVoiceRoutes = synth.channelVoiceRoutes;
  auto& channelControllerValues = synth.channelControllerValues;
  auto& voices = synth.voices;
  const SynthRates& rates = synth.rates;
  float* params = voiceParams[v];
  uint8_t* bytes = voiceParamBytes[v];
  // The destinations the voice's last routes changed; every other parameter holds its byte's
  // conversion.
  const uint64_t before = voiceRoutedParams[v];
  uint64_t candidates = before;
  if (!sameVoiceBytes(bytes, patch)) {
    for (int i = 0; i < patchVoiceBytes; ++i) params[i] = parameterByte(patch[i]);
    std::memcpy(bytes, patch, patchVoiceBytes);
    candidates = ~uint64_t(0);
  }
  // The destinations of the routes below.
  const uint64_t routed = channelVoiceRouteMask[ch];
  const int count = channelVoiceRouteCount[ch];
  if (count != 0) {
    const Voice& voice = voices[v];
    float sources[13];
    std::memcpy(sources, channelControllerValues[ch], sizeof channelControllerValues[ch]);
    setVoiceSources(sources, voice);
    const Synth::VoiceRoute* route = channelVoiceRoutes[ch];
    for (int r = 0; r < count; ++r) {
      const uint32_t d = route[r].destination;
      // The first route onto d starts from its byte (as the evaluation that converts the routed
      // parameters again first), the next ones from the routes before.
      const float base = route[r].first != 0 ? byteValues.f[patch[d]] : params[d];
      applyRouteFrom(params + d, base, sources + route[r].source, route[r].factor);
    }
  }
  // The destinations of the last routes that no route changed now: their bytes' conversion.
  for (uint64_t m = before & ~routed; m != 0; m &= m - 1) {
    const int d = __builtin_ctzll(m);
    params[d] = byteValues.f[patch[d]];
  }
  voiceRoutedParams[v] = routed;
  voices[v].updateParams(params, rates, candidates | routed);
}

}  // namespace

void Synth::evaluateVoiceParamsRouted(int v, const uint8_t* patch) { evaluateRouted(*this, v, patch); }

void Synth::evaluateAndTickVoices(const uint8_t* const* patches) {
  const bool recompute = recomputeAllParams;
  ModulatorTicks ticks;
  for (int v = 0; v < voiceCount; ++v) {
    const int32_t c = voiceChannel[v];
    if (c < 0) continue;
    // (The recomputing test hook takes the evaluation that reads the patch's routes itself.)
    if (patches[c] != nullptr && !recompute) {
      evaluateRouted(*this, v, patches[c]);
    } else {
      evaluateVoiceParams(v, patches[c]);
    }
    // The voice's modulators step after its evaluation has read them (no other voice's
    // evaluation reads them); a voice whose first envelope is idle now is free.
    Voice& voice = voices[v];
    tickModulators(voice, ticks);
    if (voice.env[0].stage == EnvIdle) voiceChannel[v] = -1;
  }
  ticks.tickSines();
}

namespace {

// The voice routes and controller values of channel c (see Synth::channelVoiceRoutes) from its
// patch.
void makeVoiceRoutes(Synth& synth, int c, const uint8_t* patch) {
  const uint32_t routes = patch[patchRouteCountByte];
  const uint8_t* route = patch + patchHeaderBytes;
  Synth::VoiceRoute* out = synth.channelVoiceRoutes[c];
  int count = 0;
  uint64_t mask = 0;
  for (uint32_t r = 0; r < routes; ++r, route += 3) {
    const uint32_t d = route[2];
    if (d >= patchVoiceBytes) continue;
    const uint64_t bit = uint64_t(1) << d;
    out[count].factor = routeFactors.f[route[1]];
    out[count].destination = static_cast<uint8_t>(d);
    out[count].source = sourceIndices.index[route[0]];
    out[count].first = (mask & bit) == 0 ? 1 : 0;
    mask |= bit;
    ++count;
  }
  synth.channelVoiceRouteCount[c] = count;
  synth.channelVoiceRouteMask[c] = mask;
  float* values = synth.channelControllerValues[c];
  values[0] = 0.0f;
  for (int k = 1; k <= 7; ++k) values[k] = static_cast<float>(synth.channelControls[c].controller[k]);
}

// What evaluateChannelParams does when anything it reads may differ from the last evaluation
// (patch is the channel's patch, or null).
__attribute__((noinline)) void evaluateChannelParamsAgain(Synth& synth, int c, const uint8_t* patch) {
  auto& channelControls = synth.channelControls;
  auto& channels = synth.channels;
  auto& channelPatchBytes = synth.channelPatchBytes;
  auto& channelRoutedParams = synth.channelRoutedParams;
  auto& channelParamsKnown = synth.channelParamsKnown;
  auto& channelControllersSeen = synth.channelControllersSeen;
  auto& channelSendGainSeen = synth.channelSendGainSeen;
  auto& lastChannelParams = synth.lastChannelParams;
  auto& lastChannelRates = synth.lastChannelRates;
  const SynthRates& rates = synth.rates;
  const bool recomputeAllParams = synth.recomputeAllParams;
  float* params = synth.channelParams[c];
  if (patch == nullptr) {
    // A program without a patch: the channel holds no voice (note-ons are ignored), so it is
    // never rendered; its parameters are zero.
    for (int j = 0; j < patchChannelBytes; ++j) params[j] = 0.0f;
    std::memset(channelPatchBytes[c], 0, patchChannelBytes);
    channelRoutedParams[c] = 0;
    channelParamsKnown[c] = 0;
    synth.channelVoiceRouteCount[c] = 0;
    synth.channelVoiceRouteMask[c] = 0;
    channels[c].setParams(params, rates);
    return;
  }
  makeVoiceRoutes(synth, c, patch);
  // (Not everything the evaluation reads is as at the last one: evaluateChannelParams tested that.)
  const uint32_t routes = patch[patchRouteCountByte];
  const int span = patchChannelBytes + 2 + 3 * static_cast<int>(routes);
  const uint8_t* controllers = channelControls[c].controller;
  const uint32_t sendGain = floatBits(channels[c].reverbSendGain);
  const bool sameRates = sameBytes(reinterpret_cast<const uint8_t*>(&lastChannelRates[c]),
                                   reinterpret_cast<const uint8_t*>(&rates), sizeof rates);
  std::memcpy(channelControllersSeen[c], controllers, 8);
  channelSendGainSeen[c] = sendGain;
  const uint8_t* channelBytes = patch + patchVoiceBytes;
  uint8_t* bytes = channelPatchBytes[c];
  // The parameters that can differ from those of the channel's last set.
  uint32_t candidates;
  if (recomputeAllParams || !sameBytes(bytes, channelBytes, patchChannelBytes)) {
    channelParameterBytes(channelBytes, params);
    candidates = (uint32_t(1) << patchChannelBytes) - 1;
  } else {
    // The same bytes as last time: params holds their conversion except where routes added.
    candidates = channelRoutedParams[c];
    for (uint32_t m = candidates; m != 0; m &= m - 1) {
      const int j = __builtin_ctz(m);
      params[j] = parameterByte(channelBytes[j]);
    }
  }
  std::memcpy(bytes, channelBytes, static_cast<size_t>(span));
  uint32_t routed = 0;
  const uint8_t* route = patch + patchHeaderBytes;
  for (uint32_t r = 0; r < routes; ++r, route += 3) {
    uint32_t d = route[2];
    if (d < patchVoiceBytes || d >= patchVoiceBytes + patchChannelBytes) continue;
    uint32_t source = route[0];
    if (source >= ModEnv1) continue;
    // A channel has no velocity: source 0 reads the channel's current reverb send gain.
    float s = source == ModVelocity ? channels[c].reverbSendGain
                                    : static_cast<float>(channelControls[c].controller[source]);
    float& p = params[d - patchVoiceBytes];
    p = clampModulated(s * routeFactors.f[route[1]] + p);
    routed |= uint32_t(1) << (d - patchVoiceBytes);
  }
  channelRoutedParams[c] = routed;
  candidates |= routed;
  // Channel::setParams is a pure function of the parameters and the rates into fields nothing
  // else writes (the compressor clears its detector only when its mode differs from the last one
  // set, which a repeated set cannot change): the same inputs as last time leave the channel as
  // it is. Only the candidates can differ from the parameters of the last set.
  float* last = lastChannelParams[c];
  if (!recomputeAllParams && channelParamsKnown[c] != 0 && sameRates) {
    bool same = true;
    for (uint32_t m = candidates; m != 0; m &= m - 1) {
      const int j = __builtin_ctz(m);
      if (floatBits(params[j]) != floatBits(last[j])) same = false;
    }
    if (same) return;
  }
  channels[c].updateParams(params, rates);
  std::memcpy(last, params, sizeof lastChannelParams[c]);
  lastChannelRates[c] = rates;
  // (The callers brought the stamp up to these rates first.)
  synth.channelRatesStamp[c] = synth.ratesStamp;
  channelParamsKnown[c] = 1;
}

}  // namespace

void Synth::evaluateChannelParams(int c) { evaluateChannelParams(c, patchMap.patch(channelControls[c].program)); }

namespace {

// Everything the evaluation of channel c reads, as at the last one: the same parameters, which
// the channel already holds (set then, or found the same as its last set). This test alone is
// what most blocks do for most channels, so it is kept apart from the rest.
__attribute__((always_inline)) inline bool channelUnchanged(const Synth& synth, int c, const uint8_t* patch) {
  if (patch == nullptr || synth.recomputeAllParams || synth.channelParamsKnown[c] == 0 ||
      floatBits(synth.channels[c].reverbSendGain) != synth.channelSendGainSeen[c])
    return false;
  uint64_t controllersNow, controllersThen;
  std::memcpy(&controllersNow, synth.channelControls[c].controller, 8);
  std::memcpy(&controllersThen, synth.channelControllersSeen[c], 8);
  if (controllersNow != controllersThen) return false;
  // The channel's last rates are the rates now (see syncRatesStamp, which the callers ran).
  if (synth.channelRatesStamp[c] != synth.ratesStamp) return false;
  const int span = patchChannelBytes + 2 + 3 * static_cast<int>(patch[patchRouteCountByte]);
  static_assert(patchChannelBytes + 2 >= 16);
#if defined(__SSE2__)
  // The span compared in 16-byte pieces, the results together and tested once.
  return _mm_movemask_epi8(equalPieces(synth.channelPatchBytes[c], patch + patchVoiceBytes, span)) == 0xFFFF;
#else
  return sameBytes(synth.channelPatchBytes[c], patch + patchVoiceBytes, span);
#endif
}

// A new rates' stamp when the rates differ from those of the stamp now.
__attribute__((always_inline)) inline void syncRatesStamp(Synth& synth) {
  if (!sameBytes(reinterpret_cast<const uint8_t*>(&synth.ratesAtStamp), reinterpret_cast<const uint8_t*>(&synth.rates),
                 sizeof(SynthRates))) {
    synth.ratesAtStamp = synth.rates;
    ++synth.ratesStamp;
  }
}

}  // namespace

void Synth::evaluateChannelParams(int c, const uint8_t* patch) {
  syncRatesStamp(*this);
  if (!channelUnchanged(*this, c, patch)) evaluateChannelParamsAgain(*this, c, patch);
}

void Synth::evaluateAllChannelParams(const uint8_t* const* patches) {
  syncRatesStamp(*this);
  for (int c = 0; c < channelCount; ++c)
    if (!channelUnchanged(*this, c, patches[c])) evaluateChannelParamsAgain(*this, c, patches[c]);
}

}  // namespace kalidor
