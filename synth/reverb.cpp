#include "synth/reverb.h"

#include <cstring>

namespace kalidor {

// Placeholder until the reverb lands: it adds nothing.
void Reverb::clear() { std::memset(this, 0, sizeof *this); }
void Reverb::clearState() {}
void Reverb::set(const float*, const SynthRates&) {}
void Reverb::process(const float*, float*, int) {}

}  // namespace kalidor
