// The state-variable filter: coefficients, the two passes, the five outputs, bypass
// and stride.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/filter.h"

namespace kalidor {
namespace {

const SynthRates rates44{};

StateVariableFilter make(float mode, float cutoff, float resonance, const SynthRates& rates = rates44) {
  StateVariableFilter f{};
  f.reset();
  float p[3] = {mode, cutoff, resonance};
  f.setParams(p, rates);
  return f;
}

TEST(Filter, Coefficients) {
  struct Case {
    float cutoff, resonance, f, q;
  } cases[] = {
      {64, 10, 0.03125f, 0.921875f},
      {0, 0, 0.0009765625f, 1.0f},
      {128, 128, 1.0f, 0.0f},
      {96, 64, 0.17677669f, 0.5f},
  };
  for (const Case& c : cases) {
    StateVariableFilter f = make(1, c.cutoff, c.resonance);
    EXPECT_NEAR(f.cutoff, c.f, c.f * 1e-6f) << c.cutoff;
    EXPECT_EQ(f.damping, c.q) << c.resonance;
  }
  SynthRates r48;
  r48.setSampleRate(48000);
  EXPECT_NEAR(make(1, 64, 0, r48).cutoff, 0.03125f * 44100.0f / 48000.0f, 1e-8f);
  EXPECT_EQ(make(2.5f, 0, 0).mode, 2);
  EXPECT_EQ(make(3.6f, 0, 0).mode, 4);
}

// x = 1 from rest with f = 0.5 and q = 0.5: first pass L 0, H 1, B 0.5; second pass L 0.25,
// H 0.5, B 0.75.
TEST(Filter, FirstSampleOfEachOutput) {
  struct Case {
    int32_t mode;
    float y;
  } cases[] = {{1, 0.25f}, {2, 0.75f}, {3, 0.5f}, {4, 0.75f}, {5, 1.5f}, {9, 0.25f}, {13, 1.5f}};
  for (const Case& c : cases) {
    StateVariableFilter f = make(0, 0, 0);
    f.mode = c.mode;
    f.cutoff = 0.5f;
    f.damping = 0.5f;
    float in = 1.0f, out = -7.0f;
    f.process(&in, &out, 1);
    EXPECT_EQ(out, c.y) << c.mode;
    EXPECT_EQ(f.low, 0.25f);
    EXPECT_EQ(f.band, 0.75f);
  }
}

TEST(Filter, BypassModesCopyAndKeepTheStates) {
  for (float mode : {0.0f, 6.0f, 7.0f, 8.0f}) {
    StateVariableFilter f = make(mode, 64, 64);
    f.low = 0.3f;
    f.band = -0.2f;
    std::vector<float> in = {1, 2, 3, 4}, out(4, 0.0f);
    f.process(in.data(), out.data(), 4);
    EXPECT_EQ(out, in) << mode;
    f.process(in.data(), in.data(), 4);
    EXPECT_EQ(in, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(f.low, 0.3f);
    EXPECT_EQ(f.band, -0.2f);
  }
}

TEST(Filter, StrideTwoTouchesOneSide) {
  StateVariableFilter f = make(1, 80, 20), mono = f;
  f.stride = 2;
  std::vector<float> stereo(64), left(32);
  for (int i = 0; i < 32; ++i) {
    stereo[2 * i] = left[i] = std::sin(0.3f * float(i));
    stereo[2 * i + 1] = 5.0f;
  }
  f.process(stereo.data(), stereo.data(), 32);
  mono.process(left.data(), left.data(), 32);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(stereo[2 * i], left[i]);
    EXPECT_EQ(stereo[2 * i + 1], 5.0f);
  }
  // Bypass copies with the stride too.
  StateVariableFilter b = make(0, 0, 0);
  b.stride = 2;
  std::vector<float> src = {1, 9, 2, 9, 3, 9}, dst(6, 0.0f);
  b.process(src.data(), dst.data(), 3);
  EXPECT_EQ(dst, (std::vector<float>{1, 0, 2, 0, 3, 0}));
}

TEST(Filter, StatesPersistAcrossCallsAndParameterSets) {
  StateVariableFilter a = make(1, 70, 30), b = a;
  std::vector<float> x(100);
  for (int i = 0; i < 100; ++i) x[i] = float((i * 13) % 7) - 3.0f;
  std::vector<float> whole = x, split = x;
  a.process(whole.data(), whole.data(), 100);
  b.process(split.data(), split.data(), 37);
  float keepLow = b.low, keepBand = b.band;
  float p[3] = {1, 70, 30};
  b.setParams(p, rates44);
  EXPECT_EQ(b.low, keepLow);
  EXPECT_EQ(b.band, keepBand);
  b.process(split.data() + 37, split.data() + 37, 63);
  EXPECT_EQ(whole, split);
  b.reset();
  EXPECT_EQ(b.low, 0.0f);
  EXPECT_EQ(b.band, 0.0f);
  EXPECT_EQ(b.stride, 1);
}

// The steady-state gain of a mode for a sine of the given frequency.
double gainAt(float mode, float cutoff, float resonance, double freq) {
  StateVariableFilter f = make(mode, cutoff, resonance);
  const int n = 44100;
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = float(std::sin(2 * M_PI * freq * i / 44100.0));
  f.process(x.data(), x.data(), n);
  double peak = 0;
  for (int i = n / 2; i < n; ++i) peak = std::max(peak, std::fabs(double(x[i])));
  return peak;
}

// Cutoff 64 (f = 0.03125) with two passes per sample: centre close to f × 44100 / π = 439 Hz.
TEST(Filter, ResponsesAroundTheCentre) {
  const double centre = 0.03125 * 44100 / M_PI;
  // Low-pass passes low and stops high; high-pass the reverse.
  EXPECT_NEAR(gainAt(1, 64, 0, 30), 1.0, 0.02);
  EXPECT_LT(gainAt(1, 64, 0, 8000), 0.02);
  EXPECT_NEAR(gainAt(3, 64, 0, 8000), 1.0, 0.1);
  EXPECT_LT(gainAt(3, 64, 0, 30), 0.02);
  // Band-pass peaks at the centre with a gain near 1/q; the notch removes the centre.
  double atCentre = gainAt(2, 64, 96, centre);
  EXPECT_NEAR(atCentre, 4.0, 0.4);
  EXPECT_LT(gainAt(2, 64, 96, centre / 2), atCentre / 2);
  EXPECT_LT(gainAt(2, 64, 96, centre * 2), atCentre / 2);
  EXPECT_LT(gainAt(4, 64, 0, centre), 0.05);
  EXPECT_NEAR(gainAt(4, 64, 0, 30), 1.0, 0.02);
  // Peak: unity away from the centre, raised at the centre.
  EXPECT_NEAR(gainAt(5, 64, 0, 30), 1.0, 0.05);
  EXPECT_GT(gainAt(5, 64, 96, centre), 3.0);
}

// Peak is H + B + L as computed; (that it equals x + (1 − q) × B holds only
// approximately: H uses the band value before the second pass's update).
TEST(Filter, PeakIsTheSumOfTheThreeOutputs) {
  std::vector<float> x(64);
  for (int i = 0; i < 64; ++i) x[i] = std::sin(0.2f * float(i)) + 0.1f;
  StateVariableFilter low = make(1, 90, 40), band = low, high = low, peak = low;
  band.mode = 2;
  high.mode = 3;
  peak.mode = 5;
  std::vector<float> l = x, b = x, h = x, p = x;
  low.process(l.data(), l.data(), 64);
  band.process(b.data(), b.data(), 64);
  high.process(h.data(), h.data(), 64);
  peak.process(p.data(), p.data(), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], h[i] + b[i] + l[i]) << i;
}

TEST(Filter, ResonanceRingsOnWithoutDamping) {
  StateVariableFilter f = make(2, 64, 128);
  std::vector<float> x(20000, 0.0f);
  x[0] = 1.0f;
  f.process(x.data(), x.data(), 20000);
  double early = 0, late = 0;
  for (int i = 1; i < 1000; ++i) early = std::max(early, std::fabs(double(x[i])));
  for (int i = 19000; i < 20000; ++i) late = std::max(late, std::fabs(double(x[i])));
  EXPECT_GT(early, 0.05);
  EXPECT_GT(late, 0.9 * early);  // no decay
  // With resonance 120 the same impulse dies away.
  StateVariableFilter damped = make(2, 64, 120);
  std::vector<float> y(20000, 0.0f);
  y[0] = 1.0f;
  damped.process(y.data(), y.data(), 20000);
  EXPECT_LT(std::fabs(y[19999]), 1e-6f);
}

}  // namespace
}  // namespace kalidor
