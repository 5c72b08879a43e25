// The compressor: mode decoding and its change-of-mode reset, the conversions, the bypass, the
// four detectors, the non-number guard, the lookahead ring and the gain path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "synth/effects.h"

namespace kalidor {
namespace {

struct Settings {
  float mode = 1, stereo = 0, autoGain = 0, lookahead = 0, threshold = 128, ratio = 64, attack = 0,
        release = 0, output = 64;
};

struct Unit {
  std::unique_ptr<Compressor> k = std::make_unique<Compressor>();
  std::vector<float> work = std::vector<float>(2 * 280);
  Unit() { k->init(); }
  void set(const Settings& s) {
    const float c[9] = {s.mode, s.stereo, s.autoGain, s.lookahead, s.threshold, s.ratio, s.attack, s.release, s.output};
    k->set(c);
  }
  // Processes a whole signal in blocks of 128 frames.
  void run(std::vector<float>& s) {
    int frames = int(s.size() / 2);
    for (int i = 0; i < frames; i += 128) k->process(s.data() + 2 * i, std::min(128, frames - i), work.data());
  }
};

std::vector<float> constant(int frames, float left, float right) {
  std::vector<float> s(2 * frames);
  for (int i = 0; i < frames; ++i) {
    s[2 * i] = left;
    s[2 * i + 1] = right;
  }
  return s;
}

TEST(Compressor, InitIsModeTwoWithEverythingElseZero) {
  Unit u;
  EXPECT_EQ(u.k->mode, 2);
  EXPECT_EQ(u.k->previousMode, 0);
  EXPECT_EQ(u.k->gainLeft, 0.0f);
  EXPECT_EQ(u.k->outputGain, 0.0f);
  // Unset, the unit is an active compressor with zero output: it silences.
  auto s = constant(64, 0.5f, -0.5f);
  u.run(s);
  for (float v : s) EXPECT_EQ(v, 0.0f);
}

TEST(Compressor, ModeDecoding) {
  struct Case {
    float c0, c1;
    int mode;
  } cases[] = {{0, 0, 5},   {0, 1, 7},   {1, 0, 0}, {1, 1, 2},   {2, 0, 1},   {2, 1, 3},
               {0.5f, 0, 5}, {1.5f, 0, 1}, {2.5f, 0, 1}, {3, 0, 0}, {0.4f, 0.6f, 7}, {1, 0.5f, 0}};
  for (const Case& c : cases) {
    Unit u;
    Settings s;
    s.mode = c.c0;
    s.stereo = c.c1;
    u.set(s);
    EXPECT_EQ(u.k->mode, c.mode) << c.c0 << " " << c.c1;
    EXPECT_EQ(u.k->previousMode, c.mode);
  }
}

TEST(Compressor, Conversions) {
  struct Case {
    Settings s;
    int32_t lookahead;
    float detectorScale, outputGain, ratio, attack, release;
  } cases[] = {
      {{1, 0, 0, 0, 128, 64, 0, 0, 64}, 0, 0.125f, 8.0f, 0.5f, 1.0f, 1.0f},
      {{1, 0, 1, 1, 128, 128, 128, 128, 80}, 44, 0.125f, 2.0f, 1.0f, 1.0f / 4096, 1.0f / 65536},
      {{1, 0, 1, 10, 0, 0, 32, 64, 48}, 441, 128.0f, 0.5f, 0.0f, 0.125f, 1.0f / 256},
      {{1, 0, 0, 127, 0, 32, 0, 8, 64}, 5601, 128.0f, 0.0078125f, 0.25f, 1.0f, 0.5f},
      {{1, 0, 0, 2, 64, 0, 0, 0, 64}, 88, 4.0f, 0.25f, 0.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Unit u;
    u.set(c.s);
    EXPECT_EQ(u.k->lookahead, c.lookahead) << c.s.lookahead;
    EXPECT_EQ(u.k->detectorScale, c.detectorScale) << c.s.threshold;
    EXPECT_EQ(u.k->outputGain, c.outputGain) << c.s.output << " " << c.s.autoGain;
    EXPECT_EQ(u.k->ratio, c.ratio) << c.s.ratio;
    EXPECT_EQ(u.k->attack, c.attack) << c.s.attack;
    EXPECT_EQ(u.k->release, c.release) << c.s.release;
  }
  Settings slow;
  slow.attack = 127;
  slow.release = 127;
  Unit u;
  u.set(slow);
  EXPECT_NEAR(u.k->attack, 0.00026f, 0.000005f);
  EXPECT_NEAR(u.k->release, 0.0000166f, 0.0000005f);
}

TEST(Compressor, ModeZeroIsABypassThatTouchesNothing) {
  Unit u;
  Settings s;
  s.mode = 2;
  u.set(s);
  auto loud = constant(300, 0.9f, -0.8f);
  u.run(loud);  // some state to keep
  s.mode = 0;
  u.set(s);
  std::vector<uint8_t> before(sizeof(Compressor));
  std::memcpy(before.data(), u.k.get(), sizeof(Compressor));
  std::vector<float> sig(2 * 200);
  for (int i = 0; i < 400; ++i) sig[i] = std::sin(0.1f * float(i));
  auto copy = sig;
  u.run(sig);
  EXPECT_EQ(std::memcmp(sig.data(), copy.data(), sig.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(before.data(), u.k.get(), sizeof(Compressor)), 0);
}

TEST(Compressor, ChangeOfModeResets) {
  // Each step sets a mode after a loud stretch in the previous one; a change resets envelopes,
  // sums, the RMS ring and the gains, and keeps the indices and the lookahead ring.
  struct Case {
    float fromMode, fromStereo, toMode, toStereo;
    bool reset;
  } cases[] = {
      {1, 0, 1, 0, false}, {2, 0, 2, 0, false}, {1, 1, 1, 1, false}, {1, 0, 2, 0, true},
      {2, 0, 2, 1, true},  {2, 1, 1, 1, true},  {0, 0, 1, 0, true},  {1, 0, 3, 0, false},
  };
  for (const Case& c : cases) {
    Unit u;
    Settings s;
    s.lookahead = 1;
    s.threshold = 0;  // loud signals compress
    s.attack = 20;
    s.mode = 2;
    u.set(s);  // RMS linked first, so the ring has contents
    auto loud = constant(500, 0.9f, 0.3f);
    u.run(loud);
    s.mode = c.fromMode;
    s.stereo = c.fromStereo;
    u.set(s);
    loud = constant(500, 0.9f, 0.3f);
    u.run(loud);
    const Compressor before = *u.k;
    s.mode = c.toMode;
    s.stereo = c.toStereo;
    u.set(s);
    const Compressor& k = *u.k;
    if (c.reset) {
      EXPECT_EQ(k.gainLeft, 1.0f);
      EXPECT_EQ(k.gainRight, 1.0f);
      EXPECT_EQ(k.peakLeft, 0.0f);
      EXPECT_EQ(k.peakRight, 0.0f);
      EXPECT_EQ(k.rmsSumLeft, 0.0f);
      EXPECT_EQ(k.rmsSumRight, 0.0f);
      for (float v : k.rmsRing) ASSERT_EQ(v, 0.0f);
    } else {
      EXPECT_EQ(k.gainLeft, before.gainLeft);
      EXPECT_EQ(k.peakLeft, before.peakLeft);
      EXPECT_EQ(k.rmsSumLeft, before.rmsSumLeft);
      EXPECT_EQ(std::memcmp(k.rmsRing, before.rmsRing, sizeof k.rmsRing), 0);
    }
    EXPECT_EQ(k.rmsIndex, before.rmsIndex);
    EXPECT_EQ(k.lookaheadIndex, before.lookaheadIndex);
    EXPECT_EQ(std::memcmp(k.lookaheadRing, before.lookaheadRing, sizeof k.lookaheadRing), 0);
  }
}

// set leaves the RMS ring as it is where no RMS mode has written it since it was last zero. Against
// a unit that clears it at every change of mode, over histories of mode changes, blocks, inits
// and zeroed starts (all of the record zero, then the fields before the rings as init leaves
// them, as the engine's start does): the same bytes after every step and the same output bits.
TEST(Compressor, RingKeptOnlyWhereZeroMatchesAClearAtEveryChange) {
  // Steps: a mode from the first two parameters (1/0 peak linked, 2/0 RMS linked, 1/1 peak per
  // side, 2/1 RMS per side, 0/x bypass), 'r' a block of 300 frames, 'i' init, 'z' a zeroed start.
  struct Step {
    char kind;  // 's', 'r', 'i' or 'z'
    float mode, stereo;
  };
  constexpr Step rmsL{'s', 2, 0}, rmsS{'s', 2, 1}, peakL{'s', 1, 0}, peakS{'s', 1, 1}, bypass{'s', 0, 0},
      bypassS{'s', 0, 1}, run{'r', 0, 0}, init{'i', 0, 0}, zeroed{'z', 0, 0};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"rms, peak, rms", {rmsL, run, peakL, run, rmsS, run, rmsL, run}},
      {"rms, bypass with bit 0, rms", {rmsS, run, bypass, run, rmsL, run, bypassS, rmsS, run}},
      {"rms kept over repeats", {rmsL, run, rmsL, run, rmsL, run, peakS, run}},
      {"init after rms", {rmsL, run, init, rmsS, run, init, run, rmsL, run, peakL}},
      {"zeroed start after rms", {rmsS, run, zeroed, rmsL, run, zeroed, peakL, run, rmsS, run}},
      {"blocks before any set", {run, rmsL, run, peakS, rmsS, peakL, run, rmsL}},
      {"first set to mode 0 then rms", {peakL, run, rmsL, run, peakL, run, rmsL, run}},
  };
  auto zeroedStart = [](Compressor& k) {
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    Compressor fresh;
    fresh.init();
    std::memcpy(static_cast<void*>(&k), &fresh, offsetof(Compressor, lookaheadRing));
  };
  for (const Case& c : cases) {
    Unit kept, cleared;
    Settings s;
    s.threshold = 20;  // the loud frames compress
    s.lookahead = 1;
    int block = 0;
    for (size_t j = 0; j < c.steps.size(); ++j) {
      const Step& t = c.steps[j];
      if (t.kind == 's') {
        s.mode = t.mode;
        s.stereo = t.stereo;
        const int32_t last = cleared.k->previousMode;
        kept.set(s);
        cleared.set(s);
        if (cleared.k->mode != last) std::memset(cleared.k->rmsRing, 0, sizeof cleared.k->rmsRing);
      } else if (t.kind == 'r') {
        std::vector<float> a(2 * 300);
        for (int i = 0; i < 300; ++i) {
          a[2 * i] = 0.8f * std::sin(0.03f * float(i + 300 * block));
          a[2 * i + 1] = 0.5f * std::cos(0.021f * float(i + 300 * block));
        }
        ++block;
        auto b = a;
        kept.run(a);
        cleared.run(b);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << c.name << " step " << j;
      } else if (t.kind == 'i') {
        kept.k->init();
        cleared.k->init();
      } else {
        zeroedStart(*kept.k);
        zeroedStart(*cleared.k);
      }
      ASSERT_EQ(std::memcmp(kept.k.get(), cleared.k.get(), sizeof(Compressor)), 0) << c.name << " step " << j;
    }
  }
}

TEST(Compressor, FirstSetToPeakLinkedResetsNothingAndGainRisesFromZero) {
  Unit u;
  Settings s;  // peak linked, mode 0 like previousMode: no reset
  s.release = 8;  // coefficient 1/2
  u.set(s);
  EXPECT_EQ(u.k->gainLeft, 0.0f);
  auto sig = constant(6, 0.5f, 0.25f);
  u.run(sig);
  // Lookahead of one sample: frame i outputs input i - 1 times the gain after i + 1 steps.
  const float gains[] = {0.5f, 0.75f, 0.875f, 0.9375f, 0.96875f, 0.984375f};
  EXPECT_EQ(sig[0], 0.0f);
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(sig[2 * i], 0.5f * gains[i]) << i;
    EXPECT_EQ(sig[2 * i + 1], 0.25f * gains[i]) << i;
  }
}

TEST(Compressor, LookaheadDelaysByLookaheadPlusOne) {
  struct Case {
    float ms;
    int delay;
  } cases[] = {{0, 1}, {1, 45}, {10, 442}, {127, 5602}, {0.4f, 19}};
  for (const Case& c : cases) {
    for (float stereo : {0.0f, 1.0f}) {
      Unit u;
      Settings s;
      s.mode = 1;
      s.stereo = stereo;
      s.lookahead = c.ms;
      u.set(s);
      u.k->gainLeft = u.k->gainRight = 1.0f;  // peak linked after init resets nothing
      const int frames = c.delay + 300;
      std::vector<float> sig(2 * frames);
      for (int i = 0; i < frames; ++i) {
        sig[2 * i] = std::sin(0.01f * float(i)) * 0.9f;
        sig[2 * i + 1] = std::cos(0.013f * float(i)) * 0.7f;
      }
      auto in = sig;
      u.run(sig);
      // Below 8 × threshold = 8 nothing compresses; the net gain is 1 and the path exact.
      for (int i = 0; i < frames; ++i) {
        float el = i >= c.delay ? in[2 * (i - c.delay)] : 0.0f;
        float er = i >= c.delay ? in[2 * (i - c.delay) + 1] : 0.0f;
        ASSERT_EQ(sig[2 * i], el) << c.ms << " " << i;
        ASSERT_EQ(sig[2 * i + 1], er) << c.ms << " " << i;
      }
      EXPECT_EQ(u.k->lookaheadIndex, frames % (c.delay));
    }
  }
}

TEST(Compressor, AutoGainKeepsTheThresholdScaling) {
  struct Case {
    float autoGain, output;
    float net;  // output per input below the threshold
  } cases[] = {{0, 64, 1.0f}, {0, 80, 2.0f}, {1, 64, 128.0f}, {1, 48, 64.0f}};
  for (const Case& c : cases) {
    Unit u;
    Settings s;
    s.mode = 2;  // RMS: a quiet signal stays below 8 × threshold
    s.threshold = 0;
    s.autoGain = c.autoGain;
    s.output = c.output;
    u.set(s);
    auto sig = constant(10, 0.001f, -0.002f);
    u.run(sig);
    EXPECT_EQ(sig[2 * 5], 0.001f * c.net) << c.autoGain << " " << c.output;
    EXPECT_EQ(sig[2 * 5 + 1], -0.002f * c.net) << c.autoGain << " " << c.output;
  }
}

TEST(Compressor, GainFallsToTheRatioTargetWithTheAttack) {
  struct Case {
    float ratio, attack;
  } cases[] = {{64, 0}, {128, 0}, {32, 0}, {64, 32}, {128, 64}};
  for (const Case& c : cases) {
    Unit u;
    Settings s;
    s.mode = 1;
    s.stereo = 1;  // peak per side
    s.threshold = 0;  // compression from 8/1024
    s.ratio = c.ratio;
    s.attack = c.attack;
    s.release = 127;
    u.set(s);
    auto sig = constant(400, 0.5f, 0.001f);
    u.run(sig);
    float e = 0.5f * 128.0f;  // detector level of the left side
    float target = 1.0f / (1.0f + (e - 1.0f) * (c.ratio / 128.0f));
    float a = std::exp2(-12.0f * c.attack / 128.0f);
    // Frame k (the input of frame k - 1) gets the gain after k + 1 steps:
    // target + (1 - target) (1 - a)^(k + 1).
    for (int k : {1, 2, 10, 100, 399}) {
      double g = target + (1.0 - target) * std::pow(1.0 - a, k + 1);
      EXPECT_NEAR(sig[2 * k], 0.5 * g, 1e-5) << c.ratio << " " << c.attack << " " << k;
    }
    // The quiet right side is untouched by the left one.
    EXPECT_EQ(sig[2 * 399 + 1], 0.001f);
    EXPECT_EQ(u.k->gainRight, 1.0f);
  }
}

TEST(Compressor, ReleaseRecoversWithTheReleaseCoefficient) {
  Unit u;
  Settings s;
  s.mode = 1;
  s.stereo = 1;
  s.threshold = 0;
  s.attack = 0;
  s.release = 16;  // coefficient 2^-2
  u.set(s);
  auto loud = constant(1, 0.5f, 0.0f);
  u.run(loud);
  ASSERT_LT(u.k->gainLeft, 0.1f);
  // The peak envelope decays by 0.9998 per sample; the level falls below 1 once the peak is
  // below 1/128, after ln(64) / 0.0002 = 20794 samples, and from then on the target is 1.
  float frame[2] = {0, 0};
  int free = -1;
  for (int i = 0; i < 40000; ++i) {
    frame[0] = frame[1] = 0;
    u.k->process(frame, 1, u.work.data());
    if (free < 0 && u.k->peakLeft * u.k->detectorScale < 1.0f) free = i;
  }
  EXPECT_NEAR(free, 20794, 2);
  EXPECT_NEAR(u.k->peakLeft, 0.5 * std::pow(0.9998, 40001), 1e-6);
  EXPECT_NEAR(u.k->gainLeft, 1.0f, 1e-6);
  // Below the threshold the distance to 1 shrinks by 1 - release per sample.
  u.k->gainLeft = 0.2f;
  float distance = 0.8f;
  for (int i = 0; i < 10; ++i) {
    frame[0] = frame[1] = 0;
    u.k->process(frame, 1, u.work.data());
    distance *= 0.75f;
    EXPECT_NEAR(u.k->gainLeft, 1.0f - distance, 1e-6f) << i;
  }
}

TEST(Compressor, LinkedDetectorsFollowTheMeanOfBothSides) {
  struct Case {
    float mode;
    float left, right;
  } cases[] = {{1, 0.5f, -0.5f}, {2, 0.5f, -0.5f}, {1, 0.3f, 0.1f}, {2, 0.3f, 0.1f}};
  for (const Case& c : cases) {
    Unit u;
    Settings s;
    s.mode = c.mode;
    s.threshold = 0;
    u.set(s);
    const int frames = 9000;  // past the RMS window
    auto sig = constant(frames, c.left, c.right);
    u.run(sig);
    float mid = std::fabs((c.left + c.right) * 0.5f);
    float e = mid * 128.0f;
    float expected = e < 1 ? 1.0f : 1.0f / (1.0f + (e - 1.0f) * 0.5f);
    EXPECT_NEAR(u.k->gainLeft, expected, 1e-4) << c.mode << " " << c.left;
    EXPECT_EQ(u.k->gainLeft, u.k->gainRight);
  }
}

TEST(Compressor, PerSideRmsLevelIsTheWindowedRms) {
  Unit u;
  Settings s;
  s.mode = 2;
  s.stereo = 1;
  s.threshold = 0;
  u.set(s);
  const int frames = 8192 * 2;
  std::vector<float> sig(2 * frames);
  for (int i = 0; i < frames; ++i) {
    sig[2 * i] = (i & 1) ? 0.25f : -0.25f;  // RMS 0.25
    sig[2 * i + 1] = 0.5f * std::sin(0.02f * float(i));  // RMS about 0.3536
  }
  u.run(sig);
  auto target = [](float rms) { return 1.0f / (1.0f + (rms * 128.0f - 1.0f) * 0.5f); };
  EXPECT_NEAR(u.k->gainLeft, target(0.25f), 1e-4);
  EXPECT_NEAR(u.k->gainRight, target(0.35355f), 2e-4);
  EXPECT_EQ(u.k->rmsIndex, frames & 8191);
}

TEST(Compressor, NotANumberInTheDetectorBlockZeroesIt) {
  for (float stereo : {0.0f, 1.0f}) {
    Unit u;
    Settings s;
    s.mode = 2;
    s.stereo = stereo;
    s.threshold = 0;
    s.release = 8;
    u.set(s);
    u.k->gainLeft = u.k->gainRight = 0.25f;
    u.k->rmsSumLeft = u.k->rmsSumRight = -1.0f;  // as if rounding had driven the sum below zero
    auto sig = constant(128, 0.0f, 0.0f);
    u.k->process(sig.data(), 128, u.work.data());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(u.work[i], 0.0f);
    // Level 0: the gain recovers with the release, no non-number reaches it.
    EXPECT_FALSE(std::isnan(u.k->gainLeft));
    EXPECT_GT(u.k->gainLeft, 0.99f);
    EXPECT_GT(u.k->gainRight, 0.99f);
  }
}

TEST(Compressor, BothSidesShareTheLookaheadIndex) {
  Unit u;
  Settings s;
  s.mode = 1;
  s.stereo = 1;
  s.lookahead = 2;  // 88 samples: ring of 89
  u.set(s);
  std::vector<float> sig(2 * 1000);
  for (int i = 0; i < 1000; ++i) {
    sig[2 * i] = float(i) * 0.001f;
    sig[2 * i + 1] = -float(i) * 0.001f;
  }
  auto in = sig;
  int frames = 0;
  for (int n : {1, 127, 128, 50, 3, 280, 211, 200}) {
    u.k->process(sig.data() + 2 * frames, n, u.work.data());
    frames += n;
    EXPECT_EQ(u.k->lookaheadIndex, frames % 89);
  }
  for (int i = 89; i < 1000; ++i) {
    ASSERT_EQ(sig[2 * i], in[2 * (i - 89)]);
    ASSERT_EQ(sig[2 * i + 1], in[2 * (i - 89) + 1]);
  }
}

}  // namespace
}  // namespace kalidor
