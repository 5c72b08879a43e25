// The five-stage envelope and the LFO, both stepped once per block.
#include "synth/envelope.h"

namespace kalidor {

namespace {
constexpr float oneOver128 = 0.0078125f;
constexpr float slopeScale = 0.0019375f;  // bits 0x3AFDF3B6
}  // namespace

void Envelope::reset() { stage = EnvIdle; }

void Envelope::setParams(const float* p) {
  // The step is 2^(7 - 12p/128): 0 gives 128, the full range in one block; 128 gives 1/32, or 4096
  // blocks.
  attackStep = attackCurve(7.0f - 0.09375f * p[0]);
  decayFactor = 1.0f - decayCurve.curve11(1.0f - p[1] * oneOver128);
  sustainLevel = p[2];
  // 64 gives 2^0 = 1, a held level; lower values decay, higher ones grow until tick clamps at 128.
  sustainFactor = slopeCurve((p[3] - 64.0f) * slopeScale);
  releaseFactor = 1.0f - releaseCurve.curve11(1.0f - p[4] * oneOver128);
  gain = p[5] * oneOver128;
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
  // At 128 the 2^31 doubles and wraps to 0, a whole cycle.
  startPhase = static_cast<uint32_t>(nearestInt64(p[4] * oneOver128 * 2147483648.0f)) * 2u;
  const int32_t polarity = nearestInt(p[5]);
  const float amount = p[6];
  scale = polarity == LfoNegative ? -amount : amount;
  // Centres the 0..1 wave on zero: amount 128 spans -64..64.
  offset = polarity == LfoBipolar ? -amount * 0.5f : 0.0f;
}

void Lfo::trigger() {
  if (keySync != 0) {
    phase = startPhase;
    // Makes the next sample-and-hold tick see a wrap and draw a new value; startPhase is even, so
    // it stays below this.
    previousPhase = 0xFFFFFFFFu;
  }
}

}  // namespace kalidor
