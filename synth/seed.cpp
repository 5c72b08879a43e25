#include "synth/seed.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace kalidor {

uint32_t SeedSource::next() {
  if (kind == CycleCounter) {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<uint32_t>(__rdtsc());
#else
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }
  // A Weyl sequence: distinct, well spread seeds, the same for every run.
  uint32_t value = state;
  state += 0x9E3779B9u;
  return value;
}

}  // namespace kalidor
