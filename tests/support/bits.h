// Bit-level comparison of floats and a small seeded sequence, for tests that hold a vector form of
// a unit against its sample-by-sample form.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "synth/engine_math.h"

namespace kalidor::test {

// NaN where the other side gives NaN (the payload may differ), otherwise the same bits.
inline bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The engine's noise sequence from a fixed state: values in [0, 1) and whole numbers below n.
struct Random {
  uint32_t state;
  uint32_t next() { return state = nextRandom(state); }
  float unit() { return frac23(next()); }
  int below(int n) { return static_cast<int>((next() >> 8) % static_cast<uint32_t>(n)); }
};

}  // namespace kalidor::test
