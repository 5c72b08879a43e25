#include "synth/oscillator.h"

namespace kalidor {

// Placeholder until the oscillator modes land: the oscillator keeps its seeds and adds nothing.
void Oscillator::reset(SeedSource& seeds) {
  phase = 0;
  noiseLow = noiseBand = 0;
  noiseState = seeds.next();
}
void Oscillator::setParams(const float*, const SynthRates& rates) { updatePitch(rates); }
void Oscillator::updatePitch(const SynthRates&) {}
void Oscillator::render(float*, int) {}

}  // namespace kalidor
