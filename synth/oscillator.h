// One of a voice's three oscillators: band-limited triangle and pulse by exact averaging, sine,
// resonant filtered noise and phase modulation, writing into the voice's mono work buffer.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"
#include "synth/seed.h"

namespace kalidor {

enum OscillatorMode : int32_t { OscOff = 0, OscTriangle = 1, OscPulse = 2, OscSine = 3, OscNoise = 4, OscPhaseMod = 5 };

// The constants of a band-limited block (Triangle and Pulse): increment, the threshold the edges
// are found at, level, d and c (increment and colour / 2^32), 1 / d and the slopes P and N.
struct EdgeSample {
  uint32_t inc, threshold;
  float G, d, invD, c, P, N;
  float wholeRising, wholeFalling;  // Pulse's cases 2 and 7, which do not depend on the phase
  // The scaled triangle's: (colour >> 9) + (increment >> 9) / 2, P and N × 2^-22, and the saw's
  // whole-crossing factor N (1 - d).
  float half;
  float scaledP, scaledN, sawWhole;
};

// The eight-lane triangle's or pulse's block constants, kept while the mode, increment,
// colourThreshold and level stay the same: computed again from the same inputs they would be the
// same values.
struct EdgePlan {
  EdgeSample k;  // k.G: the level it was made from
  uint64_t key;  // and the increment and colour threshold: pitchKey of the oscillator
  int32_t mode;              // OscTriangle or OscPulse; 0: empty
  int32_t form;              // which loop renders the block
  // The eight-lane loops' phase vectors, loaded where they are used instead of made in each
  // block: j × increment for the lanes j = 0..7; for the ends test of the groups j = 0..7, the
  // room of group j (2^32 less the phase one increment before it) plus the block's first phase:
  // 2^32 - (8j - 1) increments, plus 2^31, the top bit flipped so that signed comparisons order
  // the values as unsigned ones. And with their top bits flipped: eight increments and one, and
  // the room of the threshold (2^32 - threshold; 2^32 - 1 for 0).
  uint32_t steps[8];
  uint32_t roomSteps[8];
  uint32_t signedSpan;
  uint32_t signedThresholdRoom;
};

struct Oscillator {
  int32_t mode;               // OscillatorMode; only the low 3 bits are used
  int32_t ringMod;            // bit 0 set: multiply the buffer instead of adding
  uint32_t phase;             // 2^32 is one cycle
  uint32_t increment;         // phase step per sample
  uint32_t colourThreshold;   // colour / 128 × 2^32, modulo 2^32
  float noiseCutoff;          // noise filter frequency coefficient
  float noiseDamping;         // noise filter damping
  uint32_t noiseState;        // noise generator state
  float level;                // output amplitude 0..1
  float noiseLow;             // noise filter low-pass state
  float noiseBand;            // noise filter band-pass state
  float note;                 // semitones: voice note + voice transpose
  float pitchOffset;          // the oscillator's own tuning in semitones
  Exp2Memo cutoffCurve;       // conversions of updatePitch
  Exp2Memo pitchCurve;
  EdgePlan edgePlan;  // of the AVX2 triangle and pulse forms; cleared by reset

  void reset(SeedSource& seeds);
  // p: mode, ring, coarse, fine, colour, level (0..128). Called after `note` is written.
  void setParams(const float* p, const SynthRates& rates);
  void updatePitch(const SynthRates& rates);
  // Reads and writes buffer[0..n-1] in place.
  void render(float* buffer, int n);
  // render with the 128-bit vector forms only, as on a processor without AVX2 (render picks the
  // 256-bit forms where the processor has them); the samples are the same.
  void renderNarrow(float* buffer, int n);
  // render with the buffer's samples read from `in` instead: the buffer itself, or n samples that
  // do not overlap it (a block of zeros stands for a cleared buffer). Inline (below).
  inline void renderFrom(const float* in, float* buffer, int n);
  // render for the noise mode when its n samples were computed before by renderNoiseJobs:
  // combines them into buffer (added, or multiplied with the ring bit) as render does. noise is
  // buffer itself or does not overlap it.
  void combineNoise(float* buffer, const float* noise, int n) const;
  // combineNoise with the buffer's samples read from `in`, as renderFrom reads them.
  void combineNoiseFrom(const float* in, float* buffer, const float* noise, int n) const;
};

// renderFrom's loops by mode AND 7, then by the ring bit, chosen once at start-up for the
// processor (oscillator.cpp); until then (a call from a static initialiser) the 128-bit forms,
// which give the same samples. Called from the voice's own code, each call site jumps to its
// oscillator's loop by itself, with no shared jump in between.
using OscillatorRenderFrom = void (*)(Oscillator&, const float*, float*, int);
extern const OscillatorRenderFrom (*oscillatorRenderLoops)[2];

inline void Oscillator::renderFrom(const float* in, float* buffer, int n) {
  oscillatorRenderLoops[mode & 7][ringMod & 1](*this, in, buffer, n);
}

// maxBlockLength zeros: the `in` of renderFrom and combineNoiseFrom for a cleared buffer.
extern const float oscillatorZeros[maxBlockLength];

// One noise oscillator (mode AND 7 = 4) for renderNoiseJobs and where its samples go.
struct NoiseJob {
  Oscillator* osc;
  float* out;
};

// The noise samples of several oscillators, eight in the lanes of one vector (a lone one by
// itself), each the operations of the noise mode's render; out receives the samples that render
// would combine into its buffer, and each oscillator's noise state and filter states advance as
// in render.
void renderNoiseJobs(const NoiseJob* jobs, int count, int n);

}  // namespace kalidor
