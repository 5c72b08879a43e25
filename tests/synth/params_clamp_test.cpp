// clampModulated, the clamp after every modulation route, against its plain branching form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/patch.h"

namespace kalidor {
namespace {

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The clamp as a chain of tests: a set sign bit gives +0, anything not at most 128 (NaN too) 128.
float plainClamp(float x) {
  if (std::signbit(x)) return 0.0f;
  if (!(x <= 128.0f)) return 128.0f;
  return x;
}

TEST(ParamsClamp, SameBitsAsThePlainFormForEveryKindOfInput) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {0.0f, -0.0f, 1e-45f, -1e-45f, 1e-40f, -1e-40f, 0.5f, -0.5f, 64.0f,
                               127.99999f, 128.0f, 128.00002f, -128.0f, 1e30f, -1e30f, inf, -inf,
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                               fromBits(0x7F800001u), fromBits(0xFF800001u)};
  for (uint32_t b = 0; b < 0xFFFFFFFFu - 65520u; b += 65521u) values.push_back(fromBits(b));
  for (float x : values) EXPECT_EQ(bitsOf(clampModulated(x)), bitsOf(plainClamp(x))) << std::hexfloat << x;
}

TEST(ParamsClamp, Results) {
  struct Case {
    float x;
    uint32_t bits;
  } cases[] = {
      {-0.0f, 0x00000000u},  // +0, not -0
      {-3.0f, 0x00000000u},
      {std::numeric_limits<float>::quiet_NaN(), 0x43000000u},    // 128
      {-std::numeric_limits<float>::quiet_NaN(), 0x00000000u},   // sign bit set
      {200.0f, 0x43000000u},
      {128.0f, 0x43000000u},
      {1e-40f, bitsOf(1e-40f)},  // subnormals pass
      {100.25f, bitsOf(100.25f)},
  };
  for (const Case& c : cases) EXPECT_EQ(bitsOf(clampModulated(c.x)), c.bits) << c.x;
}

}  // namespace
}  // namespace kalidor
