#include "synth/synth.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalidor {

namespace {

// Bytes [begin, end) of the state.
struct ByteRange {
  size_t begin, end;
};

template <class T>
ByteRange rangeOf(const SynthState& s, const T& first, const T& last) {
  const char* base = reinterpret_cast<const char*>(&s);
  return {static_cast<size_t>(reinterpret_cast<const char*>(&first) - base),
          static_cast<size_t>(reinterpret_cast<const char*>(&last + 1) - base)};
}

// The block memory, which only mixBlock writes (nothing else stores anything but zeros there), in
// the order of the state: the rings of the channels' compressors, the reverb's lines, the rings of
// the master compressor, and the voices' work buffers with the filter lanes' set-up and the delay
// lines at the end. Most of the state's bytes.
constexpr int blockRangeCount = channelCount + 3;
void blockMemoryRanges(const SynthState& s, ByteRange* out) {
  int k = 0;
  for (int c = 0; c < channelCount; ++c) {
    const Compressor& q = s.channels[c].compressor;
    out[k++] = rangeOf(s, q.lookaheadRing[0], q.rmsRing[2 * compressorRmsLength - 1]);
  }
  out[k++] = rangeOf(s, s.reverb.lines[0], s.reverb.lines[reverbLineTotal - 1]);
  const Compressor& m = s.masterCompressor;
  out[k++] = rangeOf(s, m.lookaheadRing[0], m.rmsRing[2 * compressorRmsLength - 1]);
  out[k++] = {static_cast<size_t>(reinterpret_cast<const char*>(&s.voiceWork) - reinterpret_cast<const char*>(&s)),
              sizeof(SynthState)};
}

// Every byte of the state to zero; the block memory only when blockZero is false (else it is zero).
void clearState(SynthState& s, bool blockZero) {
  ByteRange ranges[blockRangeCount];
  blockMemoryRanges(s, ranges);
  char* base = reinterpret_cast<char*>(&s);
  size_t at = 0;
  for (const ByteRange& r : ranges) {
    std::memset(base + at, 0, r.begin - at);
    if (!blockZero) std::memset(base + r.begin, 0, r.end - r.begin);
    at = r.end;
  }
  std::memset(base + at, 0, sizeof(SynthState) - at);
}

// Whether the 32 channels of a and b are the same.
inline bool sameVoiceChannels(const int32_t* a, const int32_t* b) {
  static_assert(voiceCount == 32);
#if defined(__SSE2__)
  auto piece = [&](int at) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  };
  const __m128i low = _mm_and_si128(_mm_and_si128(piece(0), piece(4)), _mm_and_si128(piece(8), piece(12)));
  const __m128i high = _mm_and_si128(_mm_and_si128(piece(16), piece(20)), _mm_and_si128(piece(24), piece(28)));
  return _mm_movemask_epi8(_mm_and_si128(low, high)) == 0xFFFF;
#else
  return std::memcmp(a, b, sizeof(int32_t) * voiceCount) == 0;
#endif
}

// The voice order of mixBlock (see SynthState::voiceOrder) from the voices' channels now.
__attribute__((noinline)) void orderVoices(SynthState& s) {
  int32_t* counts = s.voiceOrderCounts;
  for (int c = 0; c < channelCount; ++c) counts[c] = 0;
  for (int v = 0; v < voiceCount; ++v) {
    const int32_t c = s.voiceChannel[v];
    if (c >= 0 && c < channelCount) ++counts[c];
  }
  int32_t starts[channelCount];
  int soundingCount = 0;
  for (int c = 0; c < channelCount; ++c) {
    starts[c] = soundingCount;
    soundingCount += counts[c];
  }
  for (int v = 0; v < voiceCount; ++v) {
    const int32_t c = s.voiceChannel[v];
    if (c >= 0 && c < channelCount) s.voiceOrder[starts[c]++] = v;
  }
  int chainCount = 0;
  for (int c = 0; c < channelCount; ++c) {
    if (counts[c] == 0) continue;
    s.voiceOrderChainIndex[c] = chainCount;
    s.voiceOrderChains[chainCount] = c;
    s.voiceOrderChainVoices[chainCount++] = counts[c];
  }
  s.voiceOrderChainCount = chainCount;
  s.voiceOrderSounding = soundingCount;
  std::memcpy(s.voiceOrderChannels, s.voiceChannel, sizeof s.voiceOrderChannels);
  s.voiceOrderKnown = 1;
}

}  // namespace

Synth::Synth(SeedSource seedSource) : seeds(seedSource) {
  std::memset(static_cast<void*>(static_cast<SynthState*>(this)), 0, sizeof(SynthState));
  blockMemoryZero = true;
  rates = SynthRates{};
  for (int v = 0; v < voiceCount; ++v) voiceChannel[v] = -1;
}

void Synth::init(const PatchMap& map, int32_t rate) {
  speech.setSampleRate(static_cast<uint32_t>(rate));
  // All of the state zero, then what the units' own starts write besides zeros: the channels'
  // start and the master compressor's on zeroed units (the reverb's and the global delay's clear
  // only write zeros).
  clearState(*this, blockMemoryZero);
  blockMemoryZero = true;
  sampleRate = rate;
  rates.setSampleRate(rate);
  patchMap = map;
  for (int v = 0; v < voiceCount; ++v) {
    voices[v].reset(seeds);
    voiceChannel[v] = -1;
  }
  for (int c = 0; c < channelCount; ++c) {
    channelControls[c].controller[7] = 127;
    channels[c].modDelay.attach(channelDelayLines[c][0], channelDelayLines[c][1], channelDelayLength - 1);
    channels[c].initZeroed();
  }
  globalDelay.attach(globalDelayLines[0], globalDelayLines[1], globalDelayLength - 1);
  speech.init();
  initZeroedCompressor(masterCompressor);
}

void Synth::setGlobals(const uint8_t* params) {
  for (int i = 0; i < globalParamCount; ++i) globalParams[i] = parameterByte(params[i]);
  reverb.set(&globalParams[0], rates);
  globalDelay.set(&globalParams[4], rates);
  masterCompressor.set(&globalParams[13]);
  float low = (globalParams[11] + 1.0f) / 128.0f;
  lowCutCoeff = low * low;
  float high = (globalParams[12] + 1.0f) / 128.0f;
  highCutCoeff = high * high;
}

void Synth::render(float* out, int32_t frameCount, float* outRight, int32_t accumulate) {
  if (frameCount <= 0) return;
  EngineFloatMode mode;
  int32_t remaining = frameCount;
  while (remaining > 0) {
    if (blockFramesLeft == 0) {
      updateBlock();
      blockFramesLeft = rates.blockLength;
      mixBlock(rates.blockLength);
    }
    int32_t n = remaining < blockFramesLeft ? remaining : blockFramesLeft;
    const float* src = masterBuffer + 2 * (rates.blockLength - blockFramesLeft);
    remaining -= n;
    blockFramesLeft -= n;
    if (outRight == nullptr) {
      std::memcpy(out, src, sizeof(float) * 2 * static_cast<size_t>(n));
      out += 2 * n;
    } else if (accumulate != 0) {
      for (int32_t i = 0; i < n; ++i) {
        out[i] += src[2 * i];
        outRight[i] += src[2 * i + 1];
      }
      out += n;
      outRight += n;
    } else {
      for (int32_t i = 0; i < n; ++i) {
        out[i] = src[2 * i];
        outRight[i] = src[2 * i + 1];
      }
      out += n;
      outRight += n;
    }
  }
}

void Synth::updateBlock() {
  // The parameters of every channel, then of every sounding voice with the envelopes and LFOs of
  // each voice after its evaluation: a voice's evaluation reads only its own modulators and its
  // channel's controllers and patch, a channel's evaluation nothing of the voices, so the order
  // across them does not matter. The channels come first because their evaluation makes the
  // voice routes of their patches, which their voices then use.
  // Each channel's patch, looked up once for its voices and itself (nothing here changes the
  // programs or the patch map).
  const uint8_t* patches[channelCount];
  for (int c = 0; c < channelCount; ++c) patches[c] = patchMap.patch(channelControls[c].program);
  evaluateAllChannelParams(patches);
  evaluateAndTickVoices(patches);
  speech.updateBlock();
}

void Synth::mixBlock(int n) {
  blockMemoryZero = false;
  // The sounding voices in channel order, each channel's in index order: counted per channel,
  // then placed at their channel's start (a counting sort of the 32 voices); kept while the
  // voices' channels stay the same (most blocks start and end no note).
  if (voiceOrderKnown == 0 || !sameVoiceChannels(voiceChannel, voiceOrderChannels)) orderVoices(*this);
  const int32_t* counts = voiceOrderCounts;
  const int32_t* order = voiceOrder;
  const int soundingCount = voiceOrderSounding;
  // Oscillators of every sounding voice, then the filter section of all of them together (see
  // below). Each voice computes what Voice::render computes; the voices do not depend on each other.
  // The noise oscillators of all of them come first, together: their samples do not depend on
  // the buffer they are combined into.
  // noise[v]: null for a sounding voice without a noise oscillator (most of them), else its
  // oscillators' samples (null for the others); set for the sounding voices, which alone read it.
  NoiseJob noiseJobs[voiceCount * 3];
  const float* noiseOf[voiceCount][3];
  const float* const* noise[voiceCount];
  int noiseCount = 0;
  // (No job is read when there are none; the first written anyway, for GCC's check of arrays
  // passed uninitialized.)
  noiseJobs[0] = {};
  for (int k = 0; k < soundingCount; ++k) {
    const int32_t v = order[k];
    const uint32_t noiseBits = voices[v].noiseOscillators;
    if (noiseBits == 0) {
      noise[v] = nullptr;
      continue;
    }
    Oscillator* o = voices[v].osc;
    for (int j = 0; j < 3; ++j) {
      const bool isNoise = ((noiseBits >> j) & 1) != 0;
      noiseOf[v][j] = isNoise ? voiceNoise[v][j] : nullptr;
      if (isNoise) noiseJobs[noiseCount++] = {&o[j], voiceNoise[v][j]};
    }
    noise[v] = noiseOf[v];
  }
  renderNoiseJobs(noiseJobs, noiseCount, n);
  // The filter section of every sounding voice together: its filters, the parallel mix and a
  // distortion filter (types 5 to 9: what processMono does for them, filter A on the mono
  // buffer); the distortions of types 1 to 4 afterwards, voice by voice (processMono does nothing
  // for the other types).
  VoiceFilterJob filterJobs[voiceCount];
  // The pan of each sounding voice in the same order (each channel's voices together).
  PanSource panSources[voiceCount];
  bool rampInLanes[voiceCount];
  int32_t distorted[voiceCount];
  int distortedCount = 0;
  // The oscillators of all of them first, in a loop of their own (few values live across the
  // renders), then the jobs (the renders write only the oscillators' states and workA).
  for (int k = 0; k < soundingCount; ++k) {
    const int32_t v = order[k];
    voices[v].renderOscillators(voiceWork[v][0], n, noise[v]);
  }
  for (int k = 0; k < soundingCount; ++k) {
    const int32_t v = order[k];
    Voice& voice = voices[v];
    float* workA = voiceWork[v][0];
    const int32_t route = voice.routing & 0xFF;
    StateVariableFilter* last = nullptr;
    const uint32_t type = static_cast<uint32_t>(voice.distortion.type);
    if (type >= DistLowPass && type <= DistPeak) {
      voice.distortion.filterA.stride = 1;
      last = &voice.distortion.filterA;
    }
    // Without a distortion after the filter section, the amplitude ramp runs in the lanes too.
    rampInLanes[v] = !(type >= DistArctangent && type <= DistDecimate);
    if (!rampInLanes[v]) distorted[distortedCount++] = v;
    panSources[k] = {workA, rampInLanes[v] ? nullptr : voiceGains[v], voice.panLeft, voice.panRight};
    filterJobs[k] = {workA,
                     workA,
                     &voice.filter[0],
                     route == RoutingSingle ? nullptr : &voice.filter[1],
                     last,
                     route == RoutingParallel ? 1 : 0,
                     voice.mixGain1,
                     voice.mixGain2,
                     rampInLanes[v] ? &voice.amplitude : nullptr,
                     voice.amplitudeStep};
  }
  processVoiceFilters(filterJobs, soundingCount, n, voiceFilterLanes);
  // Then the amplitude ramps of these voices together (each voice's ramp is its own, whatever
  // voices share its vector).
  Voice* ramped[voiceCount];
  float* gains[voiceCount];
  // Per sounding channel (in the order of the chains below): whether one of its voices pans with
  // gains, which only these voices do.
  uint8_t chainHasGains[channelCount] = {};
  for (int k = 0; k < distortedCount; ++k) {
    const int32_t v = distorted[k];
    chainHasGains[voiceOrderChainIndex[voiceChannel[v]]] = 1;
    voices[v].distortion.processMono(voiceWork[v][0], n);
    ramped[k] = &voices[v];
    gains[k] = voiceGains[v];
  }
  rampAmplitudes(ramped, gains, distortedCount, n);

  // Each sounding channel's voices (and the speech on the last channel) into its own buffer,
  // then the channel chains of all of them together, added into the buses in channel order.
  // (The sounding channels and their voice counts come with the voice order.)
  Channel* chains[channelCount];
  float* chainBuffers[channelCount];
  const int32_t* chainVoices = voiceOrderChainVoices;
  const int chainCount = voiceOrderChainCount;
  for (int j = 0; j < chainCount; ++j) {
    const int32_t c = voiceOrderChains[j];
    chains[j] = &channels[c];
    chainBuffers[j] = channelBuffers[c];
  }
  // Each channel's first voice onto zeros, the others added in turn; the speech after the voices of
  // the last channel.
  panChannels(chainBuffers, panSources, chainVoices, chainHasGains, chainCount, n);
  if (counts[15] != 0) speech.render(channelBuffers[15], n);
  // The buses start from zeros: renderChannels takes them so rather than clearing them first.
  renderChannels(chains, chainBuffers, chainCount, masterBuffer, reverbSendBuffer, delaySendBuffer, scratchBuffer, n,
                 true);
  // The global delay's wet frames apart (into the scratch buffer, free until the compressor),
  // then the reverb with the rest of the master bus frame by frame: the delay's frames added after
  // the reverb's, then the tone filter (what masterToneFilter does), beside the reverb's pass.
  const bool delayOn = globalDelay.processSendApart(delaySendBuffer, scratchBuffer, n);
  MasterTail tail{delayOn ? scratchBuffer : nullptr, lowCutCoeff, highCutCoeff, lowCutLeft, lowCutRight,
                  highCutLeft, highCutRight};
  reverb.processWithTail(reverbSendBuffer, masterBuffer, n, tail);
  lowCutLeft = tail.lowLeft;
  lowCutRight = tail.lowRight;
  highCutLeft = tail.highLeft;
  highCutRight = tail.highRight;
  masterCompressor.process(masterBuffer, n, scratchBuffer);
}

void Synth::masterToneFilter(int n) {
  const float low = lowCutCoeff, high = highCutCoeff;
  float lowL = lowCutLeft, lowR = lowCutRight, highL = highCutLeft, highR = highCutRight;
  if (high == 1.0f) {
    // The high cut bypassed: the result is d, the high-cut states stay.
    for (int i = 0; i < n; ++i) {
      const float dL = masterBuffer[2 * i] - lowL;
      lowL = lowL + low * dL;
      const float dR = masterBuffer[2 * i + 1] - lowR;
      lowR = lowR + low * dR;
      masterBuffer[2 * i] = dL;
      masterBuffer[2 * i + 1] = dR;
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const float dL = masterBuffer[2 * i] - lowL;
      lowL = lowL + low * dL;
      highL = highL + high * (dL - highL);
      const float dR = masterBuffer[2 * i + 1] - lowR;
      lowR = lowR + low * dR;
      highR = highR + high * (dR - highR);
      masterBuffer[2 * i] = highL;
      masterBuffer[2 * i + 1] = highR;
    }
  }
  lowCutLeft = lowL;
  highCutLeft = highL;
  lowCutRight = lowR;
  highCutRight = highR;
}

void Synth::getVoiceUsage(int32_t counts[17]) const {
  for (int c = 0; c < 17; ++c) counts[c] = 0;
  for (int v = 0; v < voiceCount; ++v) {
    if (voiceChannel[v] >= 0) {
      counts[voiceChannel[v]]++;
      counts[16]++;
    }
  }
}

void Synth::getChannelPrograms(int32_t programs[16]) const {
  for (int c = 0; c < channelCount; ++c) programs[c] = channelControls[c].program;
}

}  // namespace kalidor
