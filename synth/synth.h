// The synthesizer engine: 32 voices, 16 channels, the global effects and the block render loop.
// Events come in through processEvents, float stereo frames go out through render.
#pragma once
#include <cstdint>

#include "speech/speech.h"
#include "synth/channel.h"
#include "synth/effects.h"
#include "synth/engine_math.h"
#include "synth/patch.h"
#include "synth/reverb.h"
#include "synth/seed.h"
#include "synth/voice.h"

namespace kalidor {

constexpr int voiceCount = 32;
constexpr int channelCount = 16;
constexpr int globalParamCount = 22;
constexpr int globalDelayLength = 32768;

struct ChannelControls {
  uint8_t program;
  uint8_t controller[8];  // controller[1..7]; controller[0] unused
};

// Everything Synth::init clears. Plain data only, so that it can be cleared as one block.
struct SynthState {
  PatchMap patchMap;
  int32_t runningStatus;
  uint32_t noteCounter;
  int32_t sampleRate;
  int32_t voiceChannel[voiceCount];   // -1 = free
  uint32_t voiceStamp[voiceCount];
  ChannelControls channelControls[channelCount];
  int32_t blockFramesLeft;
  float voiceParams[voiceCount][voiceParamCount];
  Voice voices[voiceCount];
  float channelParams[channelCount][channelParamCount];
  Channel channels[channelCount];
  float globalParams[globalParamCount];
  Reverb reverb;
  ModDelay globalDelay;
  Compressor masterCompressor;
  float lowCutCoeff, lowCutLeft, lowCutRight;
  float highCutCoeff, highCutLeft, highCutRight;

  SynthRates rates;
  // Block buffers, valid while one block is computed, on cache lines of their own (256-bit loads and stores
  // then never split a line).
  alignas(64) float scratchBuffer[maxBlockLength * 2];
  alignas(64) float channelBuffer[maxBlockLength * 2];
  // Per channel: its voices' sum, then its chain's output (sounding channels only).
  alignas(64) float channelBuffers[channelCount][maxBlockLength * 2];
  alignas(64) float reverbSendBuffer[maxBlockLength];
  alignas(64) float delaySendBuffer[maxBlockLength];
  alignas(64) float masterBuffer[maxBlockLength * 2];
  // Per voice: the patch bytes that voiceParams was converted from and the destinations (bit d)
  // that its routes changed, so that evaluateVoiceParams converts again only those. Zeroed, the
  // bytes and the zeroed voiceParams agree.
  uint8_t voiceParamBytes[voiceCount][patchVoiceBytes];
  uint64_t voiceRoutedParams[voiceCount];
  // The same per channel for channelParams, and the parameters and rates of each channel's last
  // Channel::setParams (channelParamsKnown 0: none since init), which evaluateChannelParams does
  // not repeat while both are bitwise the same. channelPatchBytes: the patch bytes from the first
  // channel byte to the last route that channelParams was evaluated from (the 25 channel bytes
  // first), channelSourcesSeen the controllers and the reverb send gain the routes read then;
  // while all of them are the same, so are the parameters.
  static constexpr int channelPatchSpan = patchChannelBytes + 2 + 3 * 255;
  uint8_t channelPatchBytes[channelCount][channelPatchSpan];
  uint8_t channelControllersSeen[channelCount][8];
  uint32_t channelSendGainSeen[channelCount];
  uint32_t channelRoutedParams[channelCount];
  float lastChannelParams[channelCount][channelParamCount];
  SynthRates lastChannelRates[channelCount];
  int32_t channelParamsKnown[channelCount];
  // The rates' stamp: a number that changes whenever the rates differ from ratesAtStamp (the rates
  // when it last changed), and per channel the stamp when lastChannelRates was written. The same
  // stamps: that channel's last rates are the rates now (one comparison of the rates for all
  // channels instead of one for each).
  SynthRates ratesAtStamp;
  uint32_t ratesStamp;
  uint32_t channelRatesStamp[channelCount];
  // Per channel: the routes of its patch onto voice parameters (destinations below
  // patchVoiceBytes) in patch order, with the source's index into the sources of
  // evaluateVoiceParams and the amount's factor, and its controllers as floats (entry 0 unused).
  // evaluateChannelParams makes them from the bytes it keeps in channelPatchBytes (which hold
  // every route) and channelControllersSeen, so they hold for the patch and controllers of the
  // channel's evaluation as long as its test finds those the same. first: no route before it in
  // the list has its destination; channelVoiceRouteMask: the destinations of all of them (bit d).
  struct VoiceRoute {
    float factor;
    uint8_t destination;
    uint8_t source;
    uint8_t first;
  };
  VoiceRoute channelVoiceRoutes[channelCount][255];
  int32_t channelVoiceRouteCount[channelCount];
  uint64_t channelVoiceRouteMask[channelCount];
  float channelControllerValues[channelCount][8];
  // The sounding voices in channel order (each channel's in index order) and their count per
  // channel, as mixBlock orders them, with the voiceChannel they were made from (voiceOrderKnown 0:
  // none made since the state was cleared). A pure function of voiceChannel: made again only when
  // it differs.
  int32_t voiceOrderChannels[voiceCount];
  int32_t voiceOrder[voiceCount];
  int32_t voiceOrderCounts[channelCount];
  // The channels with sounding voices in channel order, their voice counts in the same order, and
  // how many there are.
  int32_t voiceOrderChains[channelCount];
  int32_t voiceOrderChainVoices[channelCount];
  int32_t voiceOrderChainCount;
  // Per sounding channel: its place in voiceOrderChains.
  int32_t voiceOrderChainIndex[channelCount];
  int32_t voiceOrderSounding;
  int32_t voiceOrderKnown;
  // Per voice: the mono work buffers of its oscillators and filters (A) and of its parallel
  // filter (B), filled for every sounding voice before the channels are mixed.
  alignas(64) float voiceWork[voiceCount][2][maxBlockLength];
  // Per voice and oscillator: the samples of a noise oscillator, computed before the voices.
  alignas(64) float voiceNoise[voiceCount][3][maxBlockLength];
  // Per voice: its amplitude at each sample of the block.
  alignas(64) float voiceGains[voiceCount][maxBlockLength];
  // The voice filter lanes' set-up, kept from block to block while the voices' filters keep their shape.
  VoiceFilterLanes voiceFilterLanes;
  // Delay memories of the channel chorus units and of the global delay.
  alignas(64) float channelDelayLines[channelCount][2][channelDelayLength];
  alignas(64) float globalDelayLines[2][globalDelayLength];
};

// Large (a few MiB): create it once, on the heap, before playing.
struct Synth : SynthState {
  SpeechSynth speech;
  SeedSource seeds;
  // Test hook: every block converts every patch byte again and sets every unit of every voice
  // (Voice::setParams), as if nothing were kept from the last block. The output is the same.
  bool recomputeAllParams = false;
  // Whether the block memory (see blockMemoryRanges in synth.cpp: the compressors' rings, the
  // reverb's lines, the voices' work buffers and the delay lines, which only mixBlock writes) is
  // still all zeros: true from a clear of the whole state until the next mixBlock. init clears it
  // only when it is not.
  bool blockMemoryZero = true;

  explicit Synth(SeedSource seedSource = SeedSource::fixed());

  void init(const PatchMap& map, int32_t sampleRate);
  // params: the song's 22-byte global parameter block.
  void setGlobals(const uint8_t* params);
  // events: an event stream block ended by 0xFD; end bounds the read (one past the last byte).
  void processEvents(const uint8_t* events, const uint8_t* end);
  // frameCount frames: interleaved into out when outRight is null, else left into out and right
  // into outRight, added when accumulate is non-zero.
  void render(float* out, int32_t frameCount, float* outRight = nullptr, int32_t accumulate = 0);
  void getVoiceUsage(int32_t counts[17]) const;
  void getChannelPrograms(int32_t programs[16]) const;
  int32_t getBlockLength() const { return rates.blockLength; }

  // Control-rate step and block mix; public for tests and benchmarks.
  void updateBlock();
  void mixBlock(int n);
  void evaluateVoiceParams(int v);
  void evaluateChannelParams(int c);
  // The same with the patch of the channel's program already looked up (patchMap.patch).
  void evaluateVoiceParams(int v, const uint8_t* patch);
  void evaluateChannelParams(int c, const uint8_t* patch);
  // evaluateChannelParams(c, patches[c]) for every channel c.
  void evaluateAllChannelParams(const uint8_t* const* patches);
  // evaluateVoiceParams(v, patch) with the voice routes and controllers of the voice's channel
  // that evaluateChannelParams made (patch non-null, and evaluateChannelParams(c, patch) called
  // since anything it reads changed): the same parameters and sets.
  void evaluateVoiceParamsRouted(int v, const uint8_t* patch);
  // The evaluation of every sounding voice in index order (evaluateVoiceParamsRouted, or
  // evaluateVoiceParams for a voice whose channel has no patch or under the recomputing hook),
  // patches[c] channel c's patch, after evaluateAllChannelParams(patches); each voice's envelopes
  // and LFOs ticked after its evaluation (what tickVoices does for all of them), and a voice whose
  // first envelope is then idle freed (channel -1).
  void evaluateAndTickVoices(const uint8_t* const* patches);
  void masterToneFilter(int n);

 private:
  void noteOff(int channel, int note);
  void noteOn(int channel, int note, int velocity);
  void controlChange(int channel, int number, int value);
  void programChange(int channel, int program);
  int allocateVoice(int channel, const uint8_t* patch);
  void triggerVoice(int v, int note, int velocity);
};

}  // namespace kalidor
