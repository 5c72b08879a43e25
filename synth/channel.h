// One of the 16 channels: its voices' sum passes the compressor, the bass boost, the distortion and
// the modulated delay, and is mixed into the master bus and the two send buses.
#pragma once
#include <cstdint>

#include "synth/effects.h"
#include "synth/engine_math.h"
#include "synth/filter.h"

namespace kalidor {

constexpr int channelParamCount = 25;
constexpr int channelDelayLength = 2048;

// Compressor::init for a compressor whose bytes are all zero: its fields before the rings as init
// sets them; the rings stay zero, as init leaves them.
void initZeroedCompressor(Compressor& k);

// params[j] = parameterByte(bytes[j]) for the channelParamCount bytes of a patch's channel part.
void channelParameterBytes(const uint8_t* bytes, float* params);

struct Channel {
  float volumeGain;
  float reverbSendGain;
  float delaySendGain;
  int32_t effectOrder;  // 0: distortion before the delay
  BassBoost bassBoost;
  Distortion distortion;
  ModDelay modDelay;
  Compressor compressor;
  // What the last updateParams was given: the parameters' bits, the rates and the delay line mask
  // (valid while paramsKnown is nonzero; init clears it).
  uint32_t knownParams[channelParamCount];
  SynthRates knownRates;
  int32_t knownMask;
  int32_t paramsKnown;

  void init();
  // init for a channel whose bytes are all zero (its delay lines too, wherever they are): the same
  // state, without clearing again what is zero already (the delay's lines and the compressor's
  // rings).
  void initZeroed();
  void setParams(const float* p, const SynthRates& rates);
  // setParams, skipped when p, the rates and the delay line mask are bitwise those of the last
  // call: setParams computes its fields from them alone, so it would write the same values.
  void updateParams(const float* p, const SynthRates& rates);
  // Processes n frames of channelBuffer in place and adds them into the buses; scratch is a
  // stereo work block of maxBlockLength frames.
  void render(float* channelBuffer, float* master, float* reverbSend, float* delaySend,
              float* scratch, int n);
  // The distortion and the modulated delay on n frames of s in place, in the channel's order.
  void renderEffects(float* s, int n);
  // What render does after the compressor and the bass boost: renderEffects, then the additions
  // into the buses.
  void renderEffectsAndMix(float* channelBuffer, float* master, float* reverbSend, float* delaySend, int n);
};

// render of count channels, channels[k] on buffers[k] (distinct buffers), with the same output:
// the channels do not depend on each other until their additions into the buses, which are made
// in the order of k as by render one channel after the other (all channels' terms of a bus vector
// added in one pass). Before them the compressors and the bass boosts of all channels run
// together (dynamicsTogether: compressors in pairs, boosts in lanes). freshBuses: the buses are taken as zeros whatever they
// hold (as if cleared first; with no channel they are cleared).
void renderChannels(Channel* const* channels, float* const* buffers, int count, float* master,
                    float* reverbSend, float* delaySend, float* scratch, int n, bool freshBuses = false);

}  // namespace kalidor
