// The master reverb: coefficients, the exact onsets set by the line lengths and the alternating
// input signs, the decay, the low cut, and the clearing of a tail that reaches the subnormal range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/reverb.h"

namespace kalidor {
namespace {

struct Unit {
  std::unique_ptr<Reverb> r = std::make_unique<Reverb>();
  explicit Unit(std::vector<float> g, SynthRates rates = {}) {
    r->clear();
    r->set(g.data(), rates);
  }
  // Runs the send signal through in blocks of 128 and returns the stereo output.
  std::vector<float> run(const std::vector<float>& send) {
    std::vector<float> out(2 * send.size(), 0.0f);
    for (size_t i = 0; i < send.size(); i += 128)
      r->process(send.data() + i, out.data() + 2 * i, int(std::min<size_t>(128, send.size() - i)));
    return out;
  }
};

const std::vector<float> builtin = {42, 112, 32, 63};

// A sine burst longer than the longest comb line, so that every line holds signal when it ends.
// (After a shorter burst the comb states fall geometrically towards the still empty lines and
// reach the subnormal range within some 40 samples, which clears the reverb.)
std::vector<float> burst(int frames, int length = 2000) {
  std::vector<float> send(frames, 0.0f);
  for (int i = 0; i < length && i < frames; ++i) send[i] = std::sin(0.01f * float(i + 1));
  return send;
}

// A burst of white noise of the same length.
std::vector<float> noiseBurst(int frames, int length = 2000) {
  std::vector<float> send(frames, 0.0f);
  uint32_t state = 1;
  for (int i = 0; i < length && i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    send[i] = float(int32_t(state)) / 2147483648.0f;
  }
  return send;
}

TEST(Reverb, Coefficients) {
  struct Case {
    float g0;
    float x;
  } cases[] = {{0, 4096}, {63, 1}, {127, 0.25f}, {42, (64.0f / 43) * (64.0f / 43)}, {15, 16}};
  const double t[6] = {0.9663845897, 0.9581863880, 0.9537839293, 0.9509331584, 0.9942600727, 0.9980447292};
  for (const Case& c : cases) {
    Unit u({c.g0, 112, 32, 63});
    for (int i = 0; i < 6; ++i) {
      double expected = std::pow(t[i], double(c.x));
      EXPECT_NEAR(u.r->gains[i], expected, 1e-6 + 1e-6 * expected) << c.g0 << " " << i;
    }
  }
  Unit u(builtin);
  EXPECT_NEAR(u.r->gains[0], 0.927, 0.001);
  EXPECT_NEAR(u.r->gains[3], 0.894, 0.001);
  EXPECT_EQ(u.r->damping, 0.875f);
  EXPECT_EQ(u.r->lowCut, 0.00390625f);
  EXPECT_EQ(u.r->inputGain, 0.4921875f);
  // Time, damping and low cut scale with 44100 / rate; the input gain does not.
  SynthRates half;
  half.setSampleRate(88200);
  Unit h(builtin, half);
  EXPECT_NEAR(h.r->gains[0], std::pow(t[0], (64.0 / 43) * (64.0 / 43) * 0.5), 1e-6);
  EXPECT_EQ(h.r->damping, 0.4375f);
  EXPECT_EQ(h.r->lowCut, 0.001953125f);
  EXPECT_EQ(h.r->inputGain, 0.4921875f);
}

TEST(Reverb, TimeZeroZeroesTheCombGainsAndOutputsNothing) {
  Unit u({0, 112, 32, 127});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u.r->gains[i], 0.0f);
  std::vector<float> send(8000);
  for (size_t i = 0; i < send.size(); ++i) send[i] = std::sin(0.03f * float(i));
  auto out = u.run(send);
  for (float v : out) ASSERT_EQ(v, 0.0f);  // the four one-pole combs cancel in pairs
}

TEST(Reverb, NoInputGainNoOutput) {
  Unit u({42, 112, 32, 0});
  std::vector<float> send(4000, 0.5f);
  auto out = u.run(send);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(Reverb, FirstOutputWhenTheShortestCombComesRound) {
  // Until a comb's line comes round, each comb is a one-pole low pass of +in or -in and the four
  // cancel exactly; the first output of each side is at the length of its shortest comb.
  struct Case {
    std::vector<float> g;
    int left, right;
  } cases[] = {{builtin, 1309, 1327}, {{100, 40, 0, 127}, 1309, 1327}, {{63, 128, 64, 64}, 1309, 1327}};
  for (const Case& c : cases) {
    Unit u(c.g);
    auto send = burst(3000, 3000);
    auto out = u.run(send);
    auto first = [&](int side) {
      for (size_t i = 0; i < send.size(); ++i)
        if (out[2 * i + side] != 0.0f) return int(i);
      return -1;
    };
    EXPECT_EQ(first(0), c.left);
    EXPECT_EQ(first(1), c.right);
  }
}

double energy(const std::vector<float>& out, int from, int to) {
  double e = 0;
  for (int i = from; i < to; ++i) e += double(out[2 * i]) * out[2 * i] + double(out[2 * i + 1]) * out[2 * i + 1];
  return e;
}

TEST(Reverb, TailDecaysAtTheSetTime) {
  // A 60 dB decay takes about 6.0 / X seconds: 2.7 s for the built-in time. Measured as the
  // slope of the level in tenth-second windows from 0.5 s to 4 s after a noise burst.
  struct Case {
    float g0;
  } cases[] = {{42}, {63}, {20}, {100}};
  for (const Case& c : cases) {
    Unit u({c.g0, 128, 0, 63});  // damping coefficient 1 and no low cut: the plain comb decay
    const int frames = 44100 * 4;
    auto out = u.run(noiseBurst(frames));
    const int w = 4410;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, previous = 1e300;
    int n = 0;
    for (int t = 22050; t + w <= frames; t += w) {
      double db = 10 * std::log10(energy(out, t, t + w));
      EXPECT_LT(db, previous) << c.g0 << " " << t;
      previous = db;
      double x = t / 44100.0;
      sx += x;
      sy += db;
      sxx += x * x;
      sxy += x * db;
      ++n;
    }
    double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    double x = (64.0 / (c.g0 + 1)) * (64.0 / (c.g0 + 1));
    double expected = -60.0 / (6.0 / x);
    EXPECT_NEAR(slope, expected, 0.15 * std::fabs(expected)) << c.g0;
  }
}

TEST(Reverb, SidesDiffer) {
  Unit u(builtin);
  auto send = burst(20000);
  auto out = u.run(send);
  double diff = 0;
  for (size_t i = 0; i < send.size(); ++i) diff += std::fabs(out[2 * i] - out[2 * i + 1]);
  EXPECT_GT(diff, 1.0);
}

TEST(Reverb, LowCutRemovesASteadyInput) {
  // The combs pass part of a steady input; the low cut takes it out of the output.
  struct Case {
    float lowCut;
    double ratio;  // largest mean output relative to the one without low cut
  } cases[] = {{32, 0.02}, {64, 0.001}, {127, 0.001}};
  auto meanOutput = [](float lowCut) {
    Unit u({20, 64, lowCut, 64});
    std::vector<float> send(44100 * 2, 0.1f);
    auto out = u.run(send);
    double mean = 0;
    for (int i = 44100; i < 44100 * 2; ++i) mean += out[2 * i] + out[2 * i + 1];
    return mean / 88200;
  };
  double open = meanOutput(0);
  EXPECT_GT(std::fabs(open), 0.001);
  for (const Case& c : cases) EXPECT_LT(std::fabs(meanOutput(c.lowCut)), c.ratio * std::fabs(open)) << c.lowCut;
}

TEST(Reverb, AddsToTheMaster) {
  Unit a(builtin), b(builtin);
  auto send = burst(5000);
  std::vector<float> silent(10000, 0.0f), offset(10000, 0.125f);
  for (int i = 0; i < 5000; i += 128) {
    a.r->process(send.data() + i, silent.data() + 2 * i, std::min(128, 5000 - i));
    b.r->process(send.data() + i, offset.data() + 2 * i, std::min(128, 5000 - i));
  }
  double level = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(offset[i], silent[i] + 0.125f);
    level += std::fabs(silent[i]);
  }
  EXPECT_GT(level, 10.0);
}

bool stateIsEmpty(const Reverb& r) {
  for (int p : r.positions)
    if (p != 0) return false;
  for (float s : r.combStates)
    if (s != 0) return false;
  for (float s : r.lowCutStates)
    if (s != 0) return false;
  for (float v : r.lines)
    if (v != 0) return false;
  return true;
}

TEST(Reverb, ABlockThatReachesTheSubnormalRangeClearsTheState) {
  // A steady send of the given size for one block: in = size × 0.4921875, the first comb state
  // 0.875 × in, and the states approach ±in (the four cancel, the allpasses and the low cut see 0).
  // Only written values count: from 2^-124 on the states stay normal although some products on
  // the way are subnormal. A single sample into the empty reverb decays geometrically in the combs
  // and reaches the subnormal range some 42 samples later.
  struct Case {
    float send;
    int impulseAt;  // -1: steady over the block; else a single sample there
    bool cleared;
  } cases[] = {
      {0x1p-125f, -1, true}, {0x1p-126f, -1, true}, {0x1p-124f, -1, false}, {0x1p-120f, -1, false},
      {1e-30f, -1, false},
      {0.5f, -1, false},     {0.0f, -1, false},     {0.5f, 3, true},        {0.5f, 120, false},
  };
  for (const Case& c : cases) {
    Unit u(builtin);
    std::vector<float> send(128, c.impulseAt < 0 ? c.send : 0.0f), out(256, 0.0f);
    if (c.impulseAt >= 0) send[c.impulseAt] = c.send;
    u.r->process(send.data(), out.data(), 128);
    if (c.cleared) {
      EXPECT_TRUE(stateIsEmpty(*u.r)) << c.send << " " << c.impulseAt;
    } else {
      EXPECT_EQ(u.r->positions[0], 128) << c.send << " " << c.impulseAt;
      EXPECT_EQ(u.r->positions[5], 128 - 74) << c.send << " " << c.impulseAt;
    }
    // Coefficients survive the clearing.
    EXPECT_EQ(u.r->damping, 0.875f);
    EXPECT_EQ(u.r->inputGain, 0.4921875f);
    EXPECT_GT(u.r->gains[0], 0.9f);
  }
}

TEST(Reverb, TailClearsItselfAndStaysSilent) {
  Unit u(builtin);
  auto start = burst(2048);
  std::vector<float> send(128, 0.0f), out(256);
  for (int i = 0; i < 2048; i += 128) u.r->process(start.data() + i, out.data(), 128);
  int blocks = 0;
  bool cleared = false;
  float lastLevel = 0;
  float level = 0;
  for (; blocks < 44100 * 120 / 128; ++blocks) {
    std::fill(out.begin(), out.end(), 0.0f);
    u.r->process(send.data(), out.data(), 128);
    if (stateIsEmpty(*u.r)) {
      cleared = true;
      break;
    }
    for (float v : out) level = std::max(level, std::fabs(v));
    if (blocks % 1000 == 999) {  // about 3 s
      if (blocks > 1000) {
        EXPECT_LT(level, lastLevel * 0.1f) << blocks;
      }
      lastLevel = level;
      level = 0;
    }
  }
  ASSERT_TRUE(cleared);
  // Well after the audible tail: the low frequencies fall 60 dB in 2.7 s, 760 dB to 2^-126.
  EXPECT_GT(blocks * 128, 44100 * 5);
  // Silence in, silence out from an empty state.
  for (int b = 0; b < 100; ++b) {
    std::fill(out.begin(), out.end(), 0.0f);
    u.r->process(send.data(), out.data(), 128);
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

TEST(Reverb, ClearStateKeepsCoefficientsAndClearZeroesAll) {
  Unit u(builtin);
  std::vector<float> send(512, 0.3f), out(1024);
  u.r->process(send.data(), out.data(), 256);
  const Reverb before = *u.r;
  u.r->clearState();
  EXPECT_TRUE(stateIsEmpty(*u.r));
  EXPECT_EQ(std::memcmp(u.r->gains, before.gains, sizeof before.gains), 0);
  EXPECT_EQ(u.r->lowCut, before.lowCut);
  u.r->clear();
  EXPECT_EQ(u.r->gains[0], 0.0f);
  EXPECT_EQ(u.r->inputGain, 0.0f);
  EXPECT_EQ(u.r->damping, 0.0f);
}

}  // namespace
}  // namespace kalidor
