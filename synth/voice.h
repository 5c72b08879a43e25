// One of the engine's 32 sounding notes: three oscillators into a mono work buffer, the filter
// section, the distortion, an amplitude ramp following envelope 1, and a pan into the channel buffer.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"
#include "synth/envelope.h"
#include "synth/filter.h"
#include "synth/oscillator.h"
#include "synth/seed.h"

namespace kalidor {

enum FilterRouting : int32_t { RoutingSingle = 0, RoutingSerial = 1, RoutingParallel = 2 };

constexpr int voiceParamCount = 59;

struct Voice {
  int32_t note;          // note number of the current (or last) note
  float velocity;        // 0..127
  int32_t gate;          // 1 from the note start until release
  float amplitude;       // current output gain 0..1
  float amplitudeStep;   // change of amplitude per sample in this block
  float transpose;       // semitones added to the note
  int32_t routing;       // FilterRouting
  float panLeft;
  float panRight;
  float mixGain1;        // filter 1 gain in parallel routing
  float mixGain2;        // filter 2 gain in parallel routing
  int32_t phaseReset;    // non-zero: a note start sets the oscillator phases to 0
  Oscillator osc[3];
  // Bit k set when osc[k] is a noise oscillator (mode & 7 == OscNoise); set with the oscillators'
  // modes by the parameter sets.
  uint32_t noiseOscillators;
  StateVariableFilter filter[2];
  Envelope env[2];       // env[0] is the amplitude envelope
  Lfo lfo[2];
  Distortion distortion;
  // What the last parameter set read besides its own unit's fields (see updateParams): the
  // parameters, the oscillators' note and the two rates; paramsKnown 0 (a zeroed or reset voice):
  // nothing is known and the next set computes every unit.
  float lastParams[voiceParamCount];
  uint32_t lastNoteBits;
  uint32_t lastRateScaleBits;
  uint32_t lastMiddleCBits;
  int32_t paramsKnown;
  // Nothing reads this: it fills what would be padding at the end of the record (its size a
  // multiple of its 8-byte alignment), bytes a compiler may leave with any value, so that two
  // voices whose fields are the same are also the same bytes (the parameter cache's tests compare
  // voices that way). Zero when the voice is zeroed; nothing writes it.
  uint32_t spare;

  void reset(SeedSource& seeds);
  // Sets every unit from the 59 parameters (0..128) and the rates.
  void setParams(const float* p, const SynthRates& rates);
  // setParams, except that a unit whose parameters (and, for the oscillators, note) are bitwise
  // those of the last set of this voice, with the same rates, is not set again: each unit's set is
  // a pure function of these into fields that nothing else writes (a note start's updatePitch
  // recomputes the pitch from the note it writes, which the next set compares; the exp2 memos
  // only cache), so the unit already holds exactly what the set would write.
  void updateParams(const float* p, const SynthRates& rates);
  // updateParams for a caller that knows which parameters can differ from those of this voice's
  // last set: every p[i] whose bit i is clear in candidates must be bitwise the last set's p[i]
  // (only the candidates are compared and kept).
  void updateParams(const float* p, const SynthRates& rates, uint64_t candidates);
  // The set of all three: the units whose parameter bits are in changed (bit i for p[i]), the
  // oscillators all when noteChanged; then the note and the rates are kept (the callers keep the
  // parameters) for the next updateParams.
  void setUnits(const float* p, const SynthRates& rates, uint64_t changed, bool noteChanged);
  void updateBlock();
  // Adds n frames into channelBuffer (interleaved stereo). workA and workB are two mono work
  // buffers of maxBlockLength samples.
  void render(float* channelBuffer, float* workA, float* workB, int n);
  // render in three steps, so that the engine can run the filters of many voices together:
  // the oscillators into workA; the filter section (see render); then finish, which mixes the
  // parallel filters, distorts and adds the voice into channelBuffer.
  // noise, when given: per oscillator the samples of renderNoiseJobs, or null (see combineNoise).
  void renderOscillators(float* workA, int n, const float* const* noise = nullptr);
  void finish(float* channelBuffer, float* workA, const float* workB, int n);
  // finish with the amplitude ramp already computed: gains[i] is the amplitude at sample i (see
  // rampAmplitudes), and amplitude already holds its value after the block.
  void finish(float* channelBuffer, float* workA, const float* workB, const float* gains, int n);
  // The steps of finish: the parallel filter mix into workA; then the distortion
  // (distortion.processMono); then the gains and the pan into channelBuffer.
  void mixParallel(float* workA, const float* workB, int n) const;
  // gains null: workA already holds the samples times the amplitude ramp. fresh: channelBuffer
  // is taken as zeros (whatever it holds), as for the first voice of a channel.
  void pan(float* channelBuffer, const float* workA, const float* gains, int n, bool fresh = false) const;
  void release();
};

// One voice's samples for panVoices: work[i] × gains[i] (gains null: work[i] itself), times left
// and right.
struct PanSource {
  const float* work;
  const float* gains;
  float left;
  float right;
};

// What pan does for count voices of one channel (at least one), the first fresh and the others in
// turn, in one pass over the frames: channelBuffer is written, not read.
void panVoices(float* channelBuffer, const PanSource* sources, int count, int n);
// panVoices of m channels, one after the other in one call: channel j's counts[j] sources (at
// least one) follow channel j - 1's in sources, into buffers[j].
void panChannels(float* const* buffers, const PanSource* sources, const int32_t* counts, int m, int n);
// The same, given per channel whether any of its sources has gains (hasGains[j] non-zero exactly
// when one of channel j's sources has gains), as the engine knows it already.
void panChannels(float* const* buffers, const PanSource* sources, const int32_t* counts, const uint8_t* hasGains,
                 int m, int n);

// The amplitude ramps of count voices, four voices in the lanes of one vector: gains[k][i] = the
// amplitude of voices[k] at sample i (amplitude plus i additions of amplitudeStep, one at a time);
// each voice's amplitude then holds its value after n samples.
void rampAmplitudes(Voice* const* voices, float* const* gains, int count, int n);

// updateBlock of count voices (at most 32), with the same results: the fastSin of their sine LFOs
// together (fastSinMany), then each voice's envelopes and LFOs.
void tickVoices(Voice* const* voices, int count);

// tickVoices in two steps, for a caller that visits the voices in a loop of its own:
// tickModulators(voice, ticks) for each voice (at most 32), then ticks.tickSines() once. A voice's
// envelopes and its LFOs of other waves are ticked at once; the sine LFOs once tickSines has
// their sines.
struct ModulatorTicks {
  float arguments[64 + 8];
  Lfo* sineLfos[64];
  int count = 0;
  void tickSines();
};
inline void tickModulators(Voice& v, ModulatorTicks& ticks) {
  v.env[0].tick(v.gate);
  v.env[1].tick(v.gate);
#pragma GCC unroll 2
  for (Lfo& l : v.lfo) {
    if ((l.wave & 7) == LfoSine) {
      ticks.arguments[ticks.count] = l.sineArgument();
      ticks.sineLfos[ticks.count++] = &l;
    } else {
      l.tick();
    }
  }
  // The divisor is the constant 128 whatever the block length (0.0078125 = 1/128).
  v.amplitudeStep = (v.env[0].output * 0.0078125f - v.amplitude) * 0.0078125f;
}

// Inline: the engine calls it for every sounding voice and block, from a loop that has its
// registers saved already.
inline void Voice::renderOscillators(float* workA, int n, const float* const* noise) {
  // The first oscillator reads zeros for the buffer's samples, as from a cleared buffer (an off
  // mode copies them). Without noise samples (the voices without a noise oscillator), the three
  // renders in turn.
  if (noise == nullptr) {
    osc[0].renderFrom(oscillatorZeros, workA, n);
    osc[1].renderFrom(workA, workA, n);
    osc[2].renderFrom(workA, workA, n);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    const float* in = k == 0 ? oscillatorZeros : workA;
    if (noise[k] != nullptr) {
      osc[k].combineNoiseFrom(in, workA, noise[k], n);
    } else {
      osc[k].renderFrom(in, workA, n);
    }
  }
}

}  // namespace kalidor
