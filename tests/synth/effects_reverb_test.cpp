// The reverb against a plain frame-by-frame form of it (per frame and side: four combs, two
// allpasses, the low cut; after the block, the subnormal test on every value written and on the
// master block): every output bit and the whole unit's state, over blocks of every length across
// the lines' wrap points, until a tail clears itself; with each line's wrap point at every frame
// of the first groups of a block (the vector forms go eight frames at a time and take the frames
// past the last group one by one); and the subnormal test on each value class at every place of
// blocks of awkward lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "synth/reverb.h"

namespace kalidor {
namespace {

bool isTiny(float v) { return v != 0.0f && std::fabs(v) < 0x1p-126f; }

void plainProcess(Reverb& r, const float* send, float* master, int n) {
  int offsets[12];
  for (int k = 0, sum = 0; k < 12; ++k) {
    offsets[k] = sum;
    sum += reverbLineLengths[k];
  }
  bool tiny = false;
  auto step = [&](int k) -> float& {
    float& slot = r.lines[offsets[k] + r.positions[k]];
    return slot;
  };
  auto advance = [&](int k) {
    if (++r.positions[k] == reverbLineLengths[k]) r.positions[k] = 0;
  };
  for (int i = 0; i < n; ++i) {
    const float x = send[i] * r.inputGain;
    for (int side = 0; side < 2; ++side) {
      float s[4];
      for (int k = 0; k < 4; ++k) {
        float& slot = step(6 * side + k);
        float& state = r.combStates[4 * side + k];
        const float u = k % 2 == 0 ? slot * r.gains[k] + x : slot * r.gains[k] - x;
        state = state + r.damping * (u - state);
        slot = state;
        tiny |= isTiny(state);
        advance(6 * side + k);
        s[k] = state;
      }
      float acc = s[0] + s[1] + s[2] + s[3];
      for (int k = 4; k < 6; ++k) {
        float& slot = step(6 * side + k);
        const float a = slot;
        const float v = acc + r.gains[k] * a;
        slot = v;
        tiny |= isTiny(v);
        acc = a - r.gains[k] * v;
        advance(6 * side + k);
      }
      float& h = r.lowCutStates[side];
      h = h + r.lowCut * (acc - h);
      tiny |= isTiny(h);
      master[2 * i + side] = master[2 * i + side] + (acc - h);
    }
  }
  for (int i = 0; i < 2 * n; ++i) tiny |= isTiny(master[i]);
  if (tiny) r.clearState();
}

bool sameBits(const float* a, const float* b, size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }

// A reverb set with the test's gains, its lines filled from seed with values within ±0.25, its
// comb states combStep × (i - combCentre) and the low cuts as given; its places are the caller's.
std::unique_ptr<Reverb> filledReverb(uint32_t seed, float combStep, int combCentre, float lowLeft, float lowRight) {
  const float g[4] = {42, 112, 32, 63};
  auto r = std::make_unique<Reverb>();
  r->clear();
  r->set(g, SynthRates{});
  for (float& v : r->lines) {
    seed = seed * 1664525u + 1013904223u;
    v = float(int32_t(seed)) * 0x1p-33f;
  }
  for (int i = 0; i < 8; ++i) r->combStates[i] = combStep * float(i - combCentre);
  r->lowCutStates[0] = lowLeft;
  r->lowCutStates[1] = lowRight;
  return r;
}

// Blocks of n frames in a row through the 256-bit, the 128-bit and the plain form of three equal
// reverbs, the send a sine (amplitude a, step w, from phase `from`), the master block a ramp of
// `period` values of 0.01 from offset: every output bit and the whole state the same after each.
void expectFormsAgree(Reverb& wide, Reverb& narrow, Reverb& plain, int n, int blocks, float a, float w, int from,
                      int period, float offset) {
  for (int b = 0; b < blocks; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    std::vector<float> send(n);
    for (int i = 0; i < n; ++i) send[i] = a * std::sin(w * float(i + b * n + from));
    std::vector<float> mWide(2 * n), mNarrow, mPlain;
    for (int i = 0; i < 2 * n; ++i) mWide[i] = 0.01f * float(i % period) + offset;
    mNarrow = mPlain = mWide;
    wide.process(send.data(), mWide.data(), n);
    narrow.processNarrow(send.data(), mNarrow.data(), n);
    plainProcess(plain, send.data(), mPlain.data(), n);
    ASSERT_NE(plain.lowCutStates[0], 0.0f) << "cleared";
    ASSERT_TRUE(sameBits(mWide.data(), mPlain.data(), mPlain.size()));
    ASSERT_TRUE(sameBits(mNarrow.data(), mPlain.data(), mPlain.size()));
    ASSERT_EQ(std::memcmp(&wide, &plain, sizeof(Reverb)), 0);
    ASSERT_EQ(std::memcmp(&narrow, &plain, sizeof(Reverb)), 0);
  }
}

TEST(EffectsReverb, StagesMatchTheFrameByFrameForm) {
  struct Case {
    const char* name;
    float g[4];
    int burst;       // frames of send signal, then silence
    bool mustClear;  // the tail reaches the subnormal range within the run
  } cases[] = {
      {"the songs' setting", {42, 112, 32, 63}, 3000, true},
      {"longest time, no damping", {127, 128, 0, 127}, 2500, false},
      {"shortest time, full low cut", {0, 40, 128, 128}, 500, true},
      {"short burst: the tail clears early", {42, 112, 32, 63}, 40, true},
  };
  const int blocks[] = {128, 1, 2, 3, 7, 74, 77, 205, 220, 280, 127, 129, 64, 33};
  for (const Case& c : cases) {
    auto fast = std::make_unique<Reverb>();
    auto narrow = std::make_unique<Reverb>();
    auto plain = std::make_unique<Reverb>();
    fast->clear();
    narrow->clear();
    plain->clear();
    fast->set(c.g, SynthRates{});
    narrow->set(c.g, SynthRates{});
    plain->set(c.g, SynthRates{});
    int frames = 0, clears = 0, after = 0;
    for (int b = 0; frames < 44100 * 40 && after < 20; ++b) {
      const int n = blocks[b % std::size(blocks)];
      std::vector<float> send(n);
      for (int i = 0; i < n; ++i) {
        const int k = frames + i;
        send[i] = k < c.burst ? std::sin(0.013f * float(k)) * (k % 3 == 0 ? 1.0f : -0.6f) : 0.0f;
      }
      // The master already holds other samples, as in the engine.
      std::vector<float> masterFast(2 * n), masterPlain;
      for (int i = 0; i < 2 * n; ++i) masterFast[i] = 0.01f * std::cos(0.2f * float(i + frames));
      masterPlain = masterFast;
      std::vector<float> masterNarrow = masterFast;
      fast->process(send.data(), masterFast.data(), n);
      narrow->processNarrow(send.data(), masterNarrow.data(), n);
      plainProcess(*plain, send.data(), masterPlain.data(), n);
      ASSERT_TRUE(sameBits(masterFast.data(), masterPlain.data(), masterFast.size())) << c.name << ", block " << b;
      ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Reverb)), 0) << c.name << ", block " << b;
      ASSERT_TRUE(sameBits(masterNarrow.data(), masterPlain.data(), masterNarrow.size())) << c.name << ", block " << b;
      ASSERT_EQ(std::memcmp(narrow.get(), plain.get(), sizeof(Reverb)), 0) << c.name << ", block " << b;
      bool allAtZero = true;
      for (int k = 0; k < 12; ++k) allAtZero &= fast->positions[k] == 0;
      if (allAtZero) ++clears;
      if (clears > 0) ++after;
      frames += n;
    }
    // The tail decays into the subnormal range and is cleared, in both forms at the same block.
    if (c.mustClear) {
      EXPECT_GE(clears, 1) << c.name;
    }
  }
}

// Full lines and states, each line's wrap point d frames into the block (d = 0: the block starts
// at the line's first place), the other lines spread: three blocks in a row of each length, the
// vector forms against the plain one, every output bit and the whole state.
TEST(EffectsReverb, EveryLineWrapsAtEveryFrameOfTheFirstGroups) {
  for (int n : {1, 3, 7, 8, 9, 16, 21, 64, 77, 128, 131, 205, 220, 221, 280}) {
    for (int k = 0; k < 12; ++k) {
      for (int d = 0; d <= 17; ++d) {
        SCOPED_TRACE(testing::Message() << n << " frames, line " << k << " wrapping at " << d);
        auto make = [&] {
          auto r = filledReverb(12345u + 977u * uint32_t(k) + 31u * uint32_t(d), 0.05f, 3, 0.02f, -0.03f);
          for (int j = 0; j < 12; ++j) {
            const int len = reverbLineLengths[j];
            r->positions[j] = j == k ? (len - d) % len : (len - 1 - (5 * j + n / 3) % len);
          }
          return r;
        };
        auto wide = make(), narrow = make(), plain = make();
        ASSERT_NO_FATAL_FAILURE(expectFormsAgree(*wide, *narrow, *plain, n, 3, 0.5f, 0.37f, d, 5, 0.0f));
      }
    }
  }
}

// Each line's wrap point at frames past the first groups: the 256-bit form takes a new look at
// the comb lines at the group where one of them wraps (its pointers made for that group on) and
// copies an allpass line into a work row and back in two stretches, before and after the wrap
// point, in vectors of eight and, from 32 floats on, four vectors at a time. The line's place is
// such that the wrap comes d frames into the block (again every line length on), the other lines
// spread; two blocks in a row, the vector forms against the plain one, every output bit and the
// whole state.
TEST(EffectsReverb, EveryLineWrapsAnywhereInTheBlock) {
  const struct {
    int n;
    int d[14];
  } cases[] = {
      {64, {18, 24, 31, 32, 33, 39, 40, 41, 47, 56, 63, 64, 65, 73}},
      {128, {24, 31, 32, 33, 40, 63, 64, 65, 72, 96, 97, 127, 128, 150}},
      {280, {31, 32, 33, 64, 65, 96, 127, 128, 129, 160, 204, 219, 220, 279}},
  };
  for (const auto& c : cases) {
    const int n = c.n;
    for (int k = 0; k < 12; ++k) {
      for (int d : c.d) {
        SCOPED_TRACE(testing::Message() << n << " frames, line " << k << " wrapping at " << d);
        auto make = [&] {
          auto r = filledReverb(4242u + 613u * uint32_t(k) + 29u * uint32_t(d) + uint32_t(n), 0.04f, 4, -0.01f, 0.03f);
          for (int j = 0; j < 12; ++j) {
            const int len = reverbLineLengths[j];
            r->positions[j] = j == k ? (len - d % len) % len : (len - 1 - (7 * j + n / 5) % len);
          }
          return r;
        };
        auto wide = make(), narrow = make(), plain = make();
        ASSERT_NO_FATAL_FAILURE(expectFormsAgree(*wide, *narrow, *plain, n, 2, 0.4f, 0.29f, d, 7, -0.02f));
      }
    }
  }
}

// Each allpass line from every place of its own, in blocks shorter than the line, as long as
// it, just longer and much longer: the 256-bit form copies the line's places that the block reads
// into a work row in two stretches split at the wrap point, and the row's last values back from
// the place p (a block shorter than the line) or (p + n) % length (one at least as long), so
// every split, none included, against the plain form; two blocks in a row, every output bit and
// the whole state.
TEST(EffectsReverb, AllpassLinesFromEveryPlace) {
  const struct {
    int line;
    int n[9];
  } cases[] = {
      {4, {1, 8, 64, 128, 219, 220, 221, 250, 280}},  {5, {1, 8, 33, 64, 73, 74, 75, 128, 280}},
      {10, {1, 8, 64, 128, 204, 205, 206, 250, 280}}, {11, {1, 8, 33, 64, 76, 77, 78, 128, 280}},
  };
  for (const auto& c : cases) {
    const int len = reverbLineLengths[c.line];
    for (int n : c.n) {
      for (int p = 0; p < len; ++p) {
        SCOPED_TRACE(testing::Message() << n << " frames, line " << c.line << " from place " << p);
        auto make = [&] {
          auto r = filledReverb(777u + 101u * uint32_t(p) + 7u * uint32_t(n) + uint32_t(c.line), 0.03f, 5, 0.01f,
                                0.02f);
          for (int j = 0; j < 12; ++j) r->positions[j] = j == c.line ? p : (3 * j + 11 * p + n) % reverbLineLengths[j];
          return r;
        };
        auto wide = make(), narrow = make(), plain = make();
        ASSERT_NO_FATAL_FAILURE(expectFormsAgree(*wide, *narrow, *plain, n, 2, 0.45f, 0.31f, p, 6, 0.01f));
      }
    }
  }
}

// An empty reverb with silent input writes zeros everywhere: the block clears (the positions go
// back to 0) exactly when the master block holds a subnormal.
TEST(EffectsReverb, SubnormalTestOfTheMasterBlockAtEveryPlace) {
  uint32_t largestBits = 0x007FFFFFu;
  float largest;
  std::memcpy(&largest, &largestBits, sizeof largest);
  const struct {
    float value;
    bool tiny;
  } values[] = {
      {0x1p-149f, true},  {-0x1p-149f, true}, {largest, true},       {-largest, true},
      {0x1p-126f, false}, {-0x1p-126f, false}, {-0.0f, false},       {1.0f, false},
      {std::numeric_limits<float>::infinity(), false}, {std::numeric_limits<float>::quiet_NaN(), false},
      {-std::numeric_limits<float>::quiet_NaN(), false},
  };
  const float g[4] = {42, 112, 32, 63};
  for (int n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 100, 128, 280}) {
    for (const auto& v : values) {
      for (int at = 0; at < 2 * n; at += (at < 18 || at > 2 * n - 18) ? 1 : 7) {
        auto r = std::make_unique<Reverb>();
        r->clear();
        r->set(g, SynthRates{});
        std::vector<float> send(n, 0.0f), master(2 * n, 0.5f);
        master[at] = v.value;
        r->process(send.data(), master.data(), n);
        const bool cleared = r->positions[0] == 0;
        ASSERT_EQ(cleared, v.tiny) << n << " " << at << " " << v.value;
      }
    }
  }
}

// One value of a class (a comb's, an allpass's or a low cut's) in or out of the subnormal range
// at each frame of blocks of many lengths, with the lines' wrap points inside the block: the
// block clears exactly when the value is a subnormal, in both vector forms and the plain one.
// The other stages carry normal values at that frame (damping 1 makes each comb pass its input
// straight through; a 1 in a neighbouring line and low-cut states of 1 keep the sums, the
// following allpass and the low cut away from the range).
TEST(EffectsReverb, SubnormalTestOfEachStageAtEveryPlace) {
  int offsets[12];
  for (int k = 0, sum = 0; k < 12; ++k) {
    offsets[k] = sum;
    sum += reverbLineLengths[k];
  }
  enum Kind { comb, allpass, lowCut };
  struct Class {
    Kind kind;
    int line;     // the line holding the value (comb or allpass), or the side (low cut)
    int partner;  // the line given a 1 at the same frame, or -1
  } classes[] = {
      {comb, 0, 1},     {comb, 1, 2},     {comb, 2, 3},     {comb, 3, 0},     {comb, 6, 9},
      {comb, 7, 6},     {comb, 8, 7},     {comb, 9, 8},     {allpass, 4, 5},  {allpass, 5, -1},
      {allpass, 10, 11}, {allpass, 11, -1}, {lowCut, 0, -1}, {lowCut, 1, -1},
  };
  const struct {
    float value;
    bool tiny;
  } values[] = {{0x1p-130f, true}, {-0x1p-140f, true}, {0x1p-110f, false}, {-0x1p-110f, false}};
  const float g[4] = {42, 112, 32, 63};
  int clears = 0;
  for (int n : {1, 2, 7, 8, 9, 31, 32, 33, 63, 65, 74, 77, 128, 205, 221, 280}) {
    for (const Class& c : classes) {
      for (int at = 0; at < n; at += (at < 10 || at > n - 10) ? 1 : 5) {
        if (c.kind == lowCut && at > 0) break;  // a low-cut state is there from the first frame on
        for (const auto& v : values) {
          auto make = [&] {
            auto r = std::make_unique<Reverb>();
            r->clear();
            r->set(g, SynthRates{});
            r->damping = 1.0f;
            for (int k = 0; k < 12; ++k) {
              const int len = reverbLineLengths[k];
              r->positions[k] = len - 1 - (n / 2 + k) % len;
            }
            r->lowCutStates[0] = r->lowCutStates[1] = 1.0f;
            auto place = [&](int k, float x) {
              r->lines[offsets[k] + (r->positions[k] + at) % reverbLineLengths[k]] = x;
            };
            if (c.kind == lowCut) {
              r->lowCutStates[c.line] = v.value;
            } else {
              place(c.line, v.value);
              if (c.partner >= 0) place(c.partner, 1.0f);
            }
            return r;
          };
          auto wide = make(), narrow = make(), plain = make();
          std::vector<float> send(n, 0.0f), mWide(2 * n, 0.5f), mNarrow(2 * n, 0.5f), mPlain(2 * n, 0.5f);
          wide->process(send.data(), mWide.data(), n);
          narrow->processNarrow(send.data(), mNarrow.data(), n);
          plainProcess(*plain, send.data(), mPlain.data(), n);
          const bool cleared = plain->lowCutStates[0] == 0.0f && plain->lowCutStates[1] == 0.0f;
          ASSERT_EQ(cleared, v.tiny) << n << " " << c.line << " " << at << " " << v.value;
          ASSERT_EQ(std::memcmp(wide.get(), plain.get(), sizeof(Reverb)), 0) << n << " " << c.line << " " << at;
          ASSERT_EQ(std::memcmp(narrow.get(), plain.get(), sizeof(Reverb)), 0) << n << " " << c.line << " " << at;
          ASSERT_TRUE(sameBits(mWide.data(), mPlain.data(), mPlain.size())) << n << " " << c.line << " " << at;
          ASSERT_TRUE(sameBits(mNarrow.data(), mPlain.data(), mPlain.size())) << n << " " << c.line << " " << at;
          clears += cleared;
        }
      }
    }
  }
  EXPECT_GT(clears, 0);
}

}  // namespace
}  // namespace kalidor
