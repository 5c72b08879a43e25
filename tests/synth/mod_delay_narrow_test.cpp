// The modulated delay's 128-bit forms (processInsertNarrow, processSendNarrow,
// processSendApartNarrow) against the forms the processor picks (the AVX2 ones where it has them):
// every output bit, both lines, the write index, the phase and the answer of the apart form, for
// fixed and modulated taps, taps and writes across the line's end, stretches of odd lengths and
// the settings changed between calls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synth/effects.h"
#include "tests/support/bits.h"

namespace kalidor {
namespace {

using test::Random;
using test::sameFloat;

// These values go straight into ModDelay's fields without passing through set, so that a case can
// name exact delays, steps and phases at the edges of the line.
struct Settings {
  int32_t delayLeft, delayRight;
  uint32_t depth;
  float feedback;
  uint32_t rate, phaseOffset;
  float wet;  // dry is 1 - |wet|, as set gives it
};

// One delay unit with the two lines it works on. d points into the vectors, so a copied Unit would
// still work on the lines of the one it was copied from; the tests build each in place. length
// must be a power of two, since length - 1 serves as the index mask.
struct Unit {
  std::vector<float> left, right;
  ModDelay d{};
  Unit(int length, uint32_t seed) : left(length), right(length) {
    d.attach(left.data(), right.data(), length - 1);
    d.clear();
    // The noise goes in after clear, so that clear cannot take it away. Taps then read non-zero
    // history from the first frame on, and a wrong tap position shows at once. Equal seeds give
    // equal lines.
    Random random{seed};
    for (int i = 0; i < length; ++i) {
      left[i] = std::ldexp(random.unit() - 0.5f, random.below(40) - 20);
      right[i] = std::ldexp(random.unit() - 0.5f, random.below(40) - 20);
    }
  }
  // Leaves the lines, the write index and the phase as they are, so a change of settings carries
  // on from the running state. A wet of -0.75 gives a dry of 0.25; a wet of 0 turns the unit off.
  void apply(const Settings& s) {
    d.delayLeft = s.delayLeft;
    d.delayRight = s.delayRight;
    d.depth = s.depth;
    d.feedback = s.feedback;
    d.rate = s.rate;
    d.phaseOffset = s.phaseOffset;
    d.wet = s.wet;
    d.dry = 1.0f - (s.wet < 0 ? -s.wet : s.wet);
  }
};

// Compares through sameFloat, because with == a NaN would differ from itself and -0 would pass for
// +0. b must be at least as long as a, and at is written only when a difference is found.
bool sameAll(const std::vector<float>& a, const std::vector<float>& b, int* at) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameFloat(a[i], b[i])) {
      *at = int(i);
      return false;
    }
  }
  return true;
}

enum class Form { insert, send, sendApart };

// Two units with equal lines, settings and input run side by side, one through the normal form and
// one through the narrow form, and everything they hold is compared after each block.
TEST(ModDelayNarrow, EveryFormMatchesTheNormalOneBitForBit) {
  struct Case {
    const char* name;
    int length;
    // Many cases start just before the line's end, so that writes cross it early: from 2040 in a
    // line of 2048, the ninth frame lands at index 0.
    int32_t writeIndex;
    uint32_t phase;
    Settings first, second;  // second from the seventh block on
  } cases[] = {
      {"chorus, then fixed", 2048, 0, 0, {192, 240, 80, 0.4f, 20884, 0x40000000u, 0.5f},
       {192, 240, 0, 0.4f, 20884, 0x40000000u, 0.5f}},
      {"fixed, then chorus", 2048, 2040, 0, {300, 310, 0, -0.6f, 0, 0, -0.75f},
       {120, 130, 64, 0.9f, 13542, 0x80000000u, 0.75f}},
      {"fixed taps through the line's end", 2048, 2, 0, {5, 4, 0, 0.9f, 0, 0, 0.5f},
       {7, 6, 0, -0.9f, 0, 0, 0.25f}},
      {"fixed, odd delays near the end", 2048, 2047, 0, {13, 11, 0, 0.5f, 0, 0, 0.625f},
       {9, 17, 0, -0.5f, 0, 0, 0.625f}},
      {"fixed, right taps of eight frames up to the line's last sample", 2048, 100, 0,
       {50, 107, 0, 0.5f, 0, 0, 0.5f}, {50, 107, 0, -0.5f, 0, 0, -0.5f}},
      {"fixed, left taps of eight frames up to the line's last sample", 2048, 100, 0,
       {108, 60, 0, 0.5f, 0, 0, 0.5f}, {108, 60, 0, 0.25f, 0, 0, 0.75f}},
      {"fixed, right tap a whole line back", 2048, 3, 0, {100, 2047, 0, -0.7f, 0, 0, 0.75f},
       {2047, 100, 0, 0.7f, 0, 0, -0.5f}},
      {"fixed, stretches of 3 and of 4", 2048, 2046, 0, {4, 3, 0, 0.9f, 0, 0, 0.5f},
       {5, 4, 0, 0.9f, 0, 0, 0.5f}},
      {"fixed, the global delay's longest", 32768, 32700, 0, {31744, 31744, 0, 0.6f, 0, 0, 0.5625f},
       {15376, 16368, 0, 0.25f, 0, 0, 0.5625f}},
      {"modulated across the line's end", 2048, 2030, 0x7FFF0000u, {40, 50, 500, 0.8f, 30000, 0x40000000u, 0.75f},
       {9, 8, 300, -0.5f, 9785, 0x10000000u, 0.75f}},
      {"modulated, a block of taps exactly", 2048, 1990, 0x80000000u, {129, 128, 24, 0.984375f, 16817, 0, 0.5f},
       {128, 127, 24, -1.0f, 16817, 0xC0000000u, 0.5f}},
      {"modulated, deepest and fastest", 2048, 1, 0xFFFFFFF0u, {1024, 1024, 1023, 0.7f, 0xFFFFFFFFu, 0x7FFFFFFFu, 1.0f},
       {600, 700, 1000, 0.5f, 0x00FFFFFFu, 0x55555555u, -1.0f}},
      {"modulated, long line", 32768, 32760, 0x80000001u, {30000, 31000, 32767, 0.6f, 0x00123456u, 0x3FFFFFFFu, 0.5f},
       {12, 20, 900, 0.3f, 0x0FFFFFFFu, 0x20000000u, 0.5f}},
      {"modulated, depths 1 and 2: runs of one delay up to the line's end", 2048, 2040, 0,
       {40, 40, 1, 0.5f, 0x01000000u, 0x80000000u, 0.5f}, {33, 31, 2, -0.5f, 0x00100000u, 0, 0.5f}},
      {"modulated, stretches of 7 and of 4", 2048, 2044, 0x00000100u, {8, 16, 64, 0.8f, 20884, 0x40000000u, 0.5f},
       {5, 4, 64, -0.7f, 13542, 0, 0.5f}},
      {"modulated, taps eight and twelve frames back: groups cut by the line's and the blocks' ends", 2048, 2041,
       0xFFFF0000u, {9, 8, 40, 0.9f, 0x00800000u, 0x40000000u, 0.5f},
       {16, 12, 7, -0.8f, 0x02000000u, 0xC0000000u, -0.5f}},
      {"modulated, taps 31 frames back, then 32", 2048, 2017, 0x20000000u,
       {32, 31, 200, 0.6f, 0x00400000u, 0x60000000u, 0.5f}, {33, 40, 200, -0.6f, 0x00400000u, 0x60000000u, 0.5f}},
      {"modulated, right taps reaching a whole line back", 2048, 2047, 0x40000000u,
       {100, 2000, 48, 0.75f, 0x00010000u, 0x80000000u, 0.625f}, {2040, 9, 9, -0.75f, 0x7FFFFFFFu, 0, 0.625f}},
      {"turned off and on", 2048, 1000, 0x12345678u, {16, 288, 24, 0.0f, 16817, 0x40000000u, 0.0f},
       {16, 288, 0, 0.5f, 0, 0, 0.5f}},
      {"on, then off", 2048, 2047, 0, {20, 21, 0, 0.5f, 0, 0, 0.5f},
       {20, 21, 30, 0.5f, 9000, 0, 0.0f}},
  };
  // Blocks of 1 to 128 frames, most of them odd, so that groups of frames are cut at many places.
  // The first six hold 305 frames and the other eight 484.
  const int blocks[] = {128, 1, 7, 9, 127, 33, 128, 3, 5, 64, 11, 128, 128, 17};
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // NaN, infinities, two denormals, a negative zero, and a value so near the largest float that
  // sums can overflow.
  const float odd[] = {nan, inf, -inf, 1e-42f, -0x1p-149f, -0.0f, 3e38f};
  for (const Case& c : cases) {
    for (Form form : {Form::insert, Form::send, Form::sendApart}) {
      const char* formName = form == Form::insert ? "insert" : form == Form::send ? "send" : "send apart";
      // Built anew for each form, so that no form starts from lines or NaNs left by another.
      Unit normal(c.length, 17), narrow(c.length, 17);
      for (Unit* u : {&normal, &narrow}) {
        u->apply(c.first);
        u->d.writeIndex = c.writeIndex;
        u->d.phase = c.phase;
      }
      Random random{0x9E3779B9u};
      // frames numbers the input across blocks; onFrames counts just those processed with the unit
      // on, for the check of the write index at the end.
      int frames = 0, onFrames = 0;
      for (int b = 0; b < int(std::size(blocks)); ++b) {
        if (b == 6) {
          normal.apply(c.second);
          narrow.apply(c.second);
        }
        const int n = blocks[b];
        std::vector<float> x(2 * n), send(n);
        for (int i = 0; i < n; ++i) {
          // Magnitudes from 2^-20 to 2^19, so that the roundings of a + (b - a) show.
          x[2 * i] = std::ldexp(random.unit() - 0.5f, random.below(40) - 20);
          x[2 * i + 1] = std::ldexp(random.unit() - 0.5f, random.below(40) - 20);
          send[i] = std::ldexp(random.unit() - 0.5f, random.below(40) - 20);
          // One frame in 97 gets an odd value, from frame 41 on. As 97 is 6 modulo 7, the table is
          // walked backwards: 3e38 at 41, -0 at 138, down to the NaN at 623. The NaN thus comes
          // last of the seven, and feedback cannot spread it over the earlier frames.
          if ((frames + i) % 97 == 41) send[i] = x[2 * i + (i & 1)] = odd[(frames + i) % 7];
        }
        // Both forms start from the same buffer contents. That matters for the sends: processSend
        // adds to what is there, and processSendApart writes nothing while the unit is off.
        auto y = x;
        if (normal.d.wet != 0.0f) onFrames += n;
        if (form == Form::insert) {
          normal.d.processInsert(x.data(), n);
          narrow.d.processInsertNarrow(y.data(), n);
        } else if (form == Form::send) {
          normal.d.processSend(send.data(), x.data(), n);
          narrow.d.processSendNarrow(send.data(), y.data(), n);
        } else {
          const bool on = normal.d.processSendApart(send.data(), x.data(), n);
          ASSERT_EQ(narrow.d.processSendApartNarrow(send.data(), y.data(), n), on) << c.name << ", block " << b;
          ASSERT_EQ(on, normal.d.wet != 0.0f) << c.name << ", block " << b;
        }
        int at = 0;
        ASSERT_TRUE(sameAll(x, y, &at)) << c.name << ", " << formName << ", block " << b << ", sample " << at;
        // The whole lines are compared after each block, so a stray write shows in the block that
        // made it and not only when a tap reaches it later.
        ASSERT_TRUE(sameAll(normal.left, narrow.left, &at))
            << c.name << ", " << formName << ", block " << b << ", left line " << at;
        ASSERT_TRUE(sameAll(normal.right, narrow.right, &at))
            << c.name << ", " << formName << ", block " << b << ", right line " << at;
        ASSERT_EQ(normal.d.writeIndex, narrow.d.writeIndex) << c.name << ", " << formName << ", block " << b;
        ASSERT_EQ(normal.d.phase, narrow.d.phase) << c.name << ", " << formName << ", block " << b;
        frames += n;
      }
      // The write index moved on by the frames the unit was on for, and stood still while it was off.
      EXPECT_EQ(narrow.d.writeIndex, (c.writeIndex + onFrames) & (c.length - 1)) << c.name << ", " << formName;
    }
  }
}

}  // namespace
}  // namespace kalidor
