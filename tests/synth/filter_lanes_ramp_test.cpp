// The amplitude ramps that follow the filter lanes: rampAmplitudes against the running sum of
// each voice, for every voice count a call takes in one or two passes, block lengths around the
// four-sample steps, and amplitudes and steps with NaN, infinities, subnormals and signed zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/voice.h"

namespace kalidor {
namespace {

bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

void runRampCase(int count, int n, bool edges, uint32_t seed) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1.0e-40f, -1.0e-45f, -0.0f, 0.0f, 3.0e38f};
  constexpr int guard = 8;
  std::vector<Voice> voices(count);
  std::vector<Voice*> pointers;
  std::vector<std::vector<float>> rows(count);
  std::vector<float*> gains;
  std::vector<float> start(count), step(count);
  for (int v = 0; v < count; ++v) {
    seed = nextRandom(seed);
    start[v] = frac23(seed);
    seed = nextRandom(seed);
    step[v] = (frac23(seed) - 0.5f) * 0.01f;
    if (edges) {
      seed = nextRandom(seed);
      if ((seed >> 20) % 3 == 0) start[v] = special[(seed >> 8) % 8];
      seed = nextRandom(seed);
      if ((seed >> 20) % 3 == 0) step[v] = special[(seed >> 8) % 8];
    }
    voices[v].amplitude = start[v];
    voices[v].amplitudeStep = step[v];
    pointers.push_back(&voices[v]);
    rows[v].assign(n + guard, -5.0f);
    gains.push_back(rows[v].data());
  }
  rampAmplitudes(pointers.data(), gains.data(), count, n);
  for (int v = 0; v < count; ++v) {
    float amp = start[v];
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
      if (!sameFloat(rows[v][i], amp) && wrong++ < 3) ADD_FAILURE() << "voice " << v << " sample " << i << ": " << rows[v][i] << " vs " << amp;
      amp += step[v];
    }
    for (int i = n; i < n + guard; ++i) EXPECT_EQ(rows[v][i], -5.0f) << "voice " << v << " guard " << i;
    EXPECT_TRUE(sameFloat(voices[v].amplitude, amp)) << "voice " << v << ": " << voices[v].amplitude << " vs " << amp;
    EXPECT_TRUE(sameFloat(voices[v].amplitudeStep, step[v])) << "voice " << v;
  }
}

TEST(FilterLanesRamp, RampsAreTheRunningSums) {
  uint32_t seed = 77;
  for (int count = 0; count <= 40; ++count) {
    for (int n : {1, 3, 4, 5, 127, 128, 280}) {
      SCOPED_TRACE(testing::Message() << count << " voices, " << n << " samples");
      runRampCase(count, n, false, seed++);
    }
  }
}

TEST(FilterLanesRamp, EdgeAmplitudesAndSteps) {
  uint32_t seed = 991;
  for (int count : {1, 4, 13, 32, 37}) {
    for (int n : {2, 9, 128}) {
      SCOPED_TRACE(testing::Message() << count << " voices, " << n << " samples");
      runRampCase(count, n, true, seed++);
    }
  }
}

}  // namespace
}  // namespace kalidor
