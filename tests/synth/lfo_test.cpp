// The LFO's conversions, its five waves, key sync, one-shot, start phase and polarity,
// and the waves 5..7 left to the implementer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/envelope.h"

namespace kalidor {
namespace {

// wave, key sync, one-shot, rate, start phase, polarity, amount
Lfo make(std::vector<float> p) {
  // The value-initialised Lfo starts with zero phases and random state, so each test sees only
  // what setParams and its own writes put there. setParams gets a bare pointer, so p must hold all
  // seven values.
  Lfo l{};
  l.setParams(p.data());
  return l;
}

// The expected rates follow 2^(20 + 10p/128): 64 gives 2^25, and 100 gives 2^27.8125, which is
// 0x0E0CCDF0. The start phase is p/128 of a full 32-bit turn, so 1 gives 2^25 and 128 comes round
// to 0 again.
TEST(Lfo, RateAndStartPhase) {
  struct Case {
    float p;
    uint32_t rate;
  } rates[] = {{0, 1u << 20}, {64, 1u << 25}, {100, 0x0E0CCDF0u}, {128, 1u << 30}};
  for (const Case& c : rates) EXPECT_EQ(make({0, 0, 0, c.p, 0, 0, 0}).rate, c.rate) << c.p;
  struct Phase {
    float p;
    uint32_t start;
  } phases[] = {{0, 0u}, {32, 0x40000000u}, {64, 0x80000000u}, {1, 0x02000000u}, {128, 0u}};
  for (const Phase& c : phases) EXPECT_EQ(make({0, 0, 0, 0, c.p, 0, 0}).startPhase, c.start) << c.p;
}

// Fractions settle on a whole polarity before the choice: 1.4 acts as 1, and 2.5 acts as 2, since
// 3 would give the offset 0 instead of -50.
TEST(Lfo, PolarityScaleAndOffset) {
  struct Case {
    float polarity, scale, offset;
  } cases[] = {{0, 100, 0}, {1, -100, 0}, {2, 100, -50}, {3, 100, 0}, {1.4f, -100, 0}, {2.5f, 100, -50}};
  for (const Case& c : cases) {
    Lfo l = make({0, 0, 0, 0, 0, c.polarity, 100});
    EXPECT_EQ(l.scale, c.scale) << c.polarity;
    EXPECT_EQ(l.offset, c.offset) << c.polarity;
  }
}

// A parameter change during a note must not restart the wave, so the second setParams has to leave
// the three marker values alone.
TEST(Lfo, ConversionsAndParameterSetKeepTheRunningState) {
  Lfo l = make({3.4f, 1, 0.6f, 64, 0, 0, 10});
  EXPECT_EQ(l.wave, 3);
  EXPECT_EQ(l.keySync, 1);
  EXPECT_EQ(l.oneShot, 1);
  l.phase = 123;
  l.previousPhase = 456;
  l.randomState = 789;
  std::vector<float> p = {1, 0, 0, 100, 50, 2, 20};
  l.setParams(p.data());
  EXPECT_EQ(l.phase, 123u);
  EXPECT_EQ(l.previousPhase, 456u);
  EXPECT_EQ(l.randomState, 789u);
}

// Rate 120 steps 2^29.375, about 0.1621 of a cycle, or 20.749 at amount 128. The first tick shows
// phase 0, the seventh six steps (124.497), and the eighth comes round to about 17.2, below one
// step.
TEST(Lfo, SawRate120WrapsAfterSevenTicks) {
  Lfo l = make({0, 0, 0, 120, 0, 0, 128});
  const float expected[] = {0, 20.749, 41.499, 62.248, 82.998, 103.747, 124.497};
  for (float e : expected) {
    l.tick();
    EXPECT_NEAR(l.output, e, 2e-3f);
  }
  l.tick();
  EXPECT_LT(l.output, 20.749f);  // wrapped
}

TEST(Lfo, OneShotStopsAtTheEndOfTheCycle) {
  Lfo l = make({0, 1, 1, 120, 0, 0, 128});
  for (int i = 0; i < 7; ++i) l.tick();
  EXPECT_NEAR(l.output, 124.497f, 2e-3f);
  for (int i = 0; i < 20; ++i) {
    l.tick();
    ASSERT_NEAR(l.output, 127.99998f, 1e-5f);
    ASSERT_EQ(l.phase, 0xFFFFFFFFu);
  }
  // A key trigger starts it again.
  l.trigger();
  // This works because key sync is on in this setup: the trigger takes the phase from its held top
  // back to the start phase 0.
  l.tick();
  EXPECT_EQ(l.output, 0.0f);
}

// A cycle lasts about 18.2 ticks at rate 100, so 100 ticks give roughly 54 low and 46 high. The
// comparisons are exact because the square has no values in between; its top is amount times
// frac23 of the largest phase, just under 128.
TEST(Lfo, SquareIsExactlyZeroOrTheTop) {
  Lfo l = make({2, 0, 0, 100, 0, 0, 128});
  int low = 0, high = 0;
  for (int i = 0; i < 100; ++i) {
    l.tick();
    if (l.output == 0.0f) ++low;
    else if (l.output == 128.0f * frac23(0xFFFFFFFFu)) ++high;
    else ADD_FAILURE() << l.output;
  }
  EXPECT_GT(low, 40);
  EXPECT_GT(high, 40);
  EXPECT_NEAR(128.0f * frac23(0xFFFFFFFFu), 127.99998f, 1e-5f);
}

TEST(Lfo, WaveValuesAtPhases) {
  struct Case {
    int wave;
    uint32_t phase;
    float value;  // amount 1, positive
  } cases[] = {
      {0, 0u, 0.0f},          {0, 0x40000000u, 0.25f},      {0, 0xC0000000u, 0.75f},
      {1, 0u, 0.0f},          {1, 0x40000000u, 0.5f},       {1, 0x7FFFFFFFu, 1.0f},
      {1, 0x80000000u, 1.0f}, {1, 0xC0000000u, 0.5f},       {1, 0xFFFFFFFFu, 0.0f},
      {2, 0x7FFFFFFFu, 0.0f}, {2, 0x80000000u, 1.0f},
      {3, 0u, 0.5f},          {3, 0x40000000u, 1.0f},       {3, 0x80000000u, 0.5f},
      {3, 0xC0000000u, 0.0f},
      {8, 0x40000000u, 0.25f},  // wave AND 7: 8 is Saw
  };
  for (const Case& c : cases) {
    Lfo l = make({float(c.wave), 0, 0, 0, 0, 0, 1});
    l.phase = c.phase;
    l.tick();
    EXPECT_NEAR(l.output, c.value, 1e-5f) << c.wave << " " << c.phase;
    // The sum is unsigned and wraps like the phase itself: 0xFFFFFFFF plus the step of rate 0 is
    // 0x000FFFFF.
    EXPECT_EQ(l.phase, c.phase + (1u << 20));  // the output uses the phase before the step
  }
}

// A step moves the triangle by about 19 of its 100 units, so a single cycle can miss its peaks by
// up to 9 or so. Over 200 ticks, nearly 19 cycles at shifting phases bring some tick within the
// tolerance of 3.
TEST(Lfo, PolaritiesSpanTheirRanges) {
  struct Case {
    float polarity, low, high;
  } cases[] = {{0, 0, 100}, {1, -100, 0}, {2, -50, 50}};
  for (const Case& c : cases) {
    Lfo l = make({1, 0, 0, 110, 0, c.polarity, 100});
    float mn = 1e9f, mx = -1e9f;
    for (int i = 0; i < 200; ++i) {
      l.tick();
      mn = std::min(mn, l.output);
      mx = std::max(mx, l.output);
    }
    EXPECT_NEAR(mn, c.low, 3.0f) << c.polarity;
    EXPECT_NEAR(mx, c.high, 3.0f) << c.polarity;
  }
}

TEST(Lfo, KeySyncRestartsAtTheStartPhase) {
  Lfo synced = make({0, 1, 0, 64, 32, 0, 128});
  synced.phase = 0x12345678u;
  synced.trigger();
  EXPECT_EQ(synced.phase, 0x40000000u);
  // The largest previous phase makes the next tick look like a wrap, since the start phase lies
  // below it; this is what gives sample and hold a new value on a note-on.
  EXPECT_EQ(synced.previousPhase, 0xFFFFFFFFu);
  synced.tick();
  EXPECT_FLOAT_EQ(synced.output, 32.0f);  // the first tick shows the start phase
  Lfo free = make({0, 0, 0, 64, 32, 0, 128});
  free.phase = 0x12345678u;
  free.previousPhase = 7;
  free.trigger();
  EXPECT_EQ(free.phase, 0x12345678u);
  EXPECT_EQ(free.previousPhase, 7u);
}

TEST(Lfo, ResetClearsThePhasesAndSeeds) {
  Lfo l = make({4, 0, 0, 64, 0, 0, 128});
  l.phase = 5;
  l.previousPhase = 6;
  SeedSource seeds = SeedSource::fixed(0xABCDEF12u);
  l.reset(seeds);
  EXPECT_EQ(l.phase, 0u);
  EXPECT_EQ(l.previousPhase, 0u);
  EXPECT_EQ(l.randomState, 0xABCDEF12u);
}

TEST(Lfo, SampleAndHoldDrawsAtWrapsAndTriggers) {
  // Without key sync: the first value after a reset is frac of the seed, then one draw per wrap.
  Lfo l = make({4, 0, 0, 100, 0, 0, 128});
  SeedSource seeds = SeedSource::fixed(0x2468ACE0u);
  l.reset(seeds);
  uint32_t state = 0x2468ACE0u;
  uint32_t phase = 0;
  int draws = 0;
  for (int i = 0; i < 200; ++i) {
    // phase is what the coming tick will use, previous what the last one used. A smaller phase
    // means a wrap and one draw. The first tick has 0 for both, so it shows the seed itself.
    uint32_t previous = i == 0 ? 0u : phase - l.rate;
    if (i > 0 && phase < previous) {
      state = nextRandom(state);
      ++draws;
    }
    l.tick();
    ASSERT_FLOAT_EQ(l.output, frac23(state) * 128.0f) << i;
    phase += l.rate;
  }
  // Between 200 ticks lie 199 steps, and the bits above 32 of their sum count the wraps: 199 ×
  // 0.0549 is about 10.9, so 10 draws. The ull keeps the product from wrapping at 32 bits.
  EXPECT_EQ(draws, int(199ull * l.rate >> 32));
  // With key sync: a new value on the first tick after every note-on.
  Lfo k = make({4, 1, 0, 10, 0, 0, 128});
  k.reset(seeds);
  uint32_t s = k.randomState;
  k.tick();
  EXPECT_FLOAT_EQ(k.output, frac23(s) * 128.0f);
  k.trigger();
  k.tick();
  EXPECT_FLOAT_EQ(k.output, frac23(nextRandom(s)) * 128.0f);
  k.tick();
  EXPECT_FLOAT_EQ(k.output, frac23(nextRandom(s)) * 128.0f);  // held
  k.trigger();
  k.tick();
  EXPECT_FLOAT_EQ(k.output, frac23(nextRandom(nextRandom(s))) * 128.0f);
}

// Waves 5, 6 and 7: the wave value is 0, so the output is the polarity's
// offset; the phase still runs.
TEST(Lfo, Waves5To7GiveTheOffset) {
  // 13 AND 7 is 5, so it belongs here too. The 50 ticks wrap the phase twice, yet the random state
  // must stay at 99, as a draw belongs to wave 4 alone.
  for (float wave : {5.0f, 6.0f, 7.0f, 13.0f}) {
    for (float polarity : {0.0f, 1.0f, 2.0f}) {
      Lfo l = make({wave, 0, 0, 100, 0, polarity, 100});
      l.randomState = 99;
      for (int i = 0; i < 50; ++i) {
        l.tick();
        ASSERT_EQ(l.output, l.offset) << wave << " " << polarity;
      }
      EXPECT_EQ(l.phase, 50u * l.rate);
      EXPECT_EQ(l.randomState, 99u);
    }
  }
}

}  // namespace
}  // namespace kalidor
