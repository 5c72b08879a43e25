#include "synth/envelope.h"

namespace kalidor {

// Placeholder until the envelopes land: a note ends at its first block.
void Envelope::reset() { stage = EnvIdle; }
void Envelope::setParams(const float*) {}
void Envelope::tick(int32_t) { stage = EnvIdle; output = 0; }

void Lfo::reset(SeedSource& seeds) {
  phase = 0;
  previousPhase = 0;
  randomState = seeds.next();
}
void Lfo::setParams(const float*) {}
void Lfo::trigger() {}
void Lfo::tick() {}

}  // namespace kalidor
