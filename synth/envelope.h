// A voice's control-rate modulators: the five-stage envelope and the LFO, both stepped once per block.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"
#include "synth/seed.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kalidor {

// roundToInt and roundToInt64 without the library call. On x86-64 the library's lrintf and
// llrintf are the single instruction cvtss2si with a 64-bit result (rounding by the MXCSR mode,
// nearest-even in the engine; 0x8000000000000000 for NaN and out-of-range values); this is the
// same instruction inline, so every input gives the same result. Elsewhere: the library call.
#if defined(__SSE2__) && defined(__x86_64__)
inline int64_t nearestInt64(float x) { return _mm_cvtss_si64(_mm_set_ss(x)); }
inline int32_t nearestInt(float x) { return static_cast<int32_t>(_mm_cvtss_si64(_mm_set_ss(x))); }
#else
inline int64_t nearestInt64(float x) { return roundToInt64(x); }
inline int32_t nearestInt(float x) { return roundToInt(x); }
#endif

enum EnvelopeStage : int32_t { EnvIdle = 0, EnvAttack = 1, EnvDecay = 2, EnvSustain = 3, EnvRelease = 4 };

constexpr float envelopeTop = 128.0f;
constexpr float envelopeEndLevel = 0.0001220703125f;  // 2^-13

struct Envelope {
  float output;         // level × gain after the last tick, 0..128
  int32_t stage;        // EnvelopeStage
  float level;          // 0..128
  float attackStep;     // added per block in Attack
  float decayFactor;    // multiplier per block in Decay
  float sustainLevel;   // level at which Decay ends
  float sustainFactor;  // multiplier per block in Sustain
  float releaseFactor;  // multiplier per block in Release
  float gain;           // output scale 0..1
  Exp2Memo attackCurve, decayCurve, slopeCurve, releaseCurve;  // conversions of setParams

  void reset();
  // p: attack, decay, sustain, sustain slope, release, level (0..128).
  void setParams(const float* p);
  void tick(int32_t gate);
};

enum LfoWave : int32_t { LfoSaw = 0, LfoTriangle = 1, LfoSquare = 2, LfoSine = 3, LfoSampleAndHold = 4 };
enum LfoPolarity : int32_t { LfoPositive = 0, LfoNegative = 1, LfoBipolar = 2 };

struct Lfo {
  float output;            // wave × scale + offset after the last tick
  int32_t wave;            // LfoWave; only the low 3 bits are used
  int32_t keySync;         // non-zero: a note-on restarts the phase
  int32_t oneShot;         // non-zero: the phase stops at the end of the cycle
  uint32_t rate;           // phase step per block; 2^32 is one cycle
  uint32_t phase;
  uint32_t startPhase;     // phase set by a key trigger
  float scale;
  float offset;
  uint32_t randomState;    // sample-and-hold generator state
  uint32_t previousPhase;  // phase seen by the previous sample-and-hold tick
  Exp2Memo rateCurve;      // conversion of setParams

  void reset(SeedSource& seeds);
  // p: wave, key sync, one-shot, rate, start phase, polarity, amount (0..128).
  void setParams(const float* p);
  void trigger();
  void tick();
};

}  // namespace kalidor
