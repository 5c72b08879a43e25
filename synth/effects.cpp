#include "synth/effects.h"

namespace kalidor {

// Placeholder until the channel effects land: every unit passes the signal unchanged.
void BassBoost::set(float, const SynthRates&) {}
void BassBoost::process(float*, int) {}

void ModDelay::attach(float* left, float* right, int32_t lineMask) {
  lineLeft = left;
  lineRight = right;
  mask = lineMask;
}
void ModDelay::clear() {
  writeIndex = 0;
  phase = 0;
  for (int32_t i = 0; i <= mask; ++i) lineLeft[i] = lineRight[i] = 0;
}
void ModDelay::set(const float*, const SynthRates&) {}
void ModDelay::processInsert(float*, int) {}
void ModDelay::processSend(const float*, float*, int) {}

void Compressor::init() { mode = 4; }
void Compressor::set(const float*) {}
void Compressor::process(float*, int, float*) {}

}  // namespace kalidor
