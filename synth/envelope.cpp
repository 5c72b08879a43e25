// The five-stage envelope and the LFO, both stepped once per block.
#include "synth/envelope.h"

namespace kalidor {

namespace {

constexpr float oneOver128 = 0.0078125f;
constexpr uint32_t topBits = 0x43000000u;  // 128.0
constexpr uint32_t endBits = 0x39000000u;  // endLevel = 2^-13
constexpr float slopeScale = 0.0019375f;    // bits 0x3AFDF3B6

// Level comparisons on the float bit patterns as unsigned integers (the levels are non-negative).
inline uint32_t bitsOf(float f) { return floatBits(f); }

using Step = void (*)(Envelope&, int32_t);
void stepIdle(Envelope& e, int32_t gate);
void stepAttack(Envelope& e, int32_t gate);
void stepDecay(Envelope& e, int32_t gate);
void stepSustain(Envelope& e, int32_t gate);
void stepRelease(Envelope& e, int32_t gate);

void stepIdle(Envelope& e, int32_t gate) {
  if (gate != 0) {
    e.stage = EnvAttack;
    stepAttack(e, gate);
    return;
  }
  e.level = 0.0f;
}

void stepAttack(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    stepRelease(e, gate);
    return;
  }
  e.level += e.attackStep;
  if (bitsOf(e.level) >= topBits) {
    e.level = envelopeTop;
    e.stage = EnvDecay;
  }
}

void stepDecay(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    stepRelease(e, gate);
    return;
  }
  e.level *= e.decayFactor;
  if (bitsOf(e.level) <= bitsOf(e.sustainLevel)) {
    e.level = e.sustainLevel;
    e.stage = EnvSustain;
  }
}

void stepSustain(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    stepRelease(e, gate);
    return;
  }
  e.level *= e.sustainFactor;
  if (bitsOf(e.level) <= endBits) {
    e.level = 0.0f;
    e.stage = EnvIdle;
  } else if (bitsOf(e.level) >= topBits) {
    e.level = envelopeTop;
  }
}

void stepRelease(Envelope& e, int32_t gate) {
  if (gate != 0) {
    e.stage = EnvAttack;
    stepAttack(e, gate);
    return;
  }
  e.level *= e.releaseFactor;
  if (bitsOf(e.level) <= endBits) {
    e.level = 0.0f;
    e.stage = EnvIdle;
  }
}

constexpr Step stageSteps[5] = {stepIdle, stepAttack, stepDecay, stepSustain, stepRelease};

// LFO waves, each giving w in [0, 1] from the phase.
using Wave = float (*)(Lfo&);

float waveSaw(Lfo& l) { return frac23(l.phase); }

float waveTriangle(Lfo& l) {
  uint32_t y = l.phase << 1;
  if (l.phase >= 0x80000000u) y = ~y;
  return frac23(y);
}

float waveSquare(Lfo& l) { return l.phase < 0x80000000u ? 0.0f : frac23(0xFFFFFFFFu); }

float waveSine(Lfo& l) { return fastSin(frac23(l.phase) * twoPi) * 0.5f + 0.5f; }

float waveSampleAndHold(Lfo& l) {
  if (l.phase < l.previousPhase) l.randomState = nextRandom(l.randomState);
  l.previousPhase = l.phase;
  return frac23(l.randomState);
}

// Waves 5..7: the wave value is 0, so the output is the polarity's offset.
float waveNone(Lfo&) { return 0.0f; }

constexpr Wave lfoWaves[8] = {waveSaw, waveTriangle, waveSquare, waveSine, waveSampleAndHold,
                              waveNone, waveNone, waveNone};

}  // namespace

void Envelope::reset() { stage = EnvIdle; }

void Envelope::setParams(const float* p) {
  attackStep = attackCurve(7.0f - 0.09375f * p[0]);
  decayFactor = 1.0f - decayCurve.curve11(1.0f - p[1] * oneOver128);
  sustainLevel = p[2];
  sustainFactor = slopeCurve((p[3] - 64.0f) * slopeScale);
  releaseFactor = 1.0f - releaseCurve.curve11(1.0f - p[4] * oneOver128);
  gain = p[5] * oneOver128;
}

void Envelope::tick(int32_t gate) {
  // Stages outside 0..4 are never written by the engine; they act as Idle.
  const uint32_t s = static_cast<uint32_t>(stage);
  stageSteps[s < 5 ? s : 0](*this, gate);
  output = level * gain;
}

void Lfo::reset(SeedSource& seeds) {
  phase = 0;
  previousPhase = 0;
  randomState = seeds.next();
}

void Lfo::setParams(const float* p) {
  wave = nearestInt(p[0]);
  keySync = nearestInt(p[1]);
  oneShot = nearestInt(p[2]);
  rate = static_cast<uint32_t>(nearestInt64(rateCurve.curve10(p[3] * oneOver128) * 2147483648.0f * 0.5f));
  startPhase = static_cast<uint32_t>(nearestInt64(p[4] * oneOver128 * 2147483648.0f)) * 2u;
  const int32_t polarity = nearestInt(p[5]);
  const float amount = p[6];
  scale = polarity == LfoNegative ? -amount : amount;
  offset = polarity == LfoBipolar ? -amount * 0.5f : 0.0f;
}

void Lfo::trigger() {
  if (keySync != 0) {
    phase = startPhase;
    previousPhase = 0xFFFFFFFFu;
  }
}

void Lfo::tick() {
  const float w = lfoWaves[wave & 7](*this);
  output = w * scale + offset;
  const uint32_t next = phase + rate;
  if (next < phase) {
    phase = oneShot != 0 ? 0xFFFFFFFFu : next;
  } else {
    phase = next;
  }
}

}  // namespace kalidor
