// The distortion unit's conversions and its ten types in mono and stereo, and the
// types 10 and above left to the implementer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/filter.h"

namespace kalidor {
namespace {

const SynthRates rates44{};

Distortion make(float type, float gain, float a, float b) {
  Distortion d{};
  d.reset();
  float p[4] = {type, gain, a, b};
  d.setParams(p, rates44);
  return d;
}

std::vector<float> mono(Distortion& d, std::vector<float> x) {
  d.processMono(x.data(), int(x.size()));
  return x;
}

TEST(Distortion, Gain) {
  struct Case {
    float p, gain;
  } cases[] = {{0, 0.25f}, {32, 1.0f}, {96, 16.0f}, {128, 64.0f}, {48, 2.0f}};
  for (const Case& c : cases) EXPECT_EQ(make(1, c.p, 128, 64).gain, c.gain) << c.p;
}

struct Point {
  float in, out;
};

TEST(Distortion, Arctangent) {
  Distortion d = make(1, 32, 128, 64);
  EXPECT_NEAR(d.outputScale, 1.2732395f, 1e-6f);
  EXPECT_EQ(d.bias, 0.0f);
  const Point points[] = {{1.0f, 0.999995f}, {0.5f, 0.59034f}, {2.0f, 1.40966f},
                          {-3.0f, -1.59033f}, {10.0f, 1.87310f}, {0.0f, 0.0f}};
  for (const Point& p : points) EXPECT_NEAR(mono(d, {p.in})[0], p.out, 1e-5f) << p.in;
  // Keeps rising towards 2 for large inputs.
  EXPECT_GT(mono(d, {1000.0f})[0], 1.99f);
  EXPECT_LT(mono(d, {1000.0f})[0], 2.0f);
  // Parameter A scales the output; B adds a bias of (B − 64) / 64 × gain before the curve.
  Distortion half = make(1, 32, 64, 64);
  EXPECT_NEAR(mono(half, {1.0f})[0], 0.4999975f, 1e-5f);
  Distortion biased = make(1, 48, 128, 96);
  EXPECT_EQ(biased.bias, 1.0f);  // 0.5 × gain 2
  EXPECT_NEAR(biased.outputScale, 1.0f / std::atan(2.0f), 1e-6f);
  EXPECT_NEAR(mono(biased, {0.5f})[0], fastAtan(2.0f) * biased.outputScale, 1e-6f);
}

TEST(Distortion, Clip) {
  Distortion d = make(2, 32, 128, 64);
  EXPECT_EQ(d.outputScale, 1.0f);
  const Point points[] = {{0.5f, 0.5f}, {1.5f, 1.0f}, {-2.0f, -1.0f}, {-0.25f, -0.25f}};
  for (const Point& p : points) EXPECT_EQ(mono(d, {p.in})[0], p.out) << p.in;
  Distortion biased = make(2, 32, 128, 96);
  EXPECT_EQ(biased.bias, 0.5f);
  EXPECT_EQ(mono(biased, {0.25f})[0], 0.75f);
  EXPECT_EQ(mono(biased, {0.8f})[0], 1.0f);
  Distortion quiet = make(2, 48, 32, 64);  // gain 2, output 0.25
  EXPECT_EQ(mono(quiet, {0.25f})[0], 0.125f);
  EXPECT_EQ(mono(quiet, {3.0f})[0], 0.25f);
}

// The shaping loops run eight and four samples at a time: every sample, wherever it falls, as the
// sample formula gives it (fastAtan for Arctangent, the two comparisons for Clip), on values
// around the range switch of fastAtan, zeros, subnormals, infinities and NaNs.
TEST(Distortion, ArctangentAndClipLanesFollowTheSampleFormulas) {
  const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                         std::nextafter(1.0f, 2.0f), 1.0e-40f, -1.0e-40f, 3.0e38f, -3.0e38f, INFINITY,
                         -INFINITY, NAN, 0.5f, -7.0f};
  uint32_t seed = 9;
  for (int type : {1, 2}) {
    for (float gainByte : {32.0f, 96.0f}) {
      for (int n : {1, 3, 4, 7, 8, 12, 13, 17, 128}) {
        Distortion d = make(static_cast<float>(type), gainByte, 100, 80);
        std::vector<float> x(n);
        for (int i = 0; i < n; ++i) {
          seed = nextRandom(seed);
          x[i] = (seed >> 28) < 5 ? edges[(seed >> 8) % 16] : 4.0f * (frac23(seed) - 0.5f);
        }
        const std::vector<float> y = mono(d, x);
        for (int i = 0; i < n; ++i) {
          float want = x[i] * d.gain + d.bias;
          if (type == 1) {
            want = fastAtan(want) * d.outputScale;
          } else {
            want = want > 1.0f ? 1.0f : want;
            want = want < -1.0f ? -1.0f : want;
            want = want * d.outputScale;
          }
          SCOPED_TRACE(testing::Message() << "type " << type << ", " << n << " samples, sample " << i << " of "
                                          << x[i]);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i]));
          } else {
            EXPECT_EQ(floatBits(y[i]), floatBits(want));
          }
        }
      }
    }
  }
}

TEST(Distortion, Crush) {
  Distortion d = make(3, 32, 10, 3);
  EXPECT_EQ(d.crushStep, 2561);
  EXPECT_NEAR(d.crushScale, 12.795002f, 1e-5f);
  EXPECT_EQ(d.crushMask, 0x600);
  const Point points[] = {{0.5f, 0.4533081f}, {-0.5f, -0.4533081f}, {0.01f, 0.046875f},
                          {1.2f, 0.9530945f}, {-1.3f, -0.9530945f}, {0.0f, 0.046875f}};
  for (const Point& p : points) EXPECT_NEAR(mono(d, {p.in})[0], p.out, 1e-7f) << p.in;
  // Out-of-range values clamp to ±32767 before the mask.
  Distortion plain = make(3, 32, 0, 0);
  EXPECT_EQ(plain.crushStep, 1);
  EXPECT_EQ(plain.crushScale, 32768.0f);
  EXPECT_EQ(mono(plain, {0.5f})[0], 0.5f);
  EXPECT_EQ(mono(plain, {3.0f})[0], 32767.0f / 32768.0f);
  EXPECT_EQ(mono(plain, {-3.0f})[0], -32767.0f / 32768.0f);
  // A product that wraps in 32 bits wraps as two's complement, then clamps.
  Distortion wide = make(3, 128, 127, 0);  // scale 32768/32513 × 64, step 32513
  auto wrapped = mono(wide, {0.5f, 1e9f, -1e9f, INFINITY, NAN});
  for (float v : wrapped) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 1.0f);
  }
  // 0.5 × 64.502 → 32; × 32513 = 1040416 → clamped to 32767.
  EXPECT_EQ(wrapped[0], 32767.0f / 32768.0f);
}

TEST(Distortion, Decimate) {
  Distortion d = make(4, 0, 100, 0);
  EXPECT_EQ(d.holdStep, 0x383337C0u);
  std::vector<float> x(20);
  for (int i = 0; i < 20; ++i) x[i] = float(i + 1);
  auto y = mono(d, x);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], 0.0f) << i;
  EXPECT_EQ(y[4], 5.0f);
  // The hold clock carries about every 4.56 samples; between carries the value is held.
  int changes = 0;
  for (int i = 5; i < 20; ++i) changes += y[i] != y[i - 1];
  EXPECT_EQ(changes, 3);
  // The held value is taken over bit for bit (a NaN payload, −0).
  uint32_t payload = 0x7FC12345u;
  float nan;
  std::memcpy(&nan, &payload, 4);
  Distortion e = make(4, 0, 128, 0);  // holdStep 0: 2 × 2^31 wraps to 0, never carries
  EXPECT_EQ(e.holdStep, 0u);
  Distortion every = make(4, 0, 127.99f, 0);
  // holdStep just below 2^32: no carry at the first sample, then a carry at nearly every one.
  std::vector<float> z = {5.0f, nan, -0.0f};
  auto held = mono(every, z);
  EXPECT_EQ(held[0], 0.0f);
  EXPECT_EQ(floatBits(held[1]), 0x7FC12345u);
  EXPECT_EQ(floatBits(held[2]), 0x80000000u);
  EXPECT_EQ(mono(e, {1, 2, 3}), (std::vector<float>{0, 0, 0}));
}

TEST(Distortion, FilterTypesUseFilterAInMono) {
  for (int type = 5; type <= 9; ++type) {
    Distortion d = make(float(type), 0, 80, 40);
    EXPECT_EQ(d.filterA.mode, type - 4);
    EXPECT_EQ(d.filterB.mode, type - 4);
    StateVariableFilter alone{};
    alone.reset();
    float p[3] = {float(type - 4), 80, 40};
    alone.setParams(p, rates44);
    std::vector<float> x(50), ref(50);
    for (int i = 0; i < 50; ++i) x[i] = ref[i] = std::sin(0.4f * float(i));
    x = mono(d, x);
    alone.process(ref.data(), ref.data(), 50);
    EXPECT_EQ(x, ref) << type;
    EXPECT_EQ(d.filterB.low, 0.0f);
    EXPECT_EQ(d.filterB.band, 0.0f);
  }
}

TEST(Distortion, StereoPerSampleTypesAreMonoOverBothSides) {
  std::vector<float> x(64);
  for (int i = 0; i < 64; ++i) x[i] = 1.7f * std::sin(0.37f * float(i)) + (i % 2 ? 0.2f : -0.1f);
  struct Case {
    float type, gain, a, b;
  } cases[] = {{0, 32, 0, 0}, {1, 40, 100, 70}, {2, 50, 90, 60}, {3, 32, 10, 3}};
  for (const Case& c : cases) {
    Distortion m = make(c.type, c.gain, c.a, c.b), s = m;
    std::vector<float> a = x, b = x;
    m.processMono(a.data(), 64);
    s.processStereo(b.data(), 32);
    EXPECT_EQ(a, b) << c.type;
  }
}

TEST(Distortion, StereoDecimateHoldsBothSides) {
  Distortion d = make(4, 0, 100, 0);
  std::vector<float> x(40);
  for (int i = 0; i < 20; ++i) {
    x[2 * i] = float(i + 1);
    x[2 * i + 1] = -float(i + 1);
  }
  d.processStereo(x.data(), 20);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(x[2 * i], 0.0f);
    EXPECT_EQ(x[2 * i + 1], 0.0f);
  }
  EXPECT_EQ(x[8], 5.0f);
  EXPECT_EQ(x[9], -5.0f);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(x[2 * i + 1], -x[2 * i]);
  EXPECT_EQ(d.heldRight, -d.heldLeft);
}

TEST(Distortion, StereoFilterTypesFilterEachSide) {
  for (int type = 5; type <= 9; ++type) {
    Distortion d = make(float(type), 0, 70, 50);
    StateVariableFilter alone{};
    alone.reset();
    float p[3] = {float(type - 4), 70, 50};
    alone.setParams(p, rates44);
    StateVariableFilter other = alone;
    std::vector<float> x(80), left(40), right(40);
    for (int i = 0; i < 40; ++i) {
      x[2 * i] = left[i] = std::sin(0.3f * float(i));
      x[2 * i + 1] = right[i] = float(i % 5) - 2.0f;
    }
    d.processStereo(x.data(), 40);
    alone.process(left.data(), left.data(), 40);
    other.process(right.data(), right.data(), 40);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(x[2 * i], left[i]) << type;
      ASSERT_EQ(x[2 * i + 1], right[i]) << type;
    }
    EXPECT_EQ(d.filterA.stride, 2);
    EXPECT_EQ(d.filterB.stride, 2);
  }
}

// Types 10 and above pass the signal unchanged, mono and stereo. The
// parameter set takes type AND 15: 10..15 set only the type and the gain, 19 sets Crush's fields.
TEST(Distortion, Types10AndAbovePassThrough) {
  std::vector<float> x = {0.5f, -1.5f, 3.0f, 0.0f, -0.25f, 7.0f};
  for (float type : {10.0f, 11.0f, 15.0f, 16.0f, 19.0f, 21.0f, 128.0f}) {
    Distortion d = make(type, 100, 50, 30);
    EXPECT_EQ(mono(d, x), x) << type;
    std::vector<float> s = x;
    d.processStereo(s.data(), 3);
    EXPECT_EQ(s, x) << type;
    EXPECT_EQ(d.holdPhase, 0u);
  }
  Distortion d = make(3, 32, 10, 3);
  float p[4] = {12, 64, 100, 100};
  d.setParams(p, rates44);
  EXPECT_EQ(d.type, 12);
  EXPECT_EQ(d.gain, 4.0f);
  EXPECT_EQ(d.crushStep, 2561);  // untouched
  float q[4] = {19, 32, 20, 1};
  d.setParams(q, rates44);
  EXPECT_EQ(d.crushStep, 5121);
  EXPECT_EQ(d.crushMask, 0x200);
}

TEST(Distortion, SetParamsKeepsTheOtherTypesFieldsAndResetClearsTheState) {
  Distortion d = make(3, 32, 10, 3);
  float p[4] = {1, 32, 128, 64};
  d.setParams(p, rates44);
  EXPECT_EQ(d.crushStep, 2561);
  EXPECT_EQ(d.crushMask, 0x600);
  d.holdPhase = 77;
  d.heldLeft = 1;
  d.heldRight = 2;
  d.filterA.low = 3;
  d.filterB.band = 4;
  d.filterA.stride = 2;
  d.reset();
  EXPECT_EQ(d.holdPhase, 0u);
  EXPECT_EQ(d.heldLeft, 0.0f);
  EXPECT_EQ(d.heldRight, 0.0f);
  EXPECT_EQ(d.filterA.low, 0.0f);
  EXPECT_EQ(d.filterB.band, 0.0f);
  EXPECT_EQ(d.filterA.stride, 1);
  EXPECT_EQ(d.type, 1);
}

}  // namespace
}  // namespace kalidor
