// The 150 Hz low shelf: switching, coefficients, gains below and above the corner, and the
// left-then-right direct form I with state kept across blocks and across a switch-off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/effects.h"

namespace kalidor {
namespace {

// Clears every byte, filter states included, so a test can tell what set or process wrote from
// what was left alone. The cast to void* keeps compilers from warning about clearing a class
// object.
BassBoost zeroed() {
  BassBoost b;
  std::memset(static_cast<void*>(&b), 0, sizeof b);
  return b;
}

// Interleaved stereo with different sides, so that swapped or mixed sides show up. The left sine
// carries small steps from (i * 13) % 7, for example 0.06 at frame 1 and 0.05 at frame 2; the
// right is a plain cosine.
std::vector<float> testSignal(int frames) {
  std::vector<float> s(2 * frames);
  for (int i = 0; i < frames; ++i) {
    s[2 * i] = std::sin(0.01f * float(i)) * 0.5f + float((i * 13) % 7) * 0.01f;
    s[2 * i + 1] = std::cos(0.03f * float(i)) * 0.25f;
  }
  return s;
}

TEST(BassBoost, SmallValuesSwitchOffAndPassBitForBit) {
  // 0.5 is the largest value that still rounds to 0, as the tie goes to the even number.
  const float offValues[] = {0.0f, 0.25f, 0.5f};
  for (float p : offValues) {
    BassBoost b = zeroed();
    SynthRates rates;
    b.set(p, rates);
    EXPECT_EQ(b.enabled, 0) << p;
    EXPECT_EQ(b.b0, 0.0f) << p;  // coefficients are not computed
    auto in = testSignal(128);
    auto out = in;
    b.process(out.data(), 128);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0) << p;
    EXPECT_EQ(b.y1L, 0.0f);
  }
}

TEST(BassBoost, EnabledIsTheRoundedParameter) {
  struct Case {
    float p;
    // 1.5 and 2.5 both give 2: ties go to the even neighbour, where rounding halves up would turn
    // 2.5 into 3.
    int enabled;
  } cases[] = {{0.51f, 1}, {1.0f, 1}, {1.5f, 2}, {2.5f, 2}, {64.0f, 64}, {127.0f, 127}, {128.0f, 128}};
  for (const Case& c : cases) {
    BassBoost b = zeroed();
    b.set(c.p, SynthRates{});
    EXPECT_EQ(b.enabled, c.enabled) << c.p;
  }
}

// The cookbook low shelf (slope 1) in double precision.
struct Reference {
  double a1, a2, b0, b1, b2;
};
Reference cookbook(double p, double sampleRate) {
  // A is the square root of the shelf's gain: p = 64 gives A = 1.414 and a low-frequency gain of
  // 2. All five results are divided by a0, so the filter needs no sixth coefficient, and they are
  // returned in the field order a1, a2, b0, b1, b2.
  double A = std::pow(2.0, p / 128.0);
  double w = 2.0 * M_PI * 150.0 / sampleRate;
  double c = std::cos(w), S = std::sqrt(2.0 * A) * std::sin(w);
  double a0 = (A + 1) + (A - 1) * c + S;
  return {-2 * ((A - 1) + (A + 1) * c) / a0, ((A + 1) + (A - 1) * c - S) / a0,
          A * ((A + 1) - (A - 1) * c + S) / a0, 2 * A * ((A - 1) - (A + 1) * c) / a0,
          A * ((A + 1) - (A - 1) * c - S) / a0};
}

TEST(BassBoost, CoefficientsAreTheCookbookShelf) {
  struct Case {
    float p;
    int rate;
  } cases[] = {{1, 44100}, {32, 44100}, {64, 44100}, {127, 44100}, {128, 44100}, {90, 48000}, {90, 22050}};
  for (const Case& c : cases) {
    SynthRates rates;
    rates.setSampleRate(c.rate);
    BassBoost b = zeroed();
    b.set(c.p, rates);
    Reference r = cookbook(c.p, c.rate);
    // The reference is in double and the unit in float, so they are compared within a small
    // absolute tolerance, not bit for bit.
    EXPECT_NEAR(b.a1, r.a1, 2e-6) << c.p << " " << c.rate;
    EXPECT_NEAR(b.a2, r.a2, 2e-6) << c.p << " " << c.rate;
    EXPECT_NEAR(b.b0, r.b0, 2e-6) << c.p << " " << c.rate;
    EXPECT_NEAR(b.b1, r.b1, 2e-6) << c.p << " " << c.rate;
    EXPECT_NEAR(b.b2, r.b2, 2e-6) << c.p << " " << c.rate;
  }
}

// Steady-state gain of a sine of the given frequency through the boost (left side).
double gainAt(float p, double hz) {
  BassBoost b = zeroed();
  b.set(p, SynthRates{});
  // One second at 44100 Hz, the rate that the reference angle in the sine below also assumes. The
  // right side stays silent.
  const int frames = 44100;
  std::vector<float> s(2 * frames);
  for (int i = 0; i < frames; ++i) s[2 * i] = float(std::sin(2 * M_PI * hz * i / 44100.0));
  // Runs in blocks of 128 frames; 44100 is 344 * 128 + 68, so the last block has 68.
  for (int i = 0; i < frames; i += 128) b.process(s.data() + 2 * i, std::min(128, frames - i));
  double peak = 0;
  // Only the second half is measured, once the filter's start-up transient has died away. At 10 Hz
  // that half still holds five full cycles, so a peak is certain to be in it.
  for (int i = frames / 2; i < frames; ++i) peak = std::max(peak, double(std::fabs(s[2 * i])));
  return peak;
}

TEST(BassBoost, ShelfGainBelowTheCornerIsTwoToThePOver64) {
  const float values[] = {16, 64, 127};
  for (float p : values) {
    // The gain is the square of the reference's A: 16 gives about 1.19, 64 gives 2 and 127 gives
    // about 3.96.
    double expected = std::pow(2.0, p / 64.0);
    EXPECT_NEAR(gainAt(p, 10.0), expected, 0.01 * expected) << p;   // far below 150 Hz
    EXPECT_NEAR(gainAt(p, 8000.0), 1.0, 0.01) << p;                  // far above: unity
    double corner = gainAt(p, 150.0);
    EXPECT_GT(corner, 1.0) << p;
    EXPECT_LT(corner, expected) << p;
  }
  // 127 is 11.9 dB.
  EXPECT_NEAR(20 * std::log10(gainAt(127, 10.0)), 11.9, 0.1);
}

TEST(BassBoost, DirectFormOneLeftThenRight) {
  BassBoost b = zeroed();
  b.set(100, SynthRates{});
  // Taken before processing, for its coefficients only; the states start at zero in both
  // computations.
  const BassBoost before = b;
  auto in = testSignal(300);
  auto out = in;
  b.process(out.data(), 300);
  // Each side is its own direct form I: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
  for (int side = 0; side < 2; ++side) {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int i = 0; i < 300; ++i) {
      float x = in[2 * i + side];
      // Compared exactly, so the terms must be added in this order: another grouping can round
      // differently.
      float y = before.b0 * x + before.b1 * x1 + before.b2 * x2 - before.a1 * y1 - before.a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      ASSERT_EQ(out[2 * i + side], y) << side << " " << i;
    }
    // After the last frame the stored states must be the last two inputs and outputs of that side,
    // or the next block would start wrongly.
    EXPECT_EQ(side ? b.y1R : b.y1L, y1);
    EXPECT_EQ(side ? b.y2R : b.y2L, y2);
    EXPECT_EQ(side ? b.x1R : b.x1L, x1);
    EXPECT_EQ(side ? b.x2R : b.x2L, x2);
  }
}

// Each side from its own stored state (all eight states different), over blocks of several
// lengths (odd and even), against the one-side direct form run frame by frame with the states
// carried; process and processNarrow alike.
TEST(BassBoost, EachSideFromItsOwnStateOverBlocks) {
  struct Case {
    float p;
    std::vector<int> blocks;
    bool narrow;
  } cases[] = {{100, {1, 2, 3, 7, 128}, false}, {40, {128, 1, 64}, false}, {127, {5, 300, 2}, false},
               {64.6f, {129, 8, 9}, false},   {90, {130, 4, 6, 257, 131}, false},
               {100, {1, 2, 3, 7, 128}, true}, {127, {5, 300, 2}, true},
               {64.6f, {129, 8, 9}, true}};
  for (const Case& c : cases) {
    BassBoost b = zeroed();
    b.set(c.p, SynthRates{});
    // Eight different values, all exact in binary, so a state read from the wrong side or the
    // wrong delay cannot go unnoticed.
    b.x1L = 0.125f, b.x2L = -0.25f, b.y1L = 0.375f, b.y2L = -0.0625f;
    b.x1R = -0.5f, b.x2R = 0.75f, b.y1R = -0.3125f, b.y2R = 0.1875f;
    // Copied before any block runs, one row per side in the order x1, x2, y1, y2.
    float st[2][4] = {{b.x1L, b.x2L, b.y1L, b.y2L}, {b.x1R, b.x2R, b.y1R, b.y2R}};
    const BassBoost k = b;
    int total = 0;
    for (int n : c.blocks) total += n;
    const auto in = testSignal(total);
    auto out = in;
    int at = 0;
    for (int n : c.blocks) {
      if (c.narrow) {
        b.processNarrow(out.data() + 2 * at, n);
      } else {
        // The offset counts frames and each frame is two floats, hence 2 * at. Blocks 1, 2, 3, 7,
        // 128 start at frames 0, 1, 3, 6 and 13.
        b.process(out.data() + 2 * at, n);
      }
      at += n;
    }
    for (int side = 0; side < 2; ++side) {
      // References, so the loop advances st itself and leaves the expected final states in it for
      // the checks after both sides.
      float& x1 = st[side][0];
      float& x2 = st[side][1];
      float& y1 = st[side][2];
      float& y2 = st[side][3];
      // The reference runs over all frames in one go, without regard to block borders, so a state
      // lost or altered between blocks shows as a mismatch from there on.
      for (int i = 0; i < total; ++i) {
        const float x = in[2 * i + side];
        const float y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        ASSERT_EQ(std::memcmp(&out[2 * i + side], &y, sizeof y), 0) << c.p << (c.narrow ? " narrow" : "") << " side " << side
                                                                  << " frame " << i;
      }
    }
    EXPECT_EQ(b.x1L, st[0][0]) << c.p;
    EXPECT_EQ(b.x2L, st[0][1]) << c.p;
    EXPECT_EQ(b.y1L, st[0][2]) << c.p;
    EXPECT_EQ(b.y2L, st[0][3]) << c.p;
    EXPECT_EQ(b.x1R, st[1][0]) << c.p;
    EXPECT_EQ(b.x2R, st[1][1]) << c.p;
    EXPECT_EQ(b.y1R, st[1][2]) << c.p;
    EXPECT_EQ(b.y2R, st[1][3]) << c.p;
  }
}

TEST(BassBoost, BlocksJoinSeamlessly) {
  auto in = testSignal(256);
  BassBoost whole = zeroed(), split = zeroed();
  whole.set(80, SynthRates{});
  split.set(80, SynthRates{});
  auto a = in, b = in;
  whole.process(a.data(), 256);
  split.process(b.data(), 100);
  // 200 floats are 100 frames, so the second call begins exactly where the first ended, and 100 +
  // 156 covers the 256 frames.
  split.process(b.data() + 200, 156);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(BassBoost, SwitchedOffKeepsStateAndCoefficientsAndResumes) {
  auto in = testSignal(384);
  BassBoost ref = zeroed(), b = zeroed();
  ref.set(70, SynthRates{});
  b.set(70, SynthRates{});
  auto r = in, x = in;
  ref.process(r.data(), 128);
  // The offset of 512 floats is frame 256. The reference goes from frame 127 straight to 256,
  // which is what a unit that holds its states while off should produce.
  ref.process(r.data() + 512, 128);  // the reference skips the middle block
  b.process(x.data(), 128);
  // 0.3 rounds to 0 and switches the boost off; the states from the first block must survive both
  // this call and the process call that follows.
  b.set(0.3f, SynthRates{});
  b.process(x.data() + 256, 128);  // off: untouched
  EXPECT_EQ(std::memcmp(x.data() + 256, in.data() + 256, 256 * sizeof(float)), 0);
  // Setting 70 again must not clear the states: the third block matches the reference only if it
  // continues from the end of the first.
  b.set(70, SynthRates{});
  b.process(x.data() + 512, 128);
  EXPECT_EQ(std::memcmp(x.data() + 512, r.data() + 512, 256 * sizeof(float)), 0);
}

}  // namespace
}  // namespace kalidor
