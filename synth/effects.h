// The channel effect units, two of which also serve the master bus: the 150 Hz bass boost, the
// modulated delay (chorus/flanger on a channel, stereo delay on the master bus) and the compressor.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

struct BassBoost {
  int32_t enabled;  // parameter rounded; 0 is off
  float a1, a2, b0, b1, b2;  // coefficients divided by a0
  float x1L, x1R, x2L, x2R, y1L, y1R, y2L, y2R;
  Exp2Memo gainCurve;  // conversion of set

  void set(float p, const SynthRates& rates);
  // n interleaved stereo frames, in place.
  void process(float* buffer, int n);
  // The same without the AVX2 instructions that process takes where the processor has them; the
  // results are the same.
  void processNarrow(float* buffer, int n);
};

// process of count units, unit k on the n interleaved stereo frames of buffers[k] (distinct
// buffers): the sides of several units in the lanes of vectors (eight units in two 256-bit
// vectors where the processor has them, else four in two 128-bit vectors), so that their
// recurrences overlap; each lane does the operations of process on its side.
void bassBoostLanes(BassBoost* const* units, float* const* buffers, int count, int n);
// bassBoostLanes with 128-bit vectors only, whatever the processor.
void bassBoostLanesNarrow(BassBoost* const* units, float* const* buffers, int count, int n);

struct ModDelay {
  float* lineLeft;      // mask + 1 floats, owned by the unit's owner
  float* lineRight;
  int32_t mask;         // line length - 1
  int32_t writeIndex;
  int32_t delayLeft;    // base delays in samples
  int32_t delayRight;
  uint32_t phase;       // modulation phase, 2^32 is one cycle
  uint32_t rate;        // phase step per sample
  uint32_t phaseOffset; // added for the right side
  uint32_t depth;       // modulation depth in samples
  float feedback;
  float dry;
  float wet;
  Exp2Memo rateCurve;   // conversion of set

  // Gives the unit its two lines of mask + 1 floats.
  void attach(float* left, float* right, int32_t lineMask);
  void clear();
  // m: mix, feedback, time left, time right, rate, depth, stereo phase (0..128).
  void set(const float* m, const SynthRates& rates);
  // n interleaved stereo frames, in place.
  void processInsert(float* buffer, int n);
  // Mono send in; the wet output is added to n interleaved frames of master.
  void processSend(const float* send, float* master, int n);
  // processSend with the n wet frames stored into out instead of added to a master bus (out +
  // master, frame by frame, is what processSend leaves); false when the unit is off (wet 0: out
  // untouched, nothing to add).
  bool processSendApart(const float* send, float* out, int n);
  // processInsert, processSend and processSendApart without the AVX2 instructions that they take
  // where the processor has them; the results are the same.
  void processInsertNarrow(float* buffer, int n);
  void processSendNarrow(const float* send, float* master, int n);
  bool processSendApartNarrow(const float* send, float* out, int n);
};

constexpr int compressorLookaheadFrames = 5700;
constexpr int compressorRmsLength = 8192;

struct Compressor {
  int32_t mode;          // bit 2: bypass; bits 0-1: detector
  int32_t previousMode;
  float detectorScale;   // 1 / (8 × threshold)
  float ratio;           // 0..1
  float outputGain;
  float attack;
  float release;
  int32_t lookahead;     // samples
  int32_t lookaheadIndex;
  float gainLeft, gainRight;
  float peakLeft, peakRight;
  int32_t rmsIndex;
  float rmsSumLeft, rmsSumRight;
  // Whether rmsRing may hold anything but zeros: set by set when it takes an RMS mode (only the
  // RMS detectors write the ring, and only in the mode set last), 0 after init and after a clear.
  int32_t rmsRingUsed;
  Exp2Memo thresholdCurve, gainCurve, attackCurve, releaseCurve;  // conversions of set
  float lookaheadRing[compressorLookaheadFrames * 2];  // stereo pairs
  float rmsRing[compressorRmsLength * 2];

  void init();
  // c: mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain (0..128).
  void set(const float* c);
  // n interleaved stereo frames in place; work is a stereo block of n frames for the detector.
  void process(float* buffer, int n, float* work);
  // process without the AVX2 instructions that it takes where the processor has them; the results
  // are the same.
  void processNarrow(float* buffer, int n, float* work);
};

// process of count units, unit k on the n interleaved stereo frames of buffers[k] (distinct
// buffers): the units that are on two at a time, their chains in one loop over the frames where
// the gains of both or of neither stay fixed in a block, so that they overlap. The output and the
// units' states are process's; the levels of a pair are not kept anywhere, work (a stereo block of
// n frames) is scratch.
void compressorsTogether(Compressor* const* units, float* const* buffers, int count, int n, float* work);
// compressorsTogether without the AVX2 instructions (the results are the same).
void compressorsTogetherNarrow(Compressor* const* units, float* const* buffers, int count, int n, float* work);

// compressorsTogether of the compressors, then bassBoostLanes of the boosts (compressors[k] and
// boosts[k] on buffers[k]), with the same output and states. Where one compressor is on and one
// or two bass boosts of other channels are (their own compressors off), the boosts' frames run in
// the compressor's loops over the frames, so that their chains overlap.
void dynamicsTogether(Compressor* const* compressors, BassBoost* const* boosts, float* const* buffers, int count,
                      int n, float* work);

}  // namespace kalidor
