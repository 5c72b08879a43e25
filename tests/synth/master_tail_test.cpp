// The master bus after the channels: the reverb with its tail (the global delay's frames added
// after the reverb's, then the tone filter, run beside the reverb's pass in the 256-bit form)
// against the reverb's 128-bit form followed by the tail written out frame by frame here; and the
// global delay with its wet frames apart (processSendApart) against processSend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "synth/effects.h"
#include "synth/reverb.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

using test::sameOrBothNaN;

// The tail frame by frame: added frames, then per side d = x - low, low += a × d, and the high
// cut high += b × (d - high) unless b is 1 (then the output is d).
void plainTail(MasterTail& t, float* m, int n) {
  for (int i = 0; i < n; ++i) {
    for (int side = 0; side < 2; ++side) {
      float x = m[2 * i + side];
      if (t.added != nullptr) x = x + t.added[2 * i + side];
      float& low = side == 0 ? t.lowLeft : t.lowRight;
      float& high = side == 0 ? t.highLeft : t.highRight;
      const float d = x - low;
      low = low + t.lowCoeff * d;
      if (t.highCoeff == 1.0f) {
        m[2 * i + side] = d;
      } else {
        high = high + t.highCoeff * (d - high);
        m[2 * i + side] = high;
      }
    }
  }
}

bool sameTail(const MasterTail& a, const MasterTail& b) {
  return std::memcmp(&a.lowLeft, &b.lowLeft, 4 * sizeof(float)) == 0;
}

// Blocks of lengths that end in every part of the wide pass (fewer than four groups, whole
// groups, frames past the last group), the high cut bypassed and not, with and without added
// frames, a silent and a loud send, and master frames with NaNs and infinities in some blocks.
TEST(MasterTail, ReverbWithTailMatchesTheReverbThenTheTail) {
  const int lengths[] = {1, 3, 7, 8, 9, 15, 16, 24, 31, 33, 40, 64, 127, 128, 200, maxBlockLength};
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(99);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  SynthRates rates;
  for (int setting = 0; setting < 8; ++setting) {
    auto wide = std::make_unique<Reverb>();
    auto narrow = std::make_unique<Reverb>();
    wide->clear();
    const float g[4] = {static_cast<float>(20 + 30 * setting % 100), static_cast<float>(16 * setting),
                        static_cast<float>(10 * setting), 100.0f};
    wide->set(g, rates);
    std::memcpy(static_cast<void*>(narrow.get()), wide.get(), sizeof(Reverb));
    const bool bypass = setting % 2 == 1, added = setting % 4 < 2;
    const float low = setting < 4 ? 0.00006103515625f : 0.25f;
    MasterTail tw{nullptr, low, bypass ? 1.0f : 0.98443603515625f, 0.01f, -0.02f, 0.03f, -0.04f};
    MasterTail tn = tw;
    for (int block = 0; block < 40; ++block) {
      const int n = lengths[block % 16];
      std::vector<float> send(n), master(2 * n), extra(2 * n);
      for (float& v : send) v = block % 5 == 4 ? 0.0f : noise(rng);
      for (float& v : master) v = noise(rng);
      for (float& v : extra) v = noise(rng);
      if (block % 7 == 6) {
        master[n - 1] = nan;
        master[0] = inf;
        extra[2 * n - 1] = -inf;
      }
      std::vector<float> mw = master, mn = master;
      tw.added = tn.added = added ? extra.data() : nullptr;
      wide->processWithTail(send.data(), mw.data(), n, tw);
      narrow->processNarrow(send.data(), mn.data(), n);
      plainTail(tn, mn.data(), n);
      SCOPED_TRACE(testing::Message() << "setting " << setting << " block " << block << " n " << n);
      ASSERT_TRUE(sameOrBothNaN(mw.data(), mn.data(), mw.size()));
      ASSERT_TRUE(sameOrBothNaN(&tw.lowLeft, &tn.lowLeft, 4));
      ASSERT_EQ(std::memcmp(wide.get(), narrow.get(), sizeof(Reverb)), 0);
    }
  }
}

// Every block length from 1 to 90 frames (no whole group up to eleven groups, each with every
// number of frames past the last group), one after another so that the states carry over, with
// the high cut on and bypassed, with and without added frames: the 256-bit form's groups hand the
// tail's pending frame from one to the next, and the frames past the last group take it up.
TEST(MasterTail, EveryBlockLengthUpToElevenGroups) {
  struct Case {
    bool bypass, added;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  for (const Case& c : cases) {
    auto wide = std::make_unique<Reverb>();
    auto narrow = std::make_unique<Reverb>();
    wide->clear();
    const float g[4] = {60.0f, 40.0f, 30.0f, 100.0f};
    wide->set(g, SynthRates{});
    std::memcpy(static_cast<void*>(narrow.get()), wide.get(), sizeof(Reverb));
    MasterTail tw{nullptr, 0.25f, c.bypass ? 1.0f : 0.98443603515625f, 0.01f, -0.02f, 0.03f, -0.04f};
    MasterTail tn = tw;
    for (int n = 1; n <= 90; ++n) {
      std::vector<float> send(n), master(2 * n), extra(2 * n);
      for (float& v : send) v = noise(rng);
      for (float& v : master) v = noise(rng);
      for (float& v : extra) v = noise(rng);
      std::vector<float> mw = master, mn = master;
      tw.added = tn.added = c.added ? extra.data() : nullptr;
      wide->processWithTail(send.data(), mw.data(), n, tw);
      narrow->processNarrow(send.data(), mn.data(), n);
      plainTail(tn, mn.data(), n);
      SCOPED_TRACE(testing::Message() << "bypass " << c.bypass << " added " << c.added << " n " << n);
      ASSERT_TRUE(sameOrBothNaN(mw.data(), mn.data(), mw.size()));
      ASSERT_TRUE(sameTail(tw, tn));
      ASSERT_EQ(std::memcmp(wide.get(), narrow.get(), sizeof(Reverb)), 0);
    }
  }
}

TEST(MasterTail, NarrowWithTailMatchesTheReverbThenTheTail) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  SynthRates rates;
  auto a = std::make_unique<Reverb>();
  auto b = std::make_unique<Reverb>();
  a->clear();
  const float g[4] = {60.0f, 40.0f, 20.0f, 90.0f};
  a->set(g, rates);
  std::memcpy(static_cast<void*>(b.get()), a.get(), sizeof(Reverb));
  MasterTail ta{nullptr, 0.001f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f}, tb = ta;
  for (int block = 0; block < 12; ++block) {
    const int n = block % 3 == 0 ? 37 : 128;
    std::vector<float> send(n), master(2 * n), extra(2 * n);
    for (float& v : send) v = noise(rng);
    for (float& v : master) v = noise(rng);
    for (float& v : extra) v = noise(rng);
    std::vector<float> mb = master;
    ta.added = tb.added = block % 2 == 0 ? extra.data() : nullptr;
    ta.highCoeff = tb.highCoeff = block % 4 == 3 ? 1.0f : 0.5f;
    a->processNarrowWithTail(send.data(), master.data(), n, ta);
    b->processNarrow(send.data(), mb.data(), n);
    plainTail(tb, mb.data(), n);
    ASSERT_EQ(std::memcmp(master.data(), mb.data(), master.size() * sizeof(float)), 0) << block;
    ASSERT_TRUE(sameTail(ta, tb));
  }
}

// processSendApart's frames added to the master frame by frame give processSend's master, with the
// same lines, write index and phase: fixed taps in stretches, modulated taps, delays too short for
// stretches (frame by frame), and the unit off (wet 0: false, nothing written).
TEST(MasterTail, SendApartAddedGivesProcessSend) {
  constexpr int length = 32768;
  struct Case {
    float mix, feedback, left, right, rate, depth;
  } cases[] = {{100, 90, 40, 50, 0, 0}, {20, 30, 90, 70, 64, 100}, {110, 64, 0, 0, 0, 0},
               {100, 100, 0, 1, 90, 127}, {64, 90, 40, 50, 0, 0}};
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  SynthRates rates;
  for (const Case& c : cases) {
    std::vector<float> la(length), ra(length), lb(length), rb(length);
    for (int i = 0; i < length; ++i) la[i] = lb[i] = noise(rng), ra[i] = rb[i] = noise(rng);
    ModDelay a{}, b{};
    a.attach(la.data(), ra.data(), length - 1);
    b.attach(lb.data(), rb.data(), length - 1);
    const float m[7] = {c.mix, c.feedback, c.left, c.right, c.rate, c.depth, 80};
    a.set(m, rates);
    b.set(m, rates);
    for (int block = 0; block < 6; ++block) {
      const int n = block % 2 == 0 ? 128 : 61;
      std::vector<float> send(n), master(2 * n), out(2 * n, 7.0f);
      for (float& v : send) v = noise(rng);
      for (float& v : master) v = noise(rng);
      std::vector<float> want = master;
      b.processSend(send.data(), want.data(), n);
      const bool on = a.processSendApart(send.data(), out.data(), n);
      SCOPED_TRACE(testing::Message() << "mix " << c.mix << " left " << c.left << " block " << block);
      ASSERT_EQ(on, c.mix != 64);
      if (on) {
        for (int i = 0; i < 2 * n; ++i) master[i] = master[i] + out[i];
      } else {
        for (float v : out) ASSERT_EQ(v, 7.0f);
      }
      ASSERT_EQ(std::memcmp(master.data(), want.data(), master.size() * sizeof(float)), 0);
      ASSERT_EQ(a.writeIndex, b.writeIndex);
      ASSERT_EQ(a.phase, b.phase);
      ASSERT_EQ(std::memcmp(la.data(), lb.data(), length * sizeof(float)), 0);
      ASSERT_EQ(std::memcmp(ra.data(), rb.data(), length * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace kalidor
