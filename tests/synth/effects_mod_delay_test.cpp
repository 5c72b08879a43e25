// The modulated delay, insert and send, against a plain per-sample form (tap, output, line write,
// frame by frame): every output bit, both lines, the write index and the phase, for base delays on
// both sides of the length of a stretch whose taps are all taken before its writes and of the
// line's length, depths from 0 to beyond the lane form's range, feedback 0 and at its extremes,
// the modulation's fold and wrap points, write indices at the line's end, both line lengths and
// awkward input values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/effects.h"

namespace kalidor {
namespace {

// Reads a line at a modulated, fractional delay. The phase folds into a triangle t, and t * depth
// counts samples in 32.32 fixed point: the high half lengthens base, the low half is the fraction.
// With depth 80 and p = 0x40000000, t is 0x80000000 and the product is exactly 40, so d = base +
// 40. As t stays below 2^32, the whole part ends at depth - 1; depth 0 leaves the delay at base.
float plainTap(const float* line, int32_t mask, int32_t w, uint32_t p, int32_t base, uint32_t depth, int32_t back) {
  uint32_t t = p << 1;
  // The complement runs the ramp back down: p = 0x7FFFFFFF gives 0xFFFFFFFE, 0x80000000 gives
  // 0xFFFFFFFF and 0xFFFFFFFF gives 1, so neither the fold nor the wrap jumps.
  if (p & 0x80000000u) t = ~t;
  const uint64_t m = static_cast<uint64_t>(t) * depth;
  const int32_t d = base + static_cast<int32_t>(m >> 32);
  // The fraction's top 23 bits become the mantissa of a float in [1, 2). They are cut off, not
  // rounded, so f stays below 1; a low half of 0x80000000 gives 1.5, then f = 0.5.
  const uint32_t bits = 0x3F800000u | (static_cast<uint32_t>(m) >> 9);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  f -= 1.0f;
  // The mask wraps negative indices too, which needs a power-of-two line length: w = 100, d = 200
  // and back = 0 read slot 1948 of 2048.
  const int32_t r = (w - d - back) & mask;
  const float a = line[r];
  const float b = line[(r + 1) & mask];
  // b is the newer neighbour, so f = 0 weighs it fully and the tap lies d + back - 1 frames behind
  // w. Another grouping of this formula could round to other bits.
  return a + (b - a) * (1.0f - f);
}

// Works in place on interleaved stereo. A wet of 0 leaves the buffer, both lines, the phase and
// the write index untouched.
void plainInsert(ModDelay& u, float* buffer, int n) {
  if (u.wet == 0.0f) return;
  for (int i = 0; i < n; ++i) {
    const float xL = buffer[2 * i], xR = buffer[2 * i + 1];
    const float yR = plainTap(u.lineRight, u.mask, u.writeIndex, u.phase + u.phaseOffset, u.delayRight, u.depth, 1);
    const float outR = u.wet * yR + u.dry * xR;
    // The write must follow the tap: with d = 0 the right tap's newer neighbour is the slot at the
    // write index itself, which has to be still the oldest sample, not this frame's.
    u.lineRight[u.writeIndex] = xR + u.feedback * yR;
    const float yL = plainTap(u.lineLeft, u.mask, u.writeIndex, u.phase, u.delayLeft, u.depth, 0);
    const float outL = u.wet * yL + u.dry * xL;
    u.lineLeft[u.writeIndex] = xL + u.feedback * yL;
    buffer[2 * i] = outL;
    buffer[2 * i + 1] = outR;
    // Unsigned overflow ends the modulation cycle, so the phase needs no range check.
    u.phase += u.rate;
    u.writeIndex = (u.writeIndex + 1) & u.mask;
  }
}

// Equal bits, or both not a number: when both operands of an addition or a multiplication are
// non-numbers (an input NaN meeting the NaN of inf - inf), which one's sign the result carries
// depends on the operand order the compiler picks for the commutative operation, in either form.
void plainSend(ModDelay& u, const float* send, float* master, int n) {
  // As in the insert, wet 0 freezes the whole state. Otherwise one mono sample enters both lines,
  // and only the wet taps are added to what master holds.
  if (u.wet == 0.0f) return;
  for (int i = 0; i < n; ++i) {
    const float x = send[i];
    const float yR = plainTap(u.lineRight, u.mask, u.writeIndex, u.phase + u.phaseOffset, u.delayRight, u.depth, 1);
    u.lineRight[u.writeIndex] = x + u.feedback * yR;
    const float yL = plainTap(u.lineLeft, u.mask, u.writeIndex, u.phase, u.delayLeft, u.depth, 0);
    u.lineLeft[u.writeIndex] = x + u.feedback * yL;
    master[2 * i] += u.wet * yL;
    master[2 * i + 1] += u.wet * yR;
    u.phase += u.rate;
    u.writeIndex = (u.writeIndex + 1) & u.mask;
  }
}

// Comparing bit patterns makes 0.0f against -0.0f fail, although == would accept it; a NaN against
// a number fails too.
bool sameBits(const float* a, const float* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(a + i, b + i, sizeof(float)) == 0) continue;
    if (!(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  }
  return true;
}

// The delay works on these vectors through pointers, so a Unit must not be copied nor its lines
// resized. The length must be a power of two, as length - 1 serves as the mask.
struct Unit {
  std::vector<float> left, right;
  ModDelay d{};
  explicit Unit(int length) : left(length), right(length) {
    d.attach(left.data(), right.data(), length - 1);
    d.clear();
  }
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(EffectsModDelay, InsertAndSendMatchThePerSampleForm) {
  struct Case {
    const char* name;
    int length;
    // Unmodulated, the newest sample read lies delayLeft - 1 frames back on the left and
    // delayRight on the right. The smaller count is how many frames can be tapped before their
    // writes: 5 and 4 give 4, but 4 and 12 give 3.
    int32_t delayLeft, delayRight;
    // Depth 1000 adds at most 999 whole samples: a left delay of 1049 then reaches 2048, the slot
    // about to be overwritten, and 1050 wraps round to the newest sample.
    uint32_t depth;
    float feedback;
    // Starting phases just below a turning point cross it early: 0x7FFF0000 at rate 13542 passes
    // the fold on the fifth advance.
    uint32_t rate, phase, phaseOffset;
    int32_t writeIndex;
    bool awkward;
    bool rough;  // line contents of very different sizes side by side: a + (b - a) is not b
  } cases[] = {
      {"chorus", 2048, 192, 240, 80, 0.4f, 20884, 0, 0x40000000u, 0, false, false},
      {"stretch of 7 and 8", 2048, 8, 16, 64, 0.9f, 13542, 0x7FFF0000u, 0x80000000u, 2040, false, false},
      {"left 9, right 8", 2048, 9, 8, 300, -0.5f, 9785, 0xFFFF0000u, 0x10000000u, 2047, false, false},
      {"left 10, right 7: stretches of 7", 2048, 10, 7, 48, 0.5f, 9785, 0, 0, 100, false, false},
      {"left 5, right 4: stretches of 4", 2048, 5, 4, 64, 0.7f, 20884, 0x7FFFFF00u, 0x40000000u, 2045, false, false},
      {"left 4, right 12: stretches of 3, per sample", 2048, 4, 12, 64, 0.7f, 20884, 0, 0x40000000u, 2045, false, false},
      {"a block of taps exactly", 2048, 129, 128, 24, 0.984375f, 16817, 0x80000000u, 0, 1990, false, false},
      {"one short of a block", 2048, 128, 127, 24, -1.0f, 16817, 0x7FFFFFFFu, 0xC0000000u, 5, false, false},
      {"no feedback", 2048, 16, 288, 24, 0.0f, 16817, 0x12345678u, 0x40000000u, 777, false, false},
      {"full feedback", 2048, 320, 416, 112, -1.0f, 25935, 0xFFFFFFF0u, 0x80000000u, 2046, false, false},
      {"deepest of the range", 2048, 1024, 1024, 1023, 0.7f, 0x00FFFFFFu, 0x7FFFFF00u, 0x7FFFFFFFu, 1, false, false},
      {"depth 1", 2048, 40, 40, 1, 0.5f, 0x01000000u, 0, 0x80000000u, 2000, false, false},
      {"depth 32767", 32768, 30000, 31000, 32767, 0.6f, 0x00123456u, 0x80000001u, 0x3FFFFFFFu, 32760, false, false},
      {"depth 32768: per sample", 32768, 30000, 31000, 32768, 0.6f, 0x00123456u, 0x80000001u, 0, 32760, false, false},
      {"long line, short delays", 32768, 12, 20, 900, 0.3f, 0x0FFFFFFFu, 0xF0000000u, 0x20000000u, 32767, false, false},
      {"base 0: per sample", 2048, 0, 0, 200, 0.5f, 20884, 0, 0, 0, false, false},
      {"fastest rate", 2048, 600, 700, 1000, 0.5f, 0xFFFFFFFFu, 0, 0x55555555u, 1500, false, false},
      {"non-numbers, infinities, subnormals", 2048, 40, 50, 500, 0.8f, 30000, 0x7FFFFFFFu, 0x40000000u, 2030, true, false},
      {"longest tap at the line length", 2048, 1049, 1048, 1000, 0.5f, 1, 0x7FFFFFC0u, 0, 10, false, false},
      {"longest tap beyond the line length", 2048, 1050, 1048, 1000, 0.5f, 1, 0x7FFFFFC0u, 0, 10, false, false},
      {"span 23 cut to stretches of 16", 2048, 24, 30, 40, 0.6f, 16817, 0x3FFF0000u, 0x40000000u, 2040, false, false},
      {"span 16, whole stretches", 2048, 17, 16, 12, -0.8f, 9785, 0, 0x80000000u, 2047, false, false},
      {"fixed", 2048, 192, 240, 0, 0.4f, 20884, 0, 0x40000000u, 2044, false, false},
      {"fixed, span 23 cut to stretches of 16", 2048, 24, 30, 0, 0.6f, 0, 0, 0, 2040, false, false},
      {"fixed, stretches of 4", 2048, 5, 4, 0, 0.9f, 0, 0, 0, 2046, false, false},
      {"fixed, stretches of 3: per sample", 2048, 4, 3, 0, 0.9f, 0, 0, 0, 2046, false, false},
      {"fixed, right tap at the line length", 2048, 100, 2047, 0, -0.7f, 0, 0, 0, 3, false, false},
      {"fixed, right tap beyond the line length", 2048, 100, 2048, 0, -0.7f, 0, 0, 0, 3, false, false},
      {"fixed, the global delay's longest", 32768, 31744, 31744, 0, 0.6f, 0, 0, 0, 32700, false, false},
      {"fixed, awkward values", 32768, 400, 300, 0, -1.0f, 0, 0, 0, 32767, true, false},
      {"fixed, rough lines, taps across the end before the writes", 2048, 200, 150, 0, 0.5f, 0, 0, 0, 100, false, true},
      {"fixed, rough lines, stretches of 4", 2048, 5, 4, 0, 0.5f, 0, 0, 0, 2040, false, true},
      {"rough lines, taps across the end before the writes", 2048, 200, 150, 90, 0.5f, 20884, 0, 0x40000000u, 100, false, true},
  };
  // State carries over from block to block. The lengths add up to 1783 frames, so a write index
  // starting at 2040 of 2048 wraps once, in the first block.
  const int blocks[] = {128, 1, 7, 8, 9, 127, 280, 300, 64, 128, 3, 600, 128};
  for (const Case& c : cases) {
    for (bool send : {false, true}) {
      Unit fast(c.length), plain(c.length);
      for (Unit* u : {&fast, &plain}) {
        for (int i = 0; i < c.length; ++i) {
          u->left[i] = std::sin(0.013f * float(i));
          u->right[i] = std::cos(0.029f * float(i));
          // Beside a = 3.0e7f, where floats are 2 apart, b = 0.5f is lost: b - a rounds to -3.0e7f
          // and the sum is 0. A fixed delay therefore cannot simply return b.
          if (c.rough && i % 2 == 1) {
            u->left[i] *= 3.0e7f;
            u->right[i] *= -5.0e6f;
          }
        }
        ModDelay& d = u->d;
        // Wet must not be 0 here, or the plain forms would return before doing anything.
        d.wet = 0.75f;
        d.dry = 0.25f;
        d.feedback = c.feedback;
        d.delayLeft = c.delayLeft;
        d.delayRight = c.delayRight;
        d.depth = c.depth;
        d.rate = c.rate;
        d.phase = c.phase;
        d.phaseOffset = c.phaseOffset;
        d.writeIndex = c.writeIndex;
      }
      const char* form = send ? "send" : "insert";
      int frames = 0;
      for (int b = 0; b < int(std::size(blocks)); ++b) {
        const int n = blocks[b];
        std::vector<float> x(2 * n);
        for (int i = 0; i < n; ++i) {
          const int k = frames + i;
          x[2 * i] = 0.6f * std::sin(0.07f * float(k));
          x[2 * i + 1] = -0.5f * std::sin(0.05f * float(k));
          // Four frames in every 53 get an odd value, on alternating sides; 53 and 7 share no
          // factor, so the choice moves through the whole table.
          if (c.awkward && k % 53 < 4) {
            const float odd[] = {nan, inf, -inf, 1e-42f, -0x1p-149f, -0.0f, 3e38f};
            x[2 * i + k % 2] = odd[k % 7];
          }
        }
        auto y = x;
        if (send) {
          // The send is mono: the left samples; the right ones stand for what the master holds.
          std::vector<float> in(n);
          for (int i = 0; i < n; ++i) in[i] = x[2 * i];
          fast.d.processSend(in.data(), x.data(), n);
          plainSend(plain.d, in.data(), y.data(), n);
        } else {
          fast.d.processInsert(x.data(), n);
          plainInsert(plain.d, y.data(), n);
        }
        ASSERT_TRUE(sameBits(x.data(), y.data(), x.size())) << c.name << ", " << form << ", block " << b;
        // Whole lines are compared, so a write to a wrong slot shows at once, even if no tap has
        // read it yet.
        ASSERT_TRUE(sameBits(fast.left.data(), plain.left.data(), c.length)) << c.name << ", " << form << ", block " << b;
        ASSERT_TRUE(sameBits(fast.right.data(), plain.right.data(), c.length)) << c.name << ", " << form << ", block " << b;
        ASSERT_EQ(fast.d.writeIndex, plain.d.writeIndex) << c.name << ", " << form;
        ASSERT_EQ(fast.d.phase, plain.d.phase) << c.name << ", " << form;
        frames += n;
      }
    }
  }
}

// Through set: every chorus the parameters can give, from the shortest delays to the longest,
// against the per-sample form over blocks of the engine's length.
TEST(EffectsModDelay, InsertMatchesThePerSampleFormOverTheParameterRange) {
  const float times[] = {0, 1, 2, 3, 16, 17, 64, 128};
  const float depths[] = {1, 40, 128};
  for (float tl : times) {
    for (float tr : times) {
      for (float depth : depths) {
        Unit fast(2048), plain(2048);
        // Only the two times and the depth vary, giving 8 * 8 * 3 = 192 settings. Both units go
        // through the same set, so this checks the processing and not the values set derives.
        const float m[7] = {100, 110, tl, tr, 90, depth, 96};
        fast.d.set(m, SynthRates{});
        plain.d.set(m, SynthRates{});
        for (int b = 0; b < 6; ++b) {
          std::vector<float> x(256);
          // The index runs on across blocks, keeping the wave continuous, and the sides get
          // different gains so that swapped channels would show.
          for (int i = 0; i < 256; ++i) x[i] = std::sin(0.11f * float(i + 256 * b)) * (i % 2 ? 0.5f : -0.7f);
          auto y = x;
          fast.d.processInsert(x.data(), 128);
          plainInsert(plain.d, y.data(), 128);
          ASSERT_TRUE(sameBits(x.data(), y.data(), x.size())) << tl << " " << tr << " " << depth;
          ASSERT_TRUE(sameBits(fast.left.data(), plain.left.data(), 2048)) << tl << " " << tr << " " << depth;
          ASSERT_TRUE(sameBits(fast.right.data(), plain.right.data(), 2048)) << tl << " " << tr << " " << depth;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
