// nearestInt and nearestInt64 (the envelope's, LFO's and voice's parameter roundings) against the
// library roundings roundToInt and roundToInt64 they replace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/envelope.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kalidor {
namespace {

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

std::vector<float> edgeValues() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, 0.50000006f,
                          127.5f, 128.5f, 64.0f, 1e-40f, -1e-40f, fromBits(1), fromBits(0x80000001u),
                          2147483520.0f, 2147483648.0f, -2147483648.0f, 4294967296.0f, 8388607.5f,
                          9.2233715e18f, 9.223372e18f, -9.223372e18f, 1e30f, -1e30f, inf, -inf,
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          fromBits(0x7F800001u), fromBits(0xFFC12345u)};
  // And a spread over every exponent and sign.
  for (uint32_t b = 0; b < 0xFFFFFFFFu - 99990u; b += 99991u) v.push_back(fromBits(b));
  return v;
}

TEST(ParamsRounding, SameAsTheLibraryForEveryInput) {
  const std::vector<float> values = edgeValues();
  for (float x : values) {
    EXPECT_EQ(nearestInt(x), roundToInt(x)) << std::hexfloat << x;
    EXPECT_EQ(nearestInt64(x), roundToInt64(x)) << std::hexfloat << x;
  }
}

TEST(ParamsRounding, TiesToEven) {
  struct Case {
    float x;
    int32_t n;
  } cases[] = {{0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {-0.5f, 0}, {-1.5f, -2}, {126.5f, 126}, {127.5f, 128},
               {0.50000006f, 1}, {-2.5000002f, -3}};
  for (const Case& c : cases) {
    EXPECT_EQ(nearestInt(c.x), c.n) << c.x;
    EXPECT_EQ(nearestInt64(c.x), int64_t(c.n)) << c.x;
  }
}

#if defined(__SSE__)
TEST(ParamsRounding, SameAsTheLibraryInEveryRoundingMode) {
  // Both follow the processor's mode; the engine always runs them in the nearest-even mode, but
  // they must not part even where a caller left another one.
  const uint32_t modes[] = {0x1F80u, 0x3F80u, 0x5F80u, 0x7F80u, 0x1F80u | 0x8040u};
  const std::vector<float> values = edgeValues();
  const uint32_t saved = _mm_getcsr();
  for (uint32_t mode : modes) {
    _mm_setcsr(mode);
    int mismatches = 0;
    for (float x : values) {
      mismatches += nearestInt(x) != roundToInt(x);
      mismatches += nearestInt64(x) != roundToInt64(x);
    }
    _mm_setcsr(saved);
    EXPECT_EQ(mismatches, 0) << std::hex << mode;
  }
}
#endif

}  // namespace
}  // namespace kalidor
