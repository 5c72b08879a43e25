#include "synth/voice.h"

namespace kalidor {

// Placeholder until the voice render lands: the voice makes no sound.
void Voice::reset(SeedSource& seeds) {
  for (auto& o : osc) o.reset(seeds);
  for (auto& e : env) e.reset();
  for (auto& f : filter) f.reset();
  for (auto& l : lfo) l.reset(seeds);
  distortion.reset();
}
void Voice::setParams(const float* p, const SynthRates& rates) {
  transpose = p[1] - 64.0f;
  for (auto& o : osc) o.note = transpose + static_cast<float>(note);
  phaseReset = roundToInt(p[58]);
}
void Voice::updateBlock() {
  env[0].tick(gate);
  env[1].tick(gate);
  lfo[0].tick();
  lfo[1].tick();
}
void Voice::render(float*, float*, float*, int) {}
void Voice::release() { gate = 0; }

}  // namespace kalidor
