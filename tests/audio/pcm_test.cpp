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

}  // namespace
}  // namespace kalidor
