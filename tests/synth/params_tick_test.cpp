// Envelope::tick and Lfo::tick against the stage-by-stage and wave-by-wave form they were written
// from (one function per stage or wave, a gate change handled by the stage it leaves), on every
// stage (and stage numbers outside 0..4), every wave number, gate patterns and edge parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/envelope.h"

namespace kalidor {
namespace {

// ---- The reference forms ----

void refAttack(Envelope& e, int32_t gate);
// Attack and release hand over to each other when the gate changes, so one of them has to be
// declared ahead of both bodies.
void refRelease(Envelope& e, int32_t gate);

// A gate that comes on is handled in the same tick: the first attack step is already added here,
// not one tick later.
void refIdle(Envelope& e, int32_t gate) {
  if (gate != 0) {
    e.stage = EnvAttack;
    refAttack(e, gate);
    return;
  }
  // The stage is left as it is, so a start stage of 5 or -1 keeps its odd number while the gate
  // stays off, and the byte comparison expects the same of tick.
  e.level = 0.0f;
}

void refAttack(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    refRelease(e, gate);
    return;
  }
  e.level += e.attackStep;
  // 0x43000000 is 128.0f. Floats without a sign bit order like their bits, and as unsigned numbers
  // the negative ones and NaN lie above 128, so they end the attack too, where a float comparison
  // would let a NaN through.
  if (floatBits(e.level) >= 0x43000000u) {
    e.level = envelopeTop;
    e.stage = EnvDecay;
  }
}

void refDecay(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    refRelease(e, gate);
    return;
  }
  e.level *= e.decayFactor;
  // With a sustain level of 0 this holds only once the level itself is +0. A positive NaN as the
  // sustain level has higher bits than any finite positive level, so the decay would end at once,
  // where a float comparison would never end it.
  if (floatBits(e.level) <= floatBits(e.sustainLevel)) {
    e.level = e.sustainLevel;
    e.stage = EnvSustain;
  }
}

void refSustain(Envelope& e, int32_t gate) {
  if (gate == 0) {
    e.stage = EnvRelease;
    refRelease(e, gate);
    return;
  }
  e.level *= e.sustainFactor;
  // 0x39000000 is 2^-13, about 0.000122; at or below it the note ends instead of fading on into
  // subnormals. The factor may also raise the level, hence the second test, which holds it at the
  // top without leaving the stage.
  if (floatBits(e.level) <= 0x39000000u) {
    e.level = 0.0f;
    e.stage = EnvIdle;
  } else if (floatBits(e.level) >= 0x43000000u) {
    e.level = envelopeTop;
  }
}

// A new gate during release attacks from the level reached so far, since refAttack adds to it and
// nothing sets it to zero first.
void refRelease(Envelope& e, int32_t gate) {
  if (gate != 0) {
    e.stage = EnvAttack;
    refAttack(e, gate);
    return;
  }
  e.level *= e.releaseFactor;
  if (floatBits(e.level) <= 0x39000000u) {
    e.level = 0.0f;
    e.stage = EnvIdle;
  }
}

void refTick(Envelope& e, int32_t gate) {
  using Step = void (*)(Envelope&, int32_t);
  constexpr Step steps[5] = {refIdle, refAttack, refDecay, refSustain, refRelease};
  // As an unsigned number -1 becomes 4294967295, so the one comparison below sends negative stages
  // and those from 5 up to idle.
  const uint32_t s = static_cast<uint32_t>(e.stage);
  steps[s < 5 ? s : 0](e, gate);
  e.output = e.level * e.gain;
}

float refWave(Lfo& l) {
  switch (l.wave & 7) {
    case 0: return frac23(l.phase);
    case 1: {
      // The shift drops the top bit, so each half of the phase runs over the full range, and the
      // inversion makes the second half fall. Phase 0x40000000 gives 0x80000000 on the way up,
      // 0xC0000000 gives 0x7FFFFFFF on the way down.
      uint32_t y = l.phase << 1;
      if (l.phase >= 0x80000000u) y = ~y;
      return frac23(y);
    }
    case 2: return l.phase < 0x80000000u ? 0.0f : frac23(0xFFFFFFFFu);
    case 3: return fastSin(frac23(l.phase) * twoPi) * 0.5f + 0.5f;
    case 4:
      // A phase below the previous one means it has wrapped, and only then is a new number drawn.
      // Other waves must leave previousPhase alone, as the byte comparison covers it.
      if (l.phase < l.previousPhase) l.randomState = nextRandom(l.randomState);
      l.previousPhase = l.phase;
      return frac23(l.randomState);
    default: return 0.0f;
  }
}

void refTick(Lfo& l) {
  // The wave is read before the phase moves on, so the first tick gives the value at the start
  // phase.
  const float w = refWave(l);
  l.output = w * l.scale + l.offset;
  const uint32_t next = l.phase + l.rate;
  // The 32-bit sum wraps: 0xFF000000 + 0x02000000 gives 0x01000000, which is smaller. A one-shot
  // then stays at 0xFFFFFFFF, because any further nonzero step wraps again.
  if (next < l.phase) {
    l.phase = l.oneShot != 0 ? 0xFFFFFFFFu : next;
  } else {
    l.phase = next;
  }
}

// Compares the whole state, not just the output. NaN levels with equal bits count as the same, and
// +0 and -0 as different, both unlike ==.
template <typename T>
bool sameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ---- Envelope ----

TEST(ParamsTick, EnvelopeMatchesTheStageForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float params[6];     // attack, decay, sustain, slope, release, level
    int32_t startStage;  // also numbers outside 0..4
    float startLevel;
  } cases[] = {
      {"plain", {20, 60, 90, 60, 70, 127}, EnvIdle, 0.0f},
      {"instant attack, no decay", {0, 0, 127, 64, 0, 127}, EnvIdle, 0.0f},
      {"slow everything", {127, 127, 10, 64, 127, 64}, EnvIdle, 0.0f},
      {"sustain rising to the top", {40, 40, 100, 127, 40, 127}, EnvSustain, 120.0f},
      {"sustain falling to the end", {40, 40, 100, 0, 40, 127}, EnvSustain, 1.0f},
      {"sustain level 0", {10, 90, 0, 64, 10, 127}, EnvDecay, 128.0f},
      {"level 128 and sustain 128", {10, 10, 128, 64, 10, 128}, EnvAttack, 127.0f},
      {"subnormal level in release", {10, 10, 50, 64, 127, 127}, EnvRelease, 1e-40f},
      {"stage 5 acts as idle", {20, 60, 90, 60, 70, 127}, 5, 3.0f},
      {"stage -1 acts as idle", {20, 60, 90, 60, 70, 127}, -1, 3.0f},
      {"stage 1000 acts as idle", {20, 60, 90, 60, 70, 127}, 1000, 0.0f},
      {"NaN sustain level", {20, 60, nan, 60, 70, 127}, EnvDecay, 100.0f},
  };
  // Gate patterns: held, short notes, toggling every block, long off.
  auto gateOf = [](int pattern, int t) -> int32_t {
    switch (pattern) {
      case 0: return 1;
      case 1: return (t % 40) < 25 ? 1 : 0;
      case 2: return t & 1;
      case 3: return t < 5 ? 1 : 0;
      // 7919 leaves 2 when divided by 13, so this gate repeats every 13 ticks: 3 on, 4 off, 3 on,
      // 3 off.
      default: return (t * 7919) % 13 < 6 ? 1 : 0;
    }
  };
  for (const Case& c : cases) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      Envelope a{}, b{};
      a.setParams(c.params);
      b.setParams(c.params);
      a.stage = b.stage = c.startStage;
      a.level = b.level = c.startLevel;
      for (int t = 0; t < 3000; ++t) {
        const int32_t g = gateOf(pattern, t);
        a.tick(g);
        refTick(b, g);
        ASSERT_TRUE(sameBytes(a, b)) << c.name << ", pattern " << pattern << ", tick " << t << ": stage "
                                     << a.stage << " / " << b.stage << ", level " << a.level << " / " << b.level;
      }
    }
  }
}

TEST(ParamsTick, EnvelopeGateChangesFromEveryStage) {
  // Every stage number -2..6 with the gate on and off, from a level in each region.
  const float params[6] = {30, 50, 64, 40, 50, 100};
  // The first three levels lie below the 2^-13 end of sustain and release, the last one exactly at
  // the top.
  const float levels[] = {0.0f, 1e-40f, 0.0001f, 64.0f, 127.9f, 128.0f};
  for (int32_t stage = -2; stage <= 6; ++stage) {
    for (float level : levels) {
      // Any nonzero gate counts as on, so -1 and 2 must act like 1.
      for (int32_t g : {0, 1, -1, 2}) {
        Envelope a{}, b{};
        a.setParams(params);
        b.setParams(params);
        a.stage = b.stage = stage;
        a.level = b.level = level;
        a.tick(g);
        refTick(b, g);
        EXPECT_TRUE(sameBytes(a, b)) << "stage " << stage << ", level " << level << ", gate " << g;
      }
    }
  }
}

// ---- LFO ----

TEST(ParamsTick, LfoMatchesTheWaveForm) {
  struct Case {
    const char* name;
    float params[7];  // wave, key sync, one-shot, rate, start phase, polarity, amount
    uint32_t startPhase, previousPhase;
  } cases[] = {
      {"saw", {0, 0, 0, 90, 0, 0, 40}, 0, 0},
      {"triangle bipolar", {1, 0, 0, 100, 0, 2, 64}, 0x7FFFFFF0u, 0},
      {"square negative", {2, 0, 0, 110, 0, 1, 128}, 0x7FFFFFFFu, 0},
      {"sine", {3, 0, 0, 95, 0, 2, 20}, 0xFFFFFF00u, 0},
      {"sample and hold", {4, 0, 0, 120, 0, 0, 127}, 0, 0xFFFFFFFFu},
      {"sample and hold one-shot", {4, 1, 1, 127, 64, 2, 90}, 0xF0000000u, 0},
      {"waves 5 to 7: the offset", {6, 0, 0, 90, 0, 2, 50}, 0, 0},
      {"wave 13 is wave 5", {13, 0, 0, 90, 0, 0, 50}, 0, 0},
      {"wave 11 is wave 3", {11, 0, 0, 128, 0, 0, 50}, 0, 0},
      {"one-shot stops at the end", {0, 1, 1, 128, 0, 0, 100}, 0xFF000000u, 0},
      {"rate 0", {1, 0, 0, 0, 0, 1, 10}, 12345u, 0},
  };
  for (const Case& c : cases) {
    // Two sources with the same seed, so that both LFOs draw the same random state however much
    // reset takes from its source.
    SeedSource sa = SeedSource::fixed(7), sb = SeedSource::fixed(7);
    Lfo a{}, b{};
    a.reset(sa);
    b.reset(sb);
    a.setParams(c.params);
    b.setParams(c.params);
    a.phase = b.phase = c.startPhase;
    a.previousPhase = b.previousPhase = c.previousPhase;
    for (int t = 0; t < 5000; ++t) {
      // Both sides use the engine's own trigger, so a difference after it still comes from tick.
      if (t == 2500) {
        a.trigger();
        b.trigger();
      }
      a.tick();
      refTick(b);
      ASSERT_TRUE(sameBytes(a, b)) << c.name << ", tick " << t;
    }
  }
}

}  // namespace
}  // namespace kalidor
