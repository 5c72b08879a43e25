// The modulated delay: parameter conversions, the bypass at a mix of 64, the tap positions of both
// sides (the right tap one sample further back), interpolation, feedback and the send form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/effects.h"

namespace kalidor {
namespace {

struct Unit {
  std::vector<float> left, right;
  ModDelay d{};
  explicit Unit(int length) : left(length), right(length) {
    d.attach(left.data(), right.data(), length - 1);
    d.clear();
  }
  void set(float mix, float feedback, float timeL, float timeR, float rate = 0, float depth = 0,
           float stereo = 64) {
    const float m[7] = {mix, feedback, timeL, timeR, rate, depth, stereo};
    d.set(m, SynthRates{});
  }
};

TEST(ModDelay, Conversions) {
  struct Case {
    int length;
    float m[7];
    float wet, dry, feedback;
    int32_t delayLeft, delayRight;
    uint32_t rate, depth, phaseOffset;
  } cases[] = {
      // The built-in global block: 248 samples per step, no modulation.
      {32768, {100, 80, 62, 66, 0, 0, 64}, 0.5625f, 0.4375f, 0.25f, 15376, 16368, 1928, 0, 0},
      {2048, {64, 64, 0, 0, 0, 0, 64}, 0.0f, 1.0f, 0.0f, 0, 0, 1928, 0, 0},
      {2048, {0, 0, 127, 1, 64, 128, 96}, -1.0f, 0.0f, -1.0f, 1016, 8, 61685, 1023, 0x40000000u},
      {2048, {127, 127, 1.4f, 1.6f, 127, 127, 32}, 63.0f / 64, 1.0f / 64, 63.0f / 64, 11, 13, 1869866,
       1015, 0xC0000000u},
      {2048, {32, 96, 64, 64, 0, 64, 0}, -0.5f, 0.5f, 0.5f, 512, 512, 1928, 512, 0x80000000u},
      {2048, {96, 32, 0.0625f, 0.0625f, 0, 1, 128}, 0.5f, 0.5f, -0.5f, 0, 0, 1928, 8, 0x80000000u},
      {32768, {128, 64, 127, 127, 0, 0, 65}, 1.0f, 0.0f, 0.0f, 31496, 31496, 1928, 0, 0x02000000u},
  };
  for (const Case& c : cases) {
    Unit u(c.length);
    u.d.set(c.m, SynthRates{});
    EXPECT_EQ(u.d.wet, c.wet) << c.m[0];
    EXPECT_EQ(u.d.dry, c.dry) << c.m[0];
    EXPECT_EQ(u.d.feedback, c.feedback) << c.m[1];
    EXPECT_EQ(u.d.delayLeft, c.delayLeft) << c.m[2];
    EXPECT_EQ(u.d.delayRight, c.delayRight) << c.m[3];
    EXPECT_EQ(u.d.rate, c.rate) << c.m[4];
    EXPECT_EQ(u.d.depth, c.depth) << c.m[5];
    EXPECT_EQ(u.d.phaseOffset, c.phaseOffset) << c.m[6];
  }
}

TEST(ModDelay, RateRangeInHertz) {
  struct Case {
    float m, hz;
  } cases[] = {{0, 0.0198f}, {64, 0.633f}, {127, 19.2f}};
  for (const Case& c : cases) {
    Unit u(2048);
    u.set(100, 64, 10, 10, c.m);
    double hz = double(u.d.rate) * 44100.0 / 4294967296.0;
    EXPECT_NEAR(hz, c.hz, c.hz * 0.005) << c.m;
  }
  // Halved at twice the sample rate.
  Unit u(2048);
  SynthRates r;
  r.setSampleRate(88200);
  const float m[7] = {100, 64, 10, 10, 64, 0, 64};
  u.d.set(m, r);
  EXPECT_NEAR(double(u.d.rate), 61685.0 / 2, 1.0);
}

TEST(ModDelay, MixOf64PassesBitForBitAndFreezes) {
  Unit u(2048);
  u.set(100, 90, 10, 20, 64, 50, 80);
  std::vector<float> block(256);
  for (int i = 0; i < 256; ++i) block[i] = float(i % 17) * 0.03f - 0.2f;
  u.d.processInsert(block.data(), 128);  // fill the lines a little
  const auto lines = u.left;
  const uint32_t phase = u.d.phase;
  const int32_t w = u.d.writeIndex;
  u.set(64, 90, 10, 20, 64, 50, 80);
  auto in = block;
  u.d.processInsert(block.data(), 128);
  EXPECT_EQ(std::memcmp(in.data(), block.data(), 256 * sizeof(float)), 0);
  std::vector<float> master(256, 0.5f);
  u.d.processSend(in.data(), master.data(), 128);
  for (float v : master) EXPECT_EQ(v, 0.5f);
  EXPECT_EQ(u.d.phase, phase);
  EXPECT_EQ(u.d.writeIndex, w);
  EXPECT_EQ(u.left, lines);
}

// First frame at which a side of the output is nonzero, after an impulse in frame 0.
int firstNonzero(const std::vector<float>& s, int side, int from = 0) {
  for (size_t i = from; i < s.size() / 2; ++i)
    if (s[2 * i + side] != 0.0f) return int(i);
  return -1;
}

TEST(ModDelay, FixedTapsRightAtDelayLeftOneSampleEarlier) {
  struct Case {
    int length;
    float timeL, timeR;
    int echoL, echoR;
  } cases[] = {
      {2048, 10, 10, 79, 80},        {2048, 1, 127, 7, 1016},      {2048, 127, 3, 1015, 24},
      {32768, 62, 66, 15375, 16368}, {32768, 1, 1, 247, 248},      {32768, 127, 127, 31495, 31496},
  };
  for (const Case& c : cases) {
    Unit u(c.length);
    u.set(128, 64, c.timeL, c.timeR);  // wet 1, dry 0, no feedback
    const int frames = c.length;
    std::vector<float> s(2 * frames, 0.0f);
    s[0] = 1.0f;
    s[1] = -1.0f;
    for (int i = 0; i < frames; i += 128) u.d.processInsert(s.data() + 2 * i, std::min(128, frames - i));
    EXPECT_EQ(firstNonzero(s, 0), c.echoL) << c.timeL;
    EXPECT_EQ(firstNonzero(s, 1), c.echoR) << c.timeR;
    EXPECT_EQ(s[2 * c.echoL], 1.0f);
    EXPECT_EQ(s[2 * c.echoR + 1], -1.0f);
    EXPECT_EQ(firstNonzero(s, 0, c.echoL + 1), -1);
    EXPECT_EQ(firstNonzero(s, 1, c.echoR + 1), -1);
  }
}

TEST(ModDelay, BaseDelayZeroReadsAroundTheWholeLine) {
  // The tap is read before the input is written: at D = 0 the right tap is the entry at w, written
  // a whole line earlier, and the left tap its successor, mask samples back.
  Unit u(2048);
  u.set(128, 64, 0, 0);
  std::vector<float> s(2 * 4096, 0.0f);
  s[0] = 1.0f;
  s[1] = 1.0f;
  for (int i = 0; i < 4096; i += 128) u.d.processInsert(s.data() + 2 * i, 128);
  EXPECT_EQ(firstNonzero(s, 0), 2047);
  EXPECT_EQ(firstNonzero(s, 1), 2048);
}

TEST(ModDelay, InterpolatedTap) {
  // Lines hold their index; a one-frame block reads the tap at a chosen phase.
  struct Case {
    uint32_t phase, offset, depth;
    int32_t base;
    float left, right;
  } cases[] = {
      {0, 0, 0, 10, 91, 90},             // D = base, f = 0
      {0x40000000u, 0, 3, 10, 89.5f, 88.5f},  // T = 2^31: D = base + 1, f = 0.5
      {0x20000000u, 0, 4, 10, 90, 89},   // T = 2^30: M = 2^32, D = base + 1, f = 0
      {0xC0000000u, 0, 3, 10, 89.5f, 88.5f},  // falling half mirrors the rising half
      {0, 0x40000000u, 3, 10, 91, 88.5f},     // the stereo offset moves only the right tap
      {0x10000000u, 0, 1, 10, 90.875f, 89.875f}, // T = 2^29: f = 0.125
  };
  for (const Case& c : cases) {
    Unit u(2048);
    for (int i = 0; i < 2048; ++i) u.left[i] = u.right[i] = float(i);
    u.set(128, 64, 0, 0);
    u.d.delayLeft = u.d.delayRight = c.base;
    u.d.depth = c.depth;
    u.d.phase = c.phase;
    u.d.phaseOffset = c.offset;
    u.d.writeIndex = 100;
    float frame[2] = {0, 0};
    u.d.processInsert(frame, 1);
    EXPECT_EQ(frame[0], c.left) << std::hex << c.phase << " " << c.depth;
    EXPECT_EQ(frame[1], c.right) << std::hex << c.phase << " " << c.depth;
    EXPECT_EQ(u.d.writeIndex, 101);
    EXPECT_EQ(u.left[100], 0.0f);  // input plus no feedback
  }
}

TEST(ModDelay, FeedbackRepeatsEveryTapLength) {
  struct Case {
    float feedback, factor;
  } cases[] = {{96, 0.5f}, {32, -0.5f}, {64, 0.0f}};
  for (const Case& c : cases) {
    Unit u(2048);
    u.set(128, c.feedback, 20, 20);  // D = 160: right repeats every 160, left every 159
    std::vector<float> s(2 * 1024, 0.0f);
    s[0] = s[1] = 1.0f;
    for (int i = 0; i < 1024; i += 128) u.d.processInsert(s.data() + 2 * i, 128);
    float expected = 1.0f;
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(s[2 * (159 * k)], expected) << c.feedback << " " << k;
      EXPECT_EQ(s[2 * (160 * k) + 1], expected) << c.feedback << " " << k;
      expected *= c.factor;
    }
  }
}

TEST(ModDelay, DryAndWetMix) {
  struct Case {
    float mix, dry, wet;
  } cases[] = {{32, 0.5f, -0.5f}, {96, 0.5f, 0.5f}, {0, 0.0f, -1.0f}, {112, 0.25f, 0.75f}};
  for (const Case& c : cases) {
    Unit u(2048);
    u.set(c.mix, 64, 4, 4);
    std::vector<float> s(2 * 64, 0.0f);
    s[0] = s[1] = 1.0f;
    u.d.processInsert(s.data(), 64);
    EXPECT_EQ(s[0], c.dry) << c.mix;
    EXPECT_EQ(s[1], c.dry) << c.mix;
    EXPECT_EQ(s[2 * 31], c.wet) << c.mix;
    EXPECT_EQ(s[2 * 32 + 1], c.wet) << c.mix;
  }
}

// Off (mix 64, wet 0), as an insert in both forms: the buffer, the lines, the write index and the
// phase stay as they are, after blocks that were on.
TEST(ModDelay, OffInsertLeavesBufferAndStateAsTheyAre) {
  for (bool narrow : {false, true}) {
    Unit u(2048);
    u.set(100, 80, 4, 5, 60, 40, 90);
    std::vector<float> s(2 * 128);
    for (int i = 0; i < 256; ++i) s[i] = std::sin(0.07f * float(i));
    u.d.processInsert(s.data(), 128);  // on: lines, index and phase move
    u.set(64, 80, 4, 5, 60, 40, 90);
    ASSERT_EQ(u.d.wet, 0.0f);
    const auto left = u.left, right = u.right;
    const int32_t w = u.d.writeIndex;
    const uint32_t phase = u.d.phase;
    for (int i = 0; i < 256; ++i) s[i] = std::cos(0.05f * float(i));
    const auto in = s;
    if (narrow) {
      u.d.processInsertNarrow(s.data(), 128);
    } else {
      u.d.processInsert(s.data(), 128);
    }
    EXPECT_EQ(s, in) << narrow;
    EXPECT_EQ(u.left, left) << narrow;
    EXPECT_EQ(u.right, right) << narrow;
    EXPECT_EQ(u.d.writeIndex, w) << narrow;
    EXPECT_EQ(u.d.phase, phase) << narrow;
  }
}

TEST(ModDelay, ModulationMovesThePhaseAndTheTap) {
  Unit u(2048);
  u.set(128, 64, 20, 20, 127, 127, 64);
  std::vector<float> s(2 * 128);
  for (int i = 0; i < 128; ++i) s[2 * i] = s[2 * i + 1] = 1.0f;
  for (int b = 0; b < 10; ++b) u.d.processInsert(s.data(), 128);
  EXPECT_EQ(u.d.phase, uint32_t(1280u * u.d.rate));
  EXPECT_EQ(u.d.writeIndex, 1280 & 2047);
  // A modulated tap of a sine differs from the fixed one.
  Unit fixed(2048), moving(2048);
  fixed.set(128, 64, 20, 20, 100, 0, 64);
  moving.set(128, 64, 20, 20, 100, 100, 64);
  double diff = 0;
  for (int b = 0; b < 40; ++b) {
    float x[256], y[256];
    for (int i = 0; i < 128; ++i) x[2 * i] = x[2 * i + 1] = y[2 * i] = y[2 * i + 1] = std::sin(0.05f * float(b * 128 + i));
    fixed.d.processInsert(x, 128);
    moving.d.processInsert(y, 128);
    for (int i = 0; i < 256; ++i) diff += std::fabs(x[i] - y[i]);
  }
  EXPECT_GT(diff, 10.0);
}

TEST(ModDelay, SendAddsOnlyTheWetPartToTheMaster) {
  Unit u(32768);
  u.set(100, 64, 1, 2);  // wet 0.5625; left echo at 247, right at 496
  std::vector<float> send(512, 0.0f), master(1024, 0.25f);
  send[0] = 1.0f;
  for (int i = 0; i < 512; i += 128) u.d.processSend(send.data() + i, master.data() + 2 * i, 128);
  for (int i = 0; i < 512; ++i) {
    EXPECT_EQ(master[2 * i], i == 247 ? 0.25f + 0.5625f : 0.25f) << i;
    EXPECT_EQ(master[2 * i + 1], i == 496 ? 0.25f + 0.5625f : 0.25f) << i;
  }
  EXPECT_EQ(u.d.writeIndex, 512);
}

TEST(ModDelay, LongestSettingsFitTheLines) {
  // 127 steps plus the full depth plus one: 2040 of 2048 and 32520 of 32768.
  struct Case {
    int length, longest;
  } cases[] = {{2048, 2040}, {32768, 32520}};
  for (const Case& c : cases) {
    Unit u(c.length);
    u.set(128, 64, 127, 127, 0, 128, 64);
    EXPECT_EQ(u.d.delayRight + int32_t(u.d.depth) + 1, c.longest);
    EXPECT_LE(c.longest, c.length);
  }
}

TEST(ModDelay, ClearEmptiesLinesAndPositions) {
  Unit u(2048);
  u.set(100, 100, 10, 10, 50, 50, 64);
  std::vector<float> s(256, 0.7f);
  u.d.processInsert(s.data(), 128);
  u.d.clear();
  EXPECT_EQ(u.d.writeIndex, 0);
  EXPECT_EQ(u.d.phase, 0u);
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(u.left[i] == 0.0f && u.right[i] == 0.0f);
  EXPECT_EQ(u.d.wet, 0.5625f);  // parameters stay
}

}  // namespace
}  // namespace kalidor
