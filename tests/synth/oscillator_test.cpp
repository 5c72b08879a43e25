// The oscillator's conversions, its six modes, the exact averaging of Triangle and
// Pulse, ring and phase modulation, and the increments below 512 left to the implementer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/engine_math.h"
#include "synth/oscillator.h"

namespace kalidor {
namespace {

const SynthRates rates44{};

// An oscillator at a note with the six parameters (mode, ring, coarse, fine, colour, level).
Oscillator make(float note, std::vector<float> p) {
  Oscillator o{};
  o.note = note;
  o.setParams(p.data(), rates44);
  return o;
}

std::vector<float> render(Oscillator& o, int n, std::vector<float> buffer = {}) {
  if (buffer.empty()) buffer.assign(size_t(n), 0.0f);
  o.render(buffer.data(), n);
  return buffer;
}

TEST(Oscillator, PitchToIncrement) {
  struct Case {
    float note, coarse, fine;
    uint32_t increment;
  } cases[] = {
      {60, 64, 64, 12740060u},    // 130.8128 Hz
      {69, 64, 64, 21426142u},    // 220.00001 Hz
      {72, 64, 64, 25480120u},
      {60, 64, 128, 13113372u},   // fine +0.5 semitone
      {60, 64, 0, 12377375u},     // fine -0.5 semitone
      {60, 76, 64, 25480120u},    // coarse +12 equals note 72
      {148, 64, 64, 2054588416u},
      {149, 64, 64, 2147483648u}, // half the sample rate: held at 2^31
      {160, 127, 128, 2147483648u},
  };
  for (const Case& c : cases) {
    Oscillator o = make(c.note, {3, 0, c.coarse, c.fine, 0, 128});
    EXPECT_EQ(o.increment, c.increment) << c.note << " " << c.coarse << " " << c.fine;
  }
  Oscillator o = make(69, {3, 0, 64, 64, 0, 128});
  EXPECT_NEAR(double(o.increment) * 44100.0 / 4294967296.0, 220.00001, 1e-5);
}

TEST(Oscillator, UpdatePitchFollowsTheNoteField) {
  Oscillator o = make(60, {3, 0, 64, 64, 0, 128});
  o.note = 72;
  o.updatePitch(rates44);
  EXPECT_EQ(o.increment, 25480120u);
  // At 48 kHz the same note has a smaller step.
  SynthRates r48;
  r48.setSampleRate(48000);
  o.updatePitch(r48);
  EXPECT_NEAR(double(o.increment) * 48000.0 / 4294967296.0, 261.6256, 1e-3);
}

TEST(Oscillator, ColourThresholdAndNoiseDamping) {
  struct Case {
    float colour;
    uint32_t threshold;
    float damping;
  } cases[] = {
      {0, 0u, 1.0f},
      {1, 0x02000000u, 0.9116117f},
      {64, 0x80000000u, 0.29289323f},
      {127, 0xFE000000u, 0.003913939f},
      {128, 0u, 0.0f},
  };
  for (const Case& c : cases) {
    Oscillator o = make(60, {1, 0, 64, 64, c.colour, 128});
    EXPECT_EQ(o.colourThreshold, c.threshold) << c.colour;
    EXPECT_NEAR(o.noiseDamping, c.damping, 1e-7f) << c.colour;
  }
}

TEST(Oscillator, ParameterConversions) {
  Oscillator o = make(60, {2.6f, 1.4f, 70, 96, 0, 32});
  EXPECT_EQ(o.mode, 3);
  EXPECT_EQ(o.ringMod, 1);
  EXPECT_FLOAT_EQ(o.pitchOffset, 6.25f);
  EXPECT_FLOAT_EQ(o.level, 0.25f);
  Oscillator h = make(60, {2.5f, 0.5f, 64, 64, 0, 128});  // ties to even
  EXPECT_EQ(h.mode, 2);
  EXPECT_EQ(h.ringMod, 0);
}

TEST(Oscillator, NoiseCutoffFollowsTheTuning) {
  struct Case {
    float coarse, fine, cutoff;
  } cases[] = {{64, 64, 0.03125f}, {0, 64, 0.0009765625f}, {127, 128, 0.97}};
  for (const Case& c : cases) {
    Oscillator o = make(60, {4, 0, c.coarse, c.fine, 0, 128});
    EXPECT_NEAR(o.noiseCutoff, c.cutoff, c.cutoff * 0.005f) << c.coarse;
  }
  // The note does not change the noise colour.
  Oscillator a = make(30, {4, 0, 64, 64, 0, 128}), b = make(90, {4, 0, 64, 64, 0, 128});
  EXPECT_EQ(a.noiseCutoff, b.noiseCutoff);
}

TEST(Oscillator, ParameterSetKeepsTheRunningState) {
  Oscillator o = make(60, {4, 0, 64, 64, 10, 128});
  render(o, 50);
  o.phase = 12345;
  Oscillator before = o;
  std::vector<float> p = {3, 0, 70, 64, 100, 64};
  o.setParams(p.data(), rates44);
  EXPECT_EQ(o.phase, before.phase);
  EXPECT_EQ(o.noiseState, before.noiseState);
  EXPECT_EQ(o.noiseLow, before.noiseLow);
  EXPECT_EQ(o.noiseBand, before.noiseBand);
}

TEST(Oscillator, ResetClearsPhaseAndNoiseAndSeeds) {
  Oscillator o = make(60, {4, 0, 64, 64, 10, 128});
  render(o, 10);
  o.phase = 99;
  SeedSource seeds = SeedSource::fixed(1234);
  o.reset(seeds);
  EXPECT_EQ(o.phase, 0u);
  EXPECT_EQ(o.noiseLow, 0.0f);
  EXPECT_EQ(o.noiseBand, 0.0f);
  EXPECT_EQ(o.noiseState, 1234u);
  EXPECT_EQ(o.mode, 4);  // settings keep their values
}

TEST(Oscillator, SineSamples) {
  Oscillator o = make(60, {3, 0, 64, 64, 0, 128});
  auto out = render(o, 4);
  const float expected[4] = {0.0f, 0.018637f, 0.037267f, 0.055884f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 2e-6f) << i;
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(o.phase, 50960240u);
  // Over a whole cycle the sine stays close to the true sine.
  Oscillator s = make(60, {3, 0, 64, 64, 0, 64});
  auto cycle = render(s, 400);
  for (int i = 0; i < 400; ++i) {
    double phase = double(uint32_t(uint64_t(i) * 12740060u)) / 4294967296.0;
    ASSERT_NEAR(cycle[i], 0.5 * std::sin(2 * M_PI * phase), 5e-5) << i;
  }
}

// The ideal waveforms' antiderivatives, for the exact mean over an interval.
double triangleIntegral(double x, double c, double g) {
  double whole = std::floor(x), f = x - whole;
  if (c <= 0) return g * (f - f * f);  // falling saw from +g to -g; cycle integral 0
  if (f < c) return -g * f + g * f * f / c;
  return g * (f - c) - g * (f - c) * (f - c) / (1 - c);
}
double pulseIntegral(double x, double c, double g) {
  double whole = std::floor(x), f = x - whole;
  double cycle = g * (2 * c - 1);
  double part = f < c ? g * f : g * c - g * (f - c);
  return whole * cycle + part;
}

// Every sample of Triangle and Pulse is the exact mean of the ideal waveform over the phase
// interval crossed during that sample: checked against the antiderivative for many pitches and
// colours, over all eight flag combinations that can occur.
TEST(Oscillator, TriangleAndPulseAreExactMeans) {
  struct Case {
    float note, colour;
  } cases[] = {{60, 64}, {60, 1}, {60, 127}, {96, 32}, {120, 100}, {140, 10}, {146, 90}, {100, 0}};
  for (int mode = 1; mode <= 2; ++mode) {
    for (const Case& c : cases) {
      Oscillator o = make(c.note, {float(mode), 0, 64, 64, c.colour, 96});
      o.phase = 0x12345678u;
      const uint32_t start = o.phase;
      const int n = 600;
      auto out = render(o, n);
      const double d = o.increment / 4294967296.0;
      const double col = o.colourThreshold / 4294967296.0;
      const double g = 0.75;
      for (int i = 0; i < n; ++i) {
        uint32_t p = start + uint32_t(uint64_t(i) * o.increment);
        double phi = p / 4294967296.0;
        double mean = mode == 1 ? (triangleIntegral(phi, col, g) - triangleIntegral(phi - d, col, g)) / d
                                : (pulseIntegral(phi, col, g) - pulseIntegral(phi - d, col, g)) / d;
        ASSERT_NEAR(out[i], mean, 2e-3) << "mode " << mode << " note " << c.note << " colour " << c.colour
                                        << " sample " << i;
      }
      EXPECT_EQ(o.phase, uint32_t(start + uint32_t(uint64_t(n) * o.increment)));
    }
  }
}

TEST(Oscillator, TriangleFromPhaseZero) {
  Oscillator o = make(60, {1, 0, 64, 64, 64, 128});
  auto out = render(o, 8);
  EXPECT_NEAR(out[0], -0.99407f, 2e-5f);
  EXPECT_NEAR(out[1], -0.99407f, 2e-5f);
  const float d = frac23(o.increment);
  for (int i = 2; i < 8; ++i) EXPECT_NEAR(out[i] - out[i - 1], 2.0f * 1.0f * d / 0.5f, 1e-5f) << i;
}

TEST(Oscillator, PulseFromPhaseZero) {
  Oscillator o = make(60, {2, 0, 64, 64, 64, 128});
  auto out = render(o, 3);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 1.0f);
}

TEST(Oscillator, ColourZeroGivesSawAndConstantPulse) {
  Oscillator tri = make(60, {1, 0, 64, 64, 0, 128});
  auto saw = render(tri, 2000);
  for (float v : saw) ASSERT_TRUE(std::isfinite(v));
  // A falling saw: mostly falling by 2 d per sample.
  int falling = 0;
  for (int i = 1; i < 2000; ++i) falling += saw[i] < saw[i - 1];
  EXPECT_GT(falling, 1950);
  Oscillator pulse = make(60, {2, 0, 64, 64, 128, 128});  // colour 128 is threshold 0 too
  for (float v : render(pulse, 2000)) ASSERT_EQ(v, -1.0f);
}

// The band-limiting measured: a pulse whose harmonics reach far above half the sample rate.
// With 301 cycles in 4096 samples the render is periodic in 4096 samples, so every component
// falls on a DFT bin: the bins of harmonics 1..6 hold the wanted signal and everything else is
// aliasing. The averaged pulse has far less of it than a naive pulse with the same phases.
TEST(Oscillator, PulseAliasingIsReduced) {
  const int n = 4096;
  Oscillator o = make(60, {2, 0, 64, 64, 40, 128});
  o.increment = 301u << 20;
  o.phase = 0;
  auto out = render(o, n);
  std::vector<float> naive(n);
  for (int i = 0; i < n; ++i) naive[i] = uint32_t(uint64_t(i) * o.increment) < o.colourThreshold ? 1.0f : -1.0f;
  auto aliasRatio = [&](const std::vector<float>& x) {
    double wanted = 0, alias = 0;
    for (int k = 1; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        double a = 2 * M_PI * double((uint64_t(k) * uint64_t(i)) % n) / n;
        re += x[i] * std::cos(a);
        im -= x[i] * std::sin(a);
      }
      double power = re * re + im * im;
      bool harmonic = k % 301 == 0 && k / 301 <= 6;
      (harmonic ? wanted : alias) += power;
    }
    return alias / wanted;
  };
  double bandLimited = aliasRatio(out), plain = aliasRatio(naive);
  EXPECT_LT(bandLimited, plain * 0.25) << bandLimited << " " << plain;  // at least 6 dB less
}

TEST(Oscillator, NoiseFirstSampleAndState) {
  Oscillator o = make(60, {4, 0, 64, 64, 0, 128});
  o.noiseState = 0;
  o.phase = 777;
  auto out = render(o, 1);
  // nextRandom(0) = 0x3619636B; w = 2 frac - 1; L = 0, H = w, B = f w; v = (H + L) q + B.
  const float w = 2.0f * frac23(0x3619636Bu) - 1.0f;
  EXPECT_NEAR(w, -0.5773504f, 1e-7f);  // 0x3619636B >> 9 = 1772721
  EXPECT_FLOAT_EQ(out[0], w * 1.0f + 0.03125f * w);
  EXPECT_EQ(o.noiseState, 0x3619636Bu);
  EXPECT_FLOAT_EQ(o.noiseBand, 0.03125f * w);
  EXPECT_EQ(o.noiseLow, 0.0f);
  render(o, 500);
  EXPECT_EQ(o.phase, 777u);  // noise never moves the phase
}

double goertzelPower(const std::vector<float>& x, double freq, double rate) {
  double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size());
}

TEST(Oscillator, NoiseColourNarrowsTheBand) {
  // Tuning 0: cutoff 0.03125, one pass: centre near 0.03125 × 44100 / 2π = 219 Hz.
  Oscillator wide = make(60, {4, 0, 64, 64, 0, 128}), narrow = make(60, {4, 0, 64, 64, 124, 128});
  wide.noiseState = narrow.noiseState = 42;
  auto a = render(wide, 44100), b = render(narrow, 44100);
  double aLow = goertzelPower(a, 219, 44100), aHigh = goertzelPower(a, 5000, 44100);
  double bLow = goertzelPower(b, 219, 44100), bHigh = goertzelPower(b, 5000, 44100);
  EXPECT_LT(aLow / aHigh, 10.0);     // colour 0: nearly white
  EXPECT_GT(bLow / bHigh, 1000.0);   // colour 124: a resonant band at 219 Hz
  double mean = 0;
  for (float v : a) mean += v;
  EXPECT_LT(std::fabs(mean / 44100), 0.02);
}

TEST(Oscillator, DifferentSeedsGiveDifferentNoise) {
  Oscillator a = make(60, {4, 0, 64, 64, 30, 128}), b = a;
  SeedSource seeds = SeedSource::fixed();
  a.reset(seeds);
  b.reset(seeds);
  EXPECT_NE(render(a, 64), render(b, 64));
  SeedSource clock = SeedSource::cycleCounter();
  Oscillator c = a, e = a;
  c.reset(clock);
  for (int i = 0; i < 1000; ++i) {
    asm volatile("" ::: "memory");  // a moment passes between the two resets
  }
  e.reset(clock);
  EXPECT_NE(c.noiseState, e.noiseState);
}

TEST(Oscillator, PhaseModulation) {
  const int n = 300;
  Oscillator sine = make(60, {3, 0, 64, 64, 0, 128});
  auto plain = render(sine, n);
  struct Case {
    float b;
    double shift;  // cycles
  } cases[] = {{0.0f, 0.0}, {0.25f, 0.5}, {-1.2f, -2.4}, {0.1f, 0.2}};
  for (const Case& c : cases) {
    Oscillator pm = make(60, {5, 0, 64, 64, 0, 128});
    auto out = render(pm, n, std::vector<float>(n, c.b));
    for (int i = 0; i < n; ++i) {
      double phase = double(uint32_t(uint64_t(i) * pm.increment)) / 4294967296.0;
      ASSERT_NEAR(out[i], std::sin(2 * M_PI * (phase + c.shift)), 1e-4) << c.b << " " << i;
    }
    if (c.b == 0.0f) {
      for (int i = 0; i < n; ++i) ASSERT_NEAR(out[i], plain[i], 2e-5f) << i;
    }
    if (c.b == 0.25f) {
      for (int i = 0; i < n; ++i) ASSERT_NEAR(out[i], -plain[i], 1e-4f) << i;
    }
  }
  // With the ring bit the phase-modulated sine multiplies the buffer.
  Oscillator ring = make(60, {5, 1, 64, 64, 0, 128});
  auto r = render(ring, 8, std::vector<float>(8, 0.25f));
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(r[i], 0.25f * -plain[i], 1e-5f);
}

TEST(Oscillator, AddAndRingCombining) {
  const int n = 64;
  for (int mode = 1; mode <= 4; ++mode) {
    Oscillator alone = make(60, {float(mode), 0, 64, 64, 40, 100});
    Oscillator add = alone, ring = alone;
    ring.ringMod = 3;  // odd: ring modulation
    alone.noiseState = add.noiseState = ring.noiseState = 5;
    auto v = render(alone, n);
    std::vector<float> base(n);
    for (int i = 0; i < n; ++i) base[i] = 0.5f - 0.01f * float(i);
    auto sum = render(add, n, base), product = render(ring, n, base);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(sum[i], base[i] + v[i]) << mode;
      ASSERT_EQ(product[i], base[i] * v[i]) << mode;
    }
  }
  // A ring-modulating oscillator 1 on the cleared buffer leaves it at zero.
  Oscillator first = make(60, {3, 1, 64, 64, 0, 128});
  for (float v : render(first, n)) ASSERT_EQ(v, 0.0f);
}

TEST(Oscillator, OffModesAndHighModeBits) {
  for (float mode : {0.0f, 6.0f, 7.0f}) {
    Oscillator o = make(60, {mode, 0, 64, 64, 64, 128});
    o.phase = 1000;
    auto out = render(o, 32, std::vector<float>(32, 0.5f));
    for (float v : out) ASSERT_EQ(v, 0.5f);
    EXPECT_EQ(o.phase, 1000u);  // the phase does not move
  }
  // Mode 11 acts as 3 (Sine), mode 14 as 6 (Off).
  Oscillator s = make(60, {3, 0, 64, 64, 0, 128}), s11 = make(60, {11, 0, 64, 64, 0, 128});
  EXPECT_EQ(render(s, 64), render(s11, 64));
  Oscillator off = make(60, {14, 0, 64, 64, 0, 128});
  for (float v : render(off, 16)) ASSERT_EQ(v, 0.0f);
}

// Increments below 512 make d = 0: Triangle and Pulse then give the
// waveform's value at the phase, finite, with the phase still moving.
TEST(Oscillator, IncrementsBelow512GiveTheNaiveWaveform) {
  // Note 0 with voice transpose -64 and the lowest tuning: far below 512.
  Oscillator low = make(-64, {1, 0, 0, 0, 64, 128});
  EXPECT_LT(low.increment, 512u);
  EXPECT_GT(low.increment, 0u);
  for (uint32_t inc : {1u, 237u, 511u}) {
    for (float colour : {0.0f, 1.0f, 64.0f, 127.0f}) {
      for (int mode = 1; mode <= 2; ++mode) {
        Oscillator o = make(60, {float(mode), 0, 64, 64, colour, 128});
        o.increment = inc;
        // Phases around the cycle start and around the threshold.
        for (uint32_t start : {0u, 0xFFFFFF00u, o.colourThreshold - 300u, o.colourThreshold}) {
          o.phase = start;
          auto out = render(o, 64);
          for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << inc << " " << colour << " " << mode;
            uint32_t p = start + uint32_t(i) * inc;
            double phi = frac23(p), c = frac23(o.colourThreshold);
            bool high = p < o.colourThreshold;
            double ideal = mode == 2 ? (high ? 1.0 : -1.0)
                                     : (high ? -1.0 + 2.0 * phi / c : 1.0 - 2.0 * (phi - c) / (1.0 - c));
            ASSERT_NEAR(out[i], ideal, 1e-4) << inc << " " << colour << " " << mode << " " << i;
          }
          EXPECT_EQ(o.phase, start + 64u * inc);
        }
      }
    }
  }
}

// A modulated colour below 1.5e-5 gives a threshold below 512 whose float colour is 0: the
// triangle then acts as at threshold 0 (a falling saw) instead of using an infinite slope.
TEST(Oscillator, TinyThresholdStaysFinite) {
  for (uint32_t inc : {300u, 12740060u}) {
    Oscillator o = make(60, {1, 0, 64, 64, 0.000005f, 128});
    EXPECT_GT(o.colourThreshold, 0u);
    EXPECT_LT(o.colourThreshold, 512u);
    o.increment = inc;
    Oscillator saw = o;
    saw.colourThreshold = 0;
    o.phase = saw.phase = 0xFFFFF000u;
    auto a = render(o, 200), b = render(saw, 200);
    EXPECT_EQ(a, b) << inc;
    for (float v : a) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace kalidor
