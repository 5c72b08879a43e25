#include "synth/filter.h"

namespace kalidor {

// Placeholder until the filters and distortion land: the signal passes unchanged.
void StateVariableFilter::reset() { low = band = 0; stride = 1; }
void StateVariableFilter::setParams(const float*, const SynthRates&) {}
void StateVariableFilter::process(const float* input, float* output, int n) {
  if (input != output)
    for (int i = 0; i < n; ++i) output[i * stride] = input[i * stride];
}

void Distortion::reset() {
  holdPhase = 0;
  heldLeft = heldRight = 0;
  filterA.reset();
  filterB.reset();
}
void Distortion::setParams(const float*, const SynthRates&) {}
void Distortion::processMono(float*, int) {}
void Distortion::processStereo(float*, int) {}

}  // namespace kalidor
