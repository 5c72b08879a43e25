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
  // One block: a gate change first moves Idle and Release to Attack (gate on) or Attack, Decay
  // and Sustain to Release (gate off), then the stage steps. Stages outside 0..4 act as Idle.
  inline void tick(int32_t gate);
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
  inline void tick();
  // The argument of the sine wave's fastSin at the current phase, and tick for a sine wave
  // (wave & 7 == LfoSine) given sine = fastSin(sineArgument()), which tickVoices computes for
  // many LFOs together.
  float sineArgument() const { return frac23(phase) * twoPi; }
  inline void tickSine(float sine);
  // The output from the wave w, then the phase step.
  inline void advance(float w);
};

inline void Envelope::tick(int32_t g) {
  constexpr uint32_t topBits = 0x43000000u;  // 128.0
  constexpr uint32_t endBits = 0x39000000u;  // envelopeEndLevel
  uint32_t s = static_cast<uint32_t>(stage);
  if (s >= 5) s = EnvIdle;
  // Level comparisons on the float bit patterns as unsigned integers (the levels are non-negative).
  // The gate's two sides apart, each with only the stages it can step.
  if (g == 0) {
    if (s == EnvIdle) {
      level = 0.0f;
    } else {
      // Attack, Decay and Sustain move to Release, which steps.
      if (s != EnvRelease) stage = EnvRelease;
      level *= releaseFactor;
      if (floatBits(level) <= endBits) {
        level = 0.0f;
        stage = EnvIdle;
      }
    }
  } else if (s == EnvSustain) {
    level *= sustainFactor;
    if (floatBits(level) <= endBits) {
      level = 0.0f;
      stage = EnvIdle;
    } else if (floatBits(level) >= topBits) {
      level = envelopeTop;
    }
  } else if (s == EnvDecay) {
    level *= decayFactor;
    if (floatBits(level) <= floatBits(sustainLevel)) {
      level = sustainLevel;
      stage = EnvSustain;
    }
  } else {
    // Idle and Release move to Attack, which steps.
    if (s != EnvAttack) stage = EnvAttack;
    level += attackStep;
    if (floatBits(level) >= topBits) {
      level = envelopeTop;
      stage = EnvDecay;
    }
  }
  output = level * gain;
}

inline void Lfo::tick() {
  // The wave w in [0, 1] from the phase; waves 5..7 give 0, so the output is the polarity's offset.
  float w;
  switch (wave & 7) {
    case LfoSaw:
      w = frac23(phase);
      break;
    case LfoTriangle: {
      uint32_t y = phase << 1;
      if (phase >= 0x80000000u) y = ~y;
      w = frac23(y);
      break;
    }
    case LfoSquare:
      w = phase < 0x80000000u ? 0.0f : frac23(0xFFFFFFFFu);
      break;
    case LfoSine:
      w = fastSin(sineArgument()) * 0.5f + 0.5f;
      break;
    case LfoSampleAndHold:
      if (phase < previousPhase) randomState = nextRandom(randomState);
      previousPhase = phase;
      w = frac23(randomState);
      break;
    default:
      w = 0.0f;
      break;
  }
  advance(w);
}

inline void Lfo::tickSine(float sine) { advance(sine * 0.5f + 0.5f); }

inline void Lfo::advance(float w) {
  output = w * scale + offset;
  const uint32_t next = phase + rate;
  if (next < phase) {
    phase = oneShot != 0 ? 0xFFFFFFFFu : next;
  } else {
    phase = next;
  }
}

}  // namespace kalidor
