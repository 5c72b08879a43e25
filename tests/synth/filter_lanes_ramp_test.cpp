// The voice steps that follow the filter lanes: rampAmplitudes against the running sum of each
// voice, for every voice count a call takes in one or two passes, block lengths around the
// four-sample steps, and amplitudes and steps with NaN, infinities, subnormals and signed zeros;
// Voice::pan against its sample-by-sample form for lengths around its eight- and four-sample steps,
// and panVoices against the sums of its voices in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/voice.h"
#include "tests/support/bits.h"
#include "tests/support/pan_reference.h"

namespace kalidor {
namespace {

using test::sameFloat;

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

// channel[2i] += (w[i] × g[i]) × panLeft and channel[2i + 1] += (w[i] × g[i]) × panRight, added to
// what the channel buffer holds (fresh: to zeros, whatever it holds; without gains: w[i] itself);
// nothing after 2n is touched.
TEST(FilterLanesPan, PanAddsEachSampleIntoBothSides) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1.0e-40f,
                           -0.0f, 0.0f, -2.5e-39f};
  uint32_t seed = 4242;
  auto next = [&] { return frac23(seed = nextRandom(seed)); };
  for (int n : {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 127, 128, 280}) {
    for (bool edges : {false, true}) {
      for (bool fresh : {false, true}) {
        for (bool withGains : {true, false}) {
          SCOPED_TRACE(testing::Message() << n << " samples" << (edges ? ", edge values" : "")
                                          << (fresh ? ", fresh" : "") << (withGains ? "" : ", no gains"));
          Voice voice{};
          voice.panLeft = edges ? 1.0e-20f : next();
          voice.panRight = edges ? -0.0f : next();
          std::vector<float> w(n), g(n), channel(2 * n + 8), want;
          for (int i = 0; i < n; ++i) {
            w[i] = 2.0f * next() - 1.0f;
            g[i] = next();
            if (edges && i % 3 == 0) w[i] = special[(i / 3) % 6];
            if (edges && i % 5 == 1) g[i] = special[(i / 5) % 6];
          }
          for (float& c : channel) c = next() - 0.5f;
          if (edges) channel[0] = -0.0f;
          if (fresh) channel[1] = special[0];  // not read
          want = channel;
          for (int i = 0; i < n; ++i) {
            const float s = withGains ? w[i] * g[i] : w[i];
            want[2 * i] = (fresh ? 0.0f : want[2 * i]) + s * voice.panLeft;
            want[2 * i + 1] = (fresh ? 0.0f : want[2 * i + 1]) + s * voice.panRight;
          }
          voice.pan(channel.data(), w.data(), withGains ? g.data() : nullptr, n, fresh);
          for (size_t i = 0; i < channel.size(); ++i)
            EXPECT_TRUE(sameFloat(channel[i], want[i])) << i << ": " << channel[i] << " vs " << want[i];
        }
      }
    }
  }
}

// panVoices against the sums written out: channel[2i] = ((0 + t0) + t1) + ... with tk the k-th
// voice's (w[i] × g[i]) × left (w[i] alone for a voice without gains), the right side likewise;
// for every voice count up to eight, gains on some voices and not on others, lengths around the
// sixteen-, eight- and four-sample steps; what the buffer held is not read, nothing after 2n is
// touched.
TEST(FilterLanesPan, PanVoicesAddsTheVoicesInTheirOrder) {
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1.0e-40f, -0.0f, 0.0f, -2.5e-39f, 3.0e38f};
  uint32_t seed = 777;
  auto next = [&] { return frac23(seed = nextRandom(seed)); };
  for (int count = 1; count <= 8; ++count) {
    for (int n : {1, 3, 4, 7, 8, 12, 15, 16, 17, 23, 24, 31, 32, 33, 127, 128, 280}) {
      for (bool edges : {false, true}) {
        SCOPED_TRACE(testing::Message() << count << " voices, " << n << " samples" << (edges ? ", edge values" : ""));
        std::vector<std::vector<float>> w(count, std::vector<float>(n)), g(count, std::vector<float>(n));
        std::vector<PanSource> sources(count);
        for (int k = 0; k < count; ++k) {
          for (int i = 0; i < n; ++i) {
            w[k][i] = 2.0f * next() - 1.0f;
            g[k][i] = next();
            // Large terms of both signs, so that the order of the additions shows in the sums.
            if (k % 2 == 1 && i % 4 == 2) w[k][i] = (k % 4 == 1 ? 1.0e8f : -1.0e8f);
            if (edges && (i + k) % 3 == 0) w[k][i] = special[(i / 3 + k) % 8];
            if (edges && (i + k) % 5 == 1) g[k][i] = special[(i / 5 + k) % 8];
          }
          const bool withGains = ((seed >> 9) & 1) != 0 || k == 2;
          sources[k] = {w[k].data(), withGains && k != 1 ? g[k].data() : nullptr, next() * (k % 3 == 0 ? -1.0f : 1.0f),
                        edges && k == 0 ? -0.0f : next()};
        }
        std::vector<float> channel(2 * n + 8), want;
        for (float& c : channel) c = special[0];  // not read
        for (int i = 2 * n; i < 2 * n + 8; ++i) channel[i] = static_cast<float>(i);
        want = channel;
        test::referencePan(want.data(), sources.data(), count, n);
        panVoices(channel.data(), sources.data(), count, n);
        for (size_t i = 0; i < channel.size(); ++i)
          EXPECT_TRUE(sameFloat(channel[i], want[i])) << i << ": " << channel[i] << " vs " << want[i];
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
