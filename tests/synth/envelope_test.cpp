// The envelope's conversions, its five stages and the same-tick stage changes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/envelope.h"

namespace kalidor {
namespace {

// attack, decay, sustain, slope, release, level
Envelope make(std::vector<float> p) {
  Envelope e{};
  e.setParams(p.data());
  return e;
}

TEST(Envelope, AttackStep) {
  struct Case {
    float p, step;
  } cases[] = {{0, 128}, {32, 16}, {64, 2}, {100, 0.19277635f}, {127, 0.033348136f}};
  for (const Case& c : cases) EXPECT_NEAR(make({c.p, 0, 0, 64, 0, 0}).attackStep, c.step, c.step * 2e-7f) << c.p;
}

TEST(Envelope, DecayAndReleaseFactors) {
  struct Case {
    float p, factor;
  } cases[] = {{0, 0}, {32, 0.8513491f}, {64, 0.9779029f}, {127, 0.99948174f}};
  for (const Case& c : cases) {
    Envelope e = make({0, c.p, 0, 64, c.p, 0});
    EXPECT_NEAR(e.decayFactor, c.factor, 1e-7f) << c.p;
    EXPECT_EQ(e.releaseFactor, e.decayFactor) << c.p;
  }
}

TEST(Envelope, SustainSlopeLevelAndGain) {
  struct Case {
    float p, factor;
  } cases[] = {{0, 0.91763985f}, {64, 1.0f}, {127, 1.0882896f}};
  for (const Case& c : cases) EXPECT_NEAR(make({0, 0, 0, c.p, 0, 0}).sustainFactor, c.factor, 1e-7f) << c.p;
  Envelope e = make({0, 0, 57, 64, 0, 96});
  EXPECT_EQ(e.sustainLevel, 57.0f);
  EXPECT_EQ(e.gain, 0.75f);
  EXPECT_EQ(make({0, 0, 0, 64, 0, 0}).sustainFactor, 1.0f);
}

TEST(Envelope, ConstantsAreTheirFloatBits) {
  EXPECT_EQ(floatBits(envelopeTop), 0x43000000u);
  EXPECT_EQ(floatBits(envelopeEndLevel), 0x39000000u);
}

TEST(Envelope, ParameterSetAndResetKeepTheLevel) {
  Envelope e = make({10, 20, 30, 40, 50, 60});
  e.level = 33;
  e.output = 12;
  e.stage = EnvDecay;
  std::vector<float> p = {1, 2, 3, 4, 5, 6};
  e.setParams(p.data());
  EXPECT_EQ(e.level, 33.0f);
  EXPECT_EQ(e.stage, EnvDecay);
  e.reset();
  EXPECT_EQ(e.stage, EnvIdle);
  EXPECT_EQ(e.level, 33.0f);
  EXPECT_EQ(e.output, 12.0f);
}

TEST(Envelope, AttackZeroThenDecayZero) {
  Envelope e = make({0, 0, 40, 64, 0, 128});
  e.stage = EnvAttack;
  e.tick(1);
  EXPECT_EQ(e.level, 128.0f);
  EXPECT_EQ(e.stage, EnvDecay);
  EXPECT_EQ(e.output, 128.0f);
  e.tick(1);
  EXPECT_EQ(e.level, 40.0f);
  EXPECT_EQ(e.stage, EnvSustain);
}

TEST(Envelope, Attack64ReachesTheTopAfter64TicksAndHoldsTheSustain) {
  Envelope e = make({64, 32, 50, 64, 0, 64});
  e.level = 0;
  e.stage = EnvAttack;
  for (int i = 1; i <= 63; ++i) {
    e.tick(1);
    ASSERT_EQ(e.stage, EnvAttack) << i;
    ASSERT_EQ(e.level, 2.0f * i);
  }
  e.tick(1);
  EXPECT_EQ(e.level, 128.0f);
  EXPECT_EQ(e.stage, EnvDecay);
  int ticks = 0;
  while (e.stage == EnvDecay && ticks < 1000) {
    e.tick(1);
    ++ticks;
  }
  EXPECT_EQ(e.stage, EnvSustain);
  EXPECT_EQ(e.level, 50.0f);
  EXPECT_EQ(ticks, 6);  // 128 × 0.8513491^6 = 48.9 ≤ 50
  for (int i = 0; i < 500; ++i) e.tick(1);
  EXPECT_EQ(e.level, 50.0f);  // slope 64: exactly flat
  EXPECT_EQ(e.output, 25.0f);
}

TEST(Envelope, FallingSustainEndsAtTheEndLevel) {
  Envelope e = make({0, 0, 10, 0, 0, 128});
  e.level = 10;
  e.stage = EnvSustain;
  int multiplications = 0;
  while (e.stage == EnvSustain) {
    e.tick(1);
    ++multiplications;
    ASSERT_LT(multiplications, 1000);
  }
  EXPECT_EQ(multiplications, 132);
  EXPECT_EQ(e.stage, EnvIdle);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_EQ(e.output, 0.0f);
  // With the gate still open the next tick starts a new attack (envelope 2 repeats).
  e.tick(1);
  EXPECT_EQ(e.stage, EnvDecay);
  EXPECT_EQ(e.level, 128.0f);
}

TEST(Envelope, RisingSustainIsHeldAtTheTop) {
  Envelope e = make({0, 0, 100, 127, 0, 128});
  e.level = 100;
  e.stage = EnvSustain;
  e.tick(1);
  EXPECT_NEAR(e.level, 108.82896f, 1e-4f);
  for (int i = 0; i < 10; ++i) e.tick(1);
  EXPECT_EQ(e.level, 128.0f);
  EXPECT_EQ(e.stage, EnvSustain);
}

TEST(Envelope, ReleaseDuringAttackAppliesTheFactorInTheSameTick) {
  Envelope e = make({64, 0, 0, 64, 100, 128});
  e.level = 57.8328f;
  e.stage = EnvAttack;
  e.tick(0);
  EXPECT_EQ(e.stage, EnvRelease);
  EXPECT_NEAR(e.level, 57.6831f, 1e-4f);
}

// Each stage with the gate that changes it: the new stage's step runs in the same tick.
TEST(Envelope, StageChangesByTheGate) {
  struct Case {
    int32_t stage, gate;
    float level;
    int32_t stageAfter;
    float levelAfter;
  } cases[] = {
      {EnvIdle, 0, 5.0f, EnvIdle, 0.0f},            // idle with a closed gate holds 0
      {EnvIdle, 1, 5.0f, EnvAttack, 7.0f},          // attack step 2 at once
      {EnvAttack, 0, 10.0f, EnvRelease, 5.0f},      // release factor 0.5 at once
      {EnvDecay, 0, 10.0f, EnvRelease, 5.0f},
      {EnvSustain, 0, 10.0f, EnvRelease, 5.0f},
      {EnvRelease, 1, 10.0f, EnvAttack, 12.0f},     // the gate opens again: attack from the level
      {EnvRelease, 0, 0.0002f, EnvIdle, 0.0f},      // 0.0001 ≤ endLevel
      {EnvAttack, 1, 127.0f, EnvDecay, 128.0f},     // capped at the top
      {EnvDecay, 1, 100.0f, EnvDecay, 97.79029f},
      {EnvDecay, 1, 20.0f, EnvSustain, 30.0f},      // below the sustain level: set to it
  };
  for (const Case& c : cases) {
    // attack 64 (step 2), decay 64, sustain 30, slope 64, release 11.636 (factor 0.5), level 128
    Envelope e = make({64, 64, 30, 64, 11.636364f, 128});
    ASSERT_NEAR(e.releaseFactor, 0.5f, 1e-6f);
    e.releaseFactor = 0.5f;
    e.stage = c.stage;
    e.level = c.level;
    e.tick(c.gate);
    EXPECT_EQ(e.stage, c.stageAfter) << c.stage << " " << c.gate;
    EXPECT_NEAR(e.level, c.levelAfter, 1e-4f) << c.stage << " " << c.gate;
    EXPECT_EQ(e.output, e.level * e.gain);
  }
}

TEST(Envelope, ReleaseHalvesEvery31BlocksAtRelease64) {
  Envelope e = make({0, 0, 0, 64, 64, 128});
  e.level = 128;
  e.stage = EnvRelease;
  for (int i = 0; i < 31; ++i) e.tick(0);
  EXPECT_NEAR(e.level, 64.0f, 1.5f);
  int ticks = 31;
  while (e.stage != EnvIdle) {
    e.tick(0);
    ++ticks;
  }
  // 128 → 2^-13 is 20 halvings.
  EXPECT_NEAR(ticks, 20 * 31, 15);
}

// (A factor above 0.5 stalls at the smallest subnormal, where x × factor rounds back to x; decay 8
// has the factor 0.379 and reaches 0.)
TEST(Envelope, DecayToSustainZeroGoesOnUntilExactlyZero) {
  Envelope e = make({0, 8, 0, 64, 0, 128});
  e.level = 1.0f;
  e.stage = EnvDecay;
  int ticks = 0;
  while (e.stage == EnvDecay && ticks < 1000000) {
    e.tick(1);
    ++ticks;
  }
  EXPECT_EQ(e.stage, EnvSustain);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_GT(ticks, 50);  // no floor at endLevel in decay
}

TEST(Envelope, RetriggerInReleaseAttacksFromTheCurrentLevel) {
  Envelope e = make({32, 0, 127, 64, 100, 128});
  e.level = 40;
  e.stage = EnvRelease;
  e.tick(0);
  float level = e.level;
  e.stage = EnvAttack;  // what triggerVoice does
  e.tick(1);
  EXPECT_EQ(e.level, level + 16.0f);
}


// The tick written out stage by stage (the gate's change of stage first, then the stage's step),
// for the table below.
void referenceTick(Envelope& e, int32_t g) {
  uint32_t s = static_cast<uint32_t>(e.stage);
  if (s >= 5) s = EnvIdle;
  if (g != 0) {
    if (s == EnvIdle || s == EnvRelease) {
      e.stage = EnvAttack;
      s = EnvAttack;
    }
  } else if (s == EnvAttack || s == EnvDecay || s == EnvSustain) {
    e.stage = EnvRelease;
    s = EnvRelease;
  }
  switch (s) {
    case EnvAttack:
      e.level += e.attackStep;
      if (floatBits(e.level) >= floatBits(envelopeTop)) {
        e.level = envelopeTop;
        e.stage = EnvDecay;
      }
      break;
    case EnvDecay:
      e.level *= e.decayFactor;
      if (floatBits(e.level) <= floatBits(e.sustainLevel)) {
        e.level = e.sustainLevel;
        e.stage = EnvSustain;
      }
      break;
    case EnvSustain:
      e.level *= e.sustainFactor;
      if (floatBits(e.level) <= floatBits(envelopeEndLevel)) {
        e.level = 0.0f;
        e.stage = EnvIdle;
      } else if (floatBits(e.level) >= floatBits(envelopeTop)) {
        e.level = envelopeTop;
      }
      break;
    case EnvRelease:
      e.level *= e.releaseFactor;
      if (floatBits(e.level) <= floatBits(envelopeEndLevel)) {
        e.level = 0.0f;
        e.stage = EnvIdle;
      }
      break;
    default:
      e.level = 0.0f;
      break;
  }
  e.output = e.level * e.gain;
}

// Every stage (and the values outside 0..4, which act as Idle but stay in the field while the gate
// is closed) with a closed gate and open ones, levels on both sides of each bound the steps test
// (the end level, the sustain level, the top), with a falling and a rising sustain and factors of
// one: the stage, the level and the output bit for bit as written out above.
TEST(Envelope, EveryStageAndGateAtTheBoundsAsWrittenOut) {
  struct Params {
    std::vector<float> p;
    const char* name;
  };
  const Params sets[] = {{{64, 64, 30, 20, 11.636364f, 128}, "falling sustain"},
                         {{64, 64, 30, 110, 40, 100}, "rising sustain"},
                         {{0, 0, 0, 64, 0, 64}, "zero times"},
                         {{127, 127, 127, 64, 127, 0}, "slowest, no gain"}};
  const float top = envelopeTop, end = envelopeEndLevel;
  int checked = 0;
  for (const Params& set : sets) {
    const Envelope made = make(set.p);
    const float levels[] = {0.0f,
                            end,
                            std::nextafter(end, 1.0f),
                            2.0f * end,
                            made.sustainLevel,
                            std::nextafter(made.sustainLevel, 0.0f),
                            std::nextafter(made.sustainLevel, top),
                            made.sustainLevel * 1.001f,
                            64.0f,
                            std::nextafter(top, 0.0f),
                            top - made.attackStep,
                            top};
    for (int32_t stage = 0; stage < 8; ++stage) {
      for (int32_t gate : {0, 1, 5, -1}) {
        for (float level : levels) {
          SCOPED_TRACE(testing::Message() << set.name << ", stage " << stage << ", gate " << gate << ", level "
                                          << level);
          Envelope got = made, want = made;
          got.stage = want.stage = stage;
          got.level = want.level = level;
          got.output = want.output = -1.0f;
          for (int t = 0; t < 3; ++t) {
            got.tick(gate);
            referenceTick(want, gate);
            EXPECT_EQ(got.stage, want.stage) << "tick " << t;
            EXPECT_EQ(floatBits(got.level), floatBits(want.level)) << "tick " << t;
            EXPECT_EQ(floatBits(got.output), floatBits(want.output)) << "tick " << t;
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 4 * 8 * 4 * 12);
}

}  // namespace
}  // namespace kalidor
