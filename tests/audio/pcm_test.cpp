// The float-to-16-bit conversion of the output: scaling, ties to even, clipping, and defined values
// for samples no mix should produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/pcm.h"

namespace kalidor {
namespace {

struct Case {
  float sample;
  float scale;
  int16_t expected;
};

TEST(Pcm16, RoundsTiesToEvenAndClipsAt32600) {
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.0f, 32768.0f, 0},
      {-0.0f, 32768.0f, 0},
      {2.5f, 1.0f, 2},
      {3.5f, 1.0f, 4},
      {-2.5f, 1.0f, -2},
      {-3.5f, 1.0f, -4},
      {0.5f, 1.0f, 0},
      {1.5f, 1.0f, 2},
      {2.4f, 1.0f, 2},
      {2.6f, 1.0f, 3},
      {32599.4f, 1.0f, 32599},
      {32600.0f, 1.0f, 32600},
      {32600.5f, 1.0f, 32600},
      {32600.6f, 1.0f, 32600},  // rounds to 32 601, clipped
      {-32600.6f, 1.0f, -32600},
      {32767.0f, 1.0f, 32600},
      {1.0f, 32768.0f, 32600},   // full scale at volume 1
      {-1.0f, 32768.0f, -32600},
      {0.5f, 32768.0f, 16384},
      {-0.25f, 32768.0f, -8192},
      {100.0f, 32768.0f, 32600},
      {3e9f, 1.0f, 32600},       // beyond 32-bit integers
      {-3e9f, 1.0f, -32600},
      {1e38f, 1e10f, 32600},     // scaled to infinity
      {inf, 32768.0f, 32600},
      {-inf, 32768.0f, -32600},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convertSampleToPcm16(c.sample, c.scale), c.expected) << c.sample << " x " << c.scale;
}

TEST(Pcm16, NanIsSilence) {
  EXPECT_EQ(convertSampleToPcm16(std::numeric_limits<float>::quiet_NaN(), 32768.0f), 0);
  EXPECT_EQ(convertSampleToPcm16(-std::numeric_limits<float>::quiet_NaN(), 32768.0f), 0);
  EXPECT_EQ(convertSampleToPcm16(std::numeric_limits<float>::signaling_NaN(), 32768.0f), 0);
  // Infinity times a zero volume is NaN.
  EXPECT_EQ(convertSampleToPcm16(std::numeric_limits<float>::infinity(), 0.0f), 0);
}

TEST(Pcm16, ConvertsSamplesInOrder) {
  std::vector<float> in = {0.25f, -0.25f, 1.0f, -1.0f, 0.0f, 2.5f / 32768.0f};
  std::vector<int16_t> out(in.size(), 123);
  convertToPcm16(in.data(), out.data(), in.size(), 32768.0f);
  EXPECT_EQ(out, (std::vector<int16_t>{8192, -8192, 32600, -32600, 0, 2}));
  // A count of 0 writes nothing.
  std::vector<int16_t> untouched(2, 7);
  convertToPcm16(in.data(), untouched.data(), 0, 32768.0f);
  EXPECT_EQ(untouched, (std::vector<int16_t>{7, 7}));
}

// The block conversion gives, sample by sample, what the one-sample conversion gives: around the
// limits, at ties, for NaNs, infinities, subnormals and signed zeros, and at every count and
// position (the eight-sample groups and the tail).
TEST(Pcm16, BlockConversionAgreesWithTheSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f, -0.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 32599.5f, 32600.0f,
                               32600.25f, 32600.5f, 32601.0f, 40000.0f, -32599.5f, -32600.0f, -32600.5f,
                               -32600.75f, -40000.0f, 1e30f, -1e30f, inf, -inf, nan, -nan,
                               std::numeric_limits<float>::denorm_min(), -1e-40f,
                               std::nextafter(32600.5f, 0.0f), std::nextafter(-32600.5f, 0.0f)};
  uint32_t state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 1664525u + 1013904223u;
    values.push_back(static_cast<float>(static_cast<int32_t>(state)) / 65536.0f);
  }
  for (float scale : {1.0f, 32768.0f, 0.0f, 0.5f}) {
    for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), values.size()}) {
      for (size_t start : {size_t(0), size_t(3)}) {
        if (start + count > values.size()) continue;
        std::vector<int16_t> out(count + 1, 77);
        convertToPcm16(values.data() + start, out.data(), count, scale);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(out[i], convertSampleToPcm16(values[start + i], scale))
              << values[start + i] << " x " << scale << " at " << i << " of " << count;
        EXPECT_EQ(out[count], 77) << "written past the count " << count;
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
