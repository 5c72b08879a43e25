// Where the noise and sample-and-hold generators get their seeds: the processor's cycle counter
// for the jukebox, a fixed sequence for tools and tests so that renders repeat bit for bit.
#pragma once
#include <cstdint>

namespace kalidor {

struct SeedSource {
  enum Kind : int32_t { Fixed = 0, CycleCounter = 1 };
  int32_t kind = Fixed;
  uint32_t state = 0x2545F491u;  // next value of the fixed sequence

  static SeedSource fixed(uint32_t start = 0x2545F491u) { return SeedSource{Fixed, start}; }
  static SeedSource cycleCounter() { return SeedSource{CycleCounter, 0}; }

  // The next seed: the low 32 bits of the cycle counter, or the next value of the fixed sequence.
  uint32_t next();
};

}  // namespace kalidor
