// The phoneme text sequencer: text selection, waits and their release, restarts, the
// name search, durations, the weight rule and the open cases mended (controller 4 value 63, long
// digit runs, digit runs at the end of a text).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/speech.h"

namespace kalidor {
namespace {

struct Speech {
  std::unique_ptr<SpeechSynth> s = std::make_unique<SpeechSynth>();
  const char* texts[256] = {};

  explicit Speech(std::vector<const char*> list = {}) {
    for (size_t i = 0; i < list.size(); ++i) texts[i] = list[i];
    s->setSampleRate(44100);
    s->init();
    s->setTexts(texts);
  }
  SpeechSynth* operator->() { return s.get(); }
  SpeechSynth::State& st() { return s->state; }

  // True when this block starts a frame (step 4 is reached and no wait is entered).
  bool step() {
    const SpeechSynth::State& a = s->state;
    bool starts = a.waitNoteOn == 0 && a.waitNoteOff == 0 && a.tickCount <= 0 && a.stepsLeft == 0;
    s->updateBlock();
    return starts && a.waitNoteOn == 0 && a.waitNoteOff == 0;
  }
};

struct FrameStart {
  int block;
  int row;
  int phoneme;
};

// Runs blocks and lists the frames started.
std::vector<FrameStart> run(Speech& sp, int blocks) {
  std::vector<FrameStart> starts;
  for (int b = 0; b < blocks; ++b)
    if (sp.step()) starts.push_back({b, sp.st().currentRow, sp.st().phoneme});
  return starts;
}

FilterSet frameSet(SpeechSynth& s, int cur, int src, float t) {
  FilterSet f;
  s.loadFrame(cur, src, t, f);
  return f;
}

bool sameSet(const FilterSet& a, const FilterSet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal within float rounding of the power function (a constant folded at compile time may differ
// from the library's result in the last place).
bool nearSet(const FilterSet& a, const FilterSet& b) {
  const float* x = reinterpret_cast<const float*>(&a);
  const float* y = reinterpret_cast<const float*>(&b);
  for (int i = 0; i < 25; ++i)
    if (std::fabs(x[i] - y[i]) > 1e-5f * std::fabs(y[i]) + 1e-12f) return false;
  return true;
}

TEST(SpeechSequencer, StartsAtTextZeroWithTheSilenceFrame) {
  Speech sp({"ah", "iy"});
  EXPECT_EQ(sp.st().textStart, sp.texts[0]);
  EXPECT_EQ(sp.st().cursor, sp.texts[0]);
  EXPECT_EQ(sp.st().previousRow, 18);
  EXPECT_EQ(sp.st().currentRow, 18);
  EXPECT_EQ(sp.st().frameSlot, 4);
  EXPECT_EQ(sp->ticksPerStep, 3);
  EXPECT_EQ(sp->formantScale, 1.0f);
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 18, 18, 0.0f)));
  EXPECT_TRUE(sameSet(sp.st().current, frameSet(*sp.s, 18, 18, 0.0f)));
}

TEST(SpeechSequencer, SetTextsKeepsTheFirst64AndPointsAtTextZero) {
  Speech sp;
  const char* texts[256] = {};
  for (int i = 0; i < 256; ++i) texts[i] = "x";
  texts[0] = "ah";
  texts[63] = "iy";
  texts[64] = "oh";
  sp->setTexts(texts);
  EXPECT_EQ(sp->textTable[63], texts[63]);
  EXPECT_EQ(sp.st().cursor, texts[0]);
  // No other state changes.
  EXPECT_EQ(sp.st().frameSlot, 4);
  texts[0] = nullptr;
  sp->setTexts(texts);
  ASSERT_NE(sp.st().cursor, nullptr);
  EXPECT_EQ(*sp.st().cursor, '\0');
  EXPECT_EQ(sp.st().textStart, sp.st().cursor);
}

TEST(SpeechSequencer, EmptyTextRepeatsTheSilenceFrame) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    Speech sp({text});
    auto starts = run(sp, 200);
    ASSERT_GT(starts.size(), 5u);
    for (const auto& f : starts) {
      EXPECT_EQ(f.row, 18);
      EXPECT_EQ(f.phoneme, 51);
    }
    // Frame 18 lasts 5 steps; each restart's first step lasts one block: 1 + 4 x 3 = 13 blocks.
    EXPECT_EQ(starts[2].block - starts[1].block, 13);
    EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 18, 18, 0.0f)));
  }
}

TEST(SpeechSequencer, ContinuousTextRepeatsWithAShortFirstStepAfterTheRestart) {
  Speech sp({"ah"});
  auto starts = run(sp, 100);
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(starts[0].block, 0);
  EXPECT_EQ(starts[0].row, 60);
  EXPECT_EQ(starts[0].phoneme, 10);
  // Frame 60: 6 steps of 3 blocks.
  EXPECT_EQ(starts[1].block, 18);
  EXPECT_EQ(starts[1].row, 60);
  // After the restart the first step lasts one block: 1 + 5 x 3.
  EXPECT_EQ(starts[2].block - starts[1].block, 16);
  EXPECT_EQ(starts[3].block - starts[2].block, 16);
}

TEST(SpeechSequencer, TheLastBlockOfAFrameTargetsTheFrameExactly) {
  Speech sp({"ahiy"});
  run(sp, 18);  // ah
  // iy (weight 2 after weight 2): interpolated from frame 60 towards frame 17 over 7 x 3 blocks.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().previousRow, 60);
  EXPECT_EQ(sp.st().currentRow, 17);
  float x = 20.0f * (1.0f / 21.0f);
  EXPECT_TRUE(nearSet(sp.st().target, frameSet(*sp.s, 17, 60, x)));
  for (int b = 1; b < 21; ++b) sp.step();
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 17, 60, 0.0f)));
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 17, 17, 0.0f)));
}

TEST(SpeechSequencer, DurationDigitsMultiplyTheFrameLength) {
  {
    Speech sp({"3ah"});
    auto starts = run(sp, 60);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(sp.st().durationFactor, 3);
    EXPECT_EQ(starts[1].block - starts[0].block, 3 * 6 * 3);  // 18 steps
  }
  {
    Speech sp({"0ah"});
    auto starts = run(sp, 30);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1].block - starts[0].block, 18);  // 0 means 1: the normal 6 steps
  }
  {
    Speech sp({"12ah"});
    sp.step();
    EXPECT_EQ(sp.st().durationFactor, 12);
    EXPECT_EQ(sp.st().stepsLeft, 12 * 6 - 1);
  }
  {
    // The factor belongs to one phoneme: the next one without digits has factor 1.
    Speech sp({"2ahiy"});
    auto starts = run(sp, 40);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1].block, 36);
    EXPECT_EQ(starts[1].row, 17);
    EXPECT_EQ(sp.st().durationFactor, 1);
  }
}

TEST(SpeechSequencer, LongDigitRunsSaturateInsteadOfOverflowing) {
  Speech sp({"99999999999999999999ah", "4294967296ah", "10000ah"});
  sp.step();
  EXPECT_EQ(sp.st().durationFactor, maxDurationFactor);
  EXPECT_EQ(sp.st().phoneme, 10);
  EXPECT_EQ(sp.st().stepsLeft, 9999 * 6 - 1);
  for (int text : {1, 2}) {
    sp->selectText(text);
    sp.step();
    EXPECT_EQ(sp.st().durationFactor, 9999) << text;
    EXPECT_EQ(sp.st().phoneme, 10) << text;
  }
  // The target stays finite over a long frame.
  for (int b = 0; b < 1000; ++b) sp.step();
  EXPECT_TRUE(std::isfinite(sp.st().target.coefficients[1][0]));
}

TEST(SpeechSequencer, DigitsAtTheEndOfATextNeverReadPastItsNul) {
  // "3" then NUL, with a phoneme name lying behind the NUL that must never be read.
  static const char buffer[] = {'3', '\0', 'a', 'h', '\0'};
  Speech sp({buffer});
  for (int b = 0; b < 300; ++b) {
    sp.step();
    ASSERT_GE(sp.st().cursor, buffer);
    ASSERT_LE(sp.st().cursor, buffer + 1);
    ASSERT_NE(sp.st().phoneme, 10);
  }
  // The digits give the silence entry its factor: frame 18 (5 steps) lasts 15 steps.
  sp->selectText(0);
  auto starts = run(sp, 200);
  ASSERT_GE(starts.size(), 3u);
  for (const auto& f : starts) EXPECT_EQ(f.phoneme, 51);
  EXPECT_EQ(starts[0].block, 0);
  // Restart: durationFactor 1 and the "3" read again: 1 + 14 x 3 blocks.
  EXPECT_EQ(starts[2].block - starts[1].block, 1 + 14 * 3);
}

TEST(SpeechSequencer, DigitsBeforeAMarkKeepTheMark) {
  Speech sp({"2!ah"});
  auto starts = run(sp, 100);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].phoneme, 51);
  EXPECT_EQ(sp.st().waitNoteOn, 1);
  sp->noteOn();
  starts = run(sp, 5);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].phoneme, 10);
}

TEST(SpeechSequencer, NoteOnReleasesABangWait) {
  Speech sp({"!ah_ "});
  // The first block reads "!" and waits; nothing moves until a note-on.
  EXPECT_FALSE(sp.step());
  EXPECT_EQ(sp.st().waitNoteOn, 1);
  FilterSet held = sp.st().target;
  const char* cursor = sp.st().cursor;
  for (int b = 0; b < 50; ++b) EXPECT_FALSE(sp.step());
  EXPECT_EQ(sp.st().cursor, cursor);
  EXPECT_TRUE(sameSet(sp.st().target, held));
  // A note-off does not release a note-on wait.
  sp->noteOff();
  EXPECT_FALSE(sp.step());
  sp->noteOn();
  EXPECT_EQ(sp.st().waitNoteOn, 0);
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().currentRow, 60);
  // Frame 60 after frame 18 (weights 2 and 31): reached at once.
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 60, 60, 0.0f)));
}

TEST(SpeechSequencer, UnderscoreHoldsTheLastFrameUntilANoteOff) {
  Speech sp({"!ah_ "});
  sp.step();
  sp->noteOn();
  auto starts = run(sp, 18);
  ASSERT_EQ(starts.size(), 1u);
  // The 19th block reads "_".
  EXPECT_FALSE(sp.step());
  EXPECT_EQ(sp.st().waitNoteOff, 1);
  FilterSet held = sp.st().target;
  EXPECT_TRUE(sameSet(held, frameSet(*sp.s, 60, 60, 0.0f)));
  sp->noteOn();  // a note-on does not release a note-off wait
  for (int b = 0; b < 100; ++b) EXPECT_FALSE(sp.step());
  EXPECT_TRUE(sameSet(sp.st().target, held));
  sp->noteOff();
  // Then the space: silence frame 18, 5 steps.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().phoneme, 51);
  EXPECT_EQ(sp.st().currentRow, 18);
  for (int b = 1; b < 15; ++b) EXPECT_FALSE(sp.step());
  // The end: restart through one silence frame (the text starts with a mark), one block shorter
  // in its first step, then the "!" waits again.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().phoneme, 51);
  EXPECT_EQ(sp.st().cursor, sp.texts[0]);
  for (int b = 1; b < 13; ++b) EXPECT_FALSE(sp.step());
  EXPECT_EQ(sp.st().waitNoteOn, 0);
  sp.step();
  EXPECT_EQ(sp.st().waitNoteOn, 1);
  EXPECT_EQ(sp.st().cursor, sp.texts[0] + 1);
}

TEST(SpeechSequencer, TwoBangsNeedTwoNoteOns) {
  Speech sp({"!!ah"});
  sp.step();
  EXPECT_EQ(sp.st().waitNoteOn, 1);
  sp->noteOn();
  EXPECT_FALSE(sp.step());
  EXPECT_EQ(sp.st().waitNoteOn, 1);
  for (int b = 0; b < 10; ++b) EXPECT_FALSE(sp.step());
  sp->noteOn();
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().phoneme, 10);
}

TEST(SpeechSequencer, NameSearchIsCaseInsensitiveAndLongestFirst) {
  int length = 0;
  EXPECT_EQ(SpeechSynth::findPhoneme("sh", &length), 3);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(SpeechSynth::findPhoneme("SH", nullptr), 3);
  EXPECT_EQ(SpeechSynth::findPhoneme("sH", nullptr), 3);
  EXPECT_EQ(SpeechSynth::findPhoneme("sx", &length), 42);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(SpeechSynth::findPhoneme("sil", &length), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(SpeechSynth::findPhoneme("SIL", nullptr), 0);
  EXPECT_EQ(SpeechSynth::findPhoneme("si", nullptr), 42);  // "sil" needs its whole name
  EXPECT_EQ(SpeechSynth::findPhoneme("ng", nullptr), 1);
  EXPECT_EQ(SpeechSynth::findPhoneme("n", nullptr), 40);
  EXPECT_EQ(SpeechSynth::findPhoneme("ix", nullptr), 29);
  EXPECT_EQ(SpeechSynth::findPhoneme("jay", nullptr), 50);
  EXPECT_EQ(SpeechSynth::findPhoneme("x", nullptr), -1);
  EXPECT_EQ(SpeechSynth::findPhoneme(" ", nullptr), -1);  // entry 51 is never searched
  EXPECT_EQ(SpeechSynth::findPhoneme("", nullptr), -1);
  EXPECT_EQ(SpeechSynth::findPhoneme("3ah", nullptr), -1);
}

TEST(SpeechSequencer, UnknownCharactersAreSpokenAsSilenceOneEach) {
  Speech sp({"SHsx"});
  auto starts = run(sp, 120);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0].phoneme, 3);
  EXPECT_EQ(starts[0].row, 55);
  EXPECT_EQ(starts[1].phoneme, 42);
  EXPECT_EQ(starts[1].row, 54);
  EXPECT_EQ(starts[2].phoneme, 51);
  EXPECT_EQ(starts[2].row, 18);
  // Then the restart at "SH".
  EXPECT_EQ(starts[3].phoneme, 3);
  // sh (12 steps) then s (12 steps) then the x as silence (5 steps).
  EXPECT_EQ(starts[1].block, 36);
  EXPECT_EQ(starts[2].block, 72);
  EXPECT_EQ(starts[3].block, 87);
}

TEST(SpeechSequencer, JPlaysItsFourFramesWithoutAnEndMark) {
  Speech sp({"jah"});
  auto starts = run(sp, 60);
  ASSERT_GE(starts.size(), 5u);
  int rows[] = {29, 30, 51, 30, 60};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(starts[i].row, rows[i]) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(starts[i].phoneme, 50) << i;
  EXPECT_EQ(starts[4].phoneme, 10);
  // Frames 29 (4 steps), 30 (3), 51 (0, so 1), 30 (3).
  EXPECT_EQ(starts[1].block, 12);
  EXPECT_EQ(starts[2].block, 21);
  EXPECT_EQ(starts[3].block, 24);
  EXPECT_EQ(starts[4].block, 33);
}

TEST(SpeechSequencer, AFrameOfDurationZeroLastsOneStep) {
  Speech sp({"b"});
  auto starts = run(sp, 60);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0].row, 6);
  EXPECT_EQ(starts[1].row, 7);
  EXPECT_EQ(starts[2].row, 8);
  EXPECT_EQ(starts[1].block, 36);  // 12 steps
  EXPECT_EQ(starts[2].block, 39);  // 1 step
  EXPECT_EQ(starts[3].block, 42);  // duration 0: 1 step
}

TEST(SpeechSequencer, WeightRuleJumpsOnLargeDifferencesAndInterpolatesOtherwise) {
  Speech sp({"axb"});
  run(sp, 12);  // ax: frame 0, 4 steps
  // Frame 0 (weight 2) to frame 6 (weight 26): reached at once.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().previousRow, 0);
  EXPECT_EQ(sp.st().currentRow, 6);
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 6, 6, 0.0f)));
  for (int b = 1; b < 36; ++b) {
    EXPECT_FALSE(sp.step());
    EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 6, 6, 0.0f))) << b;
  }
  // Frame 6 to 7 (26 to 29): interpolated with r = 26/29 over one step of 3 blocks.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().currentRow, 7);
  float r = 26.0f / 29.0f;
  const float stepSize = 1.0f / 3.0f;  // n = 1 step of 3 blocks
  float t = std::exp2(r * std::log2(2.0f * stepSize));
  EXPECT_NEAR(t, std::pow(2.0 / 3.0, 26.0 / 29.0), 1e-6);
  EXPECT_TRUE(nearSet(sp.st().target, frameSet(*sp.s, 7, 6, t)));
  sp.step();
  t = std::exp2(r * std::log2(1.0f * stepSize));
  EXPECT_TRUE(nearSet(sp.st().target, frameSet(*sp.s, 7, 6, t)));
  sp.step();
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 7, 7, 0.0f)));
  // Frame 7 to 8 (29 to 26): r = 29/26, one step.
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().currentRow, 8);
  t = std::exp2((29.0f / 26.0f) * std::log2(2.0f * stepSize));
  EXPECT_TRUE(nearSet(sp.st().target, frameSet(*sp.s, 8, 7, t)));
}

TEST(SpeechSequencer, ControllerFourSelectsATextAndResetsTheVoice) {
  Speech sp({"ah", "iy", "oh", "uh", "ax", "sh"});
  run(sp, 10);
  sp.st().resonators[2].y1 = 0.5f;
  sp.st().highpass1 = 0.25f;
  sp.st().noiseSeed = 1234;
  sp.st().previousExcitation = 0.1f;
  sp.st().waitNoteOff = 1;
  sp->ticksPerStep = 5;
  sp->controller(4, 5);
  EXPECT_EQ(sp.st().textStart, sp.texts[5]);
  EXPECT_EQ(sp.st().cursor, sp.texts[5]);
  EXPECT_EQ(sp.st().resonators[2].y1, 0.0f);
  EXPECT_EQ(sp.st().highpass1, 0.0f);
  EXPECT_EQ(sp.st().noiseSeed, 0u);
  EXPECT_EQ(sp.st().previousExcitation, 0.0f);
  EXPECT_EQ(sp.st().waitNoteOff, 0);
  EXPECT_EQ(sp.st().frameSlot, 4);
  EXPECT_EQ(sp.st().currentRow, 18);
  EXPECT_TRUE(sameSet(sp.st().current, frameSet(*sp.s, 18, 18, 0.0f)));
  EXPECT_EQ(sp->ticksPerStep, 5);  // shared, not reset
  ASSERT_TRUE(sp.step());
  EXPECT_EQ(sp.st().phoneme, 3);
  // A slot without a text is the empty text.
  sp->controller(4, 62);
  ASSERT_NE(sp.st().cursor, nullptr);
  EXPECT_EQ(*sp.st().cursor, '\0');
  // Numbers outside the table (only selectText can be given them) are the empty text too.
  sp->selectText(100);
  EXPECT_EQ(*sp.st().cursor, '\0');
  sp->selectText(-1);
  EXPECT_EQ(*sp.st().cursor, '\0');
}

TEST(SpeechSequencer, ControllerFourSetsBlocksPerStepAndIgnores63) {
  Speech sp({"ah"});
  sp->controller(4, 70);
  EXPECT_EQ(sp->ticksPerStep, 7);
  sp->controller(4, 63);
  EXPECT_EQ(sp->ticksPerStep, 7);
  sp->controller(4, 64);
  EXPECT_EQ(sp->ticksPerStep, 1);
  sp->controller(4, 127);
  EXPECT_EQ(sp->ticksPerStep, 64);
  // The value 63 neither selects a text nor resets the voice.
  const char* cursor = sp.st().cursor;
  sp->controller(4, 63);
  EXPECT_EQ(sp.st().cursor, cursor);
  // Steps of 7 blocks: frame 60 lasts 42 blocks.
  sp->controller(4, 70);
  auto starts = run(sp, 100);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[1].block - starts[0].block, 42);
  // A text started after a 63 keeps the old step and stays finite.
  sp->controller(4, 63);
  sp->controller(4, 0);
  starts = run(sp, 100);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[1].block - starts[0].block, 42);
  EXPECT_TRUE(std::isfinite(sp.st().stepSize));
}

TEST(SpeechSequencer, RaisingBlocksPerStepWithinAFrameKeepsTheTargetBetweenTheFrames) {
  Speech sp({"ahiy"});
  sp->controller(4, 64);  // 1 block per step
  run(sp, 6);
  ASSERT_TRUE(sp.step());  // iy from ah, 7 steps of 1 block
  sp->controller(4, 127);  // 64 blocks per step
  sp.step();
  // x would be (5 x 64 + 0) / 7 > 1: capped at 1, the source frame.
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(*sp.s, 17, 60, 1.0f)));
  for (int b = 0; b < 400; ++b) {
    sp.step();
    ASSERT_TRUE(std::isfinite(sp.st().target.coefficients[2][1]));
  }
}

TEST(SpeechSequencer, ControllerFiveSetsTheFormantScale) {
  Speech sp({"ah"});
  sp->controller(5, 64);
  EXPECT_EQ(sp->formantScale, 1.0f);
  sp->controller(5, 0);
  EXPECT_NEAR(sp->formantScale, 0.7071f, 1e-4);
  sp->controller(5, 127);
  EXPECT_NEAR(sp->formantScale, 1.4066f, 1e-4);
  // Other numbers do nothing.
  FilterSet before = sp.st().target;
  for (int n : {1, 2, 3, 6, 7}) sp->controller(n, 10);
  EXPECT_EQ(sp->formantScale, std::exp2(63.0f / 128.0f));
  EXPECT_EQ(sp->ticksPerStep, 3);
  EXPECT_TRUE(sameSet(sp.st().target, before));
  // The new scale takes effect at the next loadFrame.
  sp.step();
  sp->controller(5, 64);
  SpeechSynth& s = *sp.s;
  s.formantScale = std::exp2(63.0f / 128.0f);
  EXPECT_TRUE(sameSet(sp.st().target, frameSet(s, 60, 60, 0.0f)));
}

TEST(SpeechSequencer, InitStartsOverAtTextZero) {
  Speech sp({"ah", "iy"});
  sp->controller(4, 1);
  sp->controller(4, 80);
  sp->controller(5, 0);
  run(sp, 10);
  sp->init();
  EXPECT_EQ(sp.st().cursor, sp.texts[0]);
  EXPECT_EQ(sp->ticksPerStep, 3);
  EXPECT_EQ(sp->formantScale, 1.0f);
  EXPECT_EQ(sp.st().currentRow, 18);
  EXPECT_TRUE(sameSet(sp.st().current, frameSet(*sp.s, 18, 18, 0.0f)));
}

}  // namespace
}  // namespace kalidor
