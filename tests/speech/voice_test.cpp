// The formant voice: rate constants, resonators, the frame load, the noise, the render
// and its interpolation, and the formants heard moving when a pulse train is driven through
// "ah" and then "iy".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/speech.h"
#include "tests/speech/formant_check.h"

namespace kalidor {
namespace {

std::unique_ptr<SpeechSynth> makeSpeech(std::vector<const char*> list = {}, uint32_t rate = 44100) {
  auto s = std::make_unique<SpeechSynth>();
  const char* texts[256] = {};
  for (size_t i = 0; i < list.size(); ++i) texts[i] = list[i];
  s->setSampleRate(rate);
  s->init();
  s->setTexts(texts);
  return s;
}

// The response of a resonator coefficient set at frequency f (Hz) for the sample rate.
double response(const float* k, double f, double rate) {
  double w = 2.0 * M_PI * f / rate;
  // H(z) = a / (1 - b z^-1 - c z^-2)
  double re = 1.0 - k[1] * std::cos(w) - k[2] * std::cos(2 * w);
  double im = k[1] * std::sin(w) + k[2] * std::sin(2 * w);
  return k[0] / std::sqrt(re * re + im * im);
}

TEST(SpeechVoice, SampleRateConstants) {
  SpeechSynth s;
  s.setSampleRate(44100);
  EXPECT_FLOAT_EQ(s.twoPiOverRate, 2.0f * 3.14159265f / 44100.0f);
  EXPECT_EQ(s.minusPiOverRate, -0.5f * s.twoPiOverRate);
  s.setSampleRate(22050);
  EXPECT_FLOAT_EQ(s.twoPiOverRate, 2.0f * 3.14159265f / 22050.0f);
}

TEST(SpeechVoice, ResonatorCoefficientsAndUnityGainAtZeroHertz) {
  auto s = makeSpeech();
  float k[3];
  s->setResonator(k, 700.0f, 60.0f, 1.0f);
  float r = std::exp(-3.14159265f * 60.0f / 44100.0f);
  EXPECT_NEAR(k[2], -r * r, 1e-6);
  EXPECT_NEAR(k[1], 2.0f * r * std::cos(2.0f * 3.14159265f * 700.0f / 44100.0f), 1e-6);
  EXPECT_NEAR(k[0], 1.0f - k[1] - k[2], 1e-7);
  EXPECT_NEAR(response(k, 0.0, 44100.0), 1.0, 1e-4);
  // The peak lies at the frequency.
  EXPECT_GT(response(k, 700.0, 44100.0), response(k, 600.0, 44100.0));
  EXPECT_GT(response(k, 700.0, 44100.0), response(k, 800.0, 44100.0));
  // The gain scales a only.
  float g[3];
  s->setResonator(g, 700.0f, 60.0f, 0.5f);
  EXPECT_EQ(g[0], k[0] * 0.5f);
  EXPECT_EQ(g[1], k[1]);
  // The output set: 12000 Hz, bandwidth 4000 Hz, gain 2.
  s->setResonator(k, 12000.0f, 4000.0f, 2.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->outputCoefficients[i], k[i]);
  EXPECT_NEAR(response(s->outputCoefficients, 0.0, 44100.0), 2.0, 1e-4);
}

TEST(SpeechVoice, LevelsAreLogarithmic) {
  EXPECT_EQ(speechLevel(70.0f), 1.0f);
  EXPECT_EQ(speechLevel(64.0f), 0.5f);
  EXPECT_NEAR(speechLevel(0.0f), 0.00031f, 0.000005f);
  EXPECT_NEAR(speechLevel(-16.0f), 0.000049f, 0.000001f);
}

TEST(SpeechVoice, LoadFrameMovesValuesAndLevelsTowardsTheSource) {
  auto s = makeSpeech();
  FilterSet f, g;
  // t = 0: the current frame (frame 60, "ah").
  s->loadFrame(60, 17, 0.0f, f);
  float k[3];
  s->setResonator(k, 700.0f, 60.0f, speechLevel(64.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[1][i], k[i]);
  s->setResonator(k, 1360.0f, 90.0f, speechLevel(57.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[2][i], k[i]);
  s->setResonator(k, 270.0f, 100.0f, speechLevel(-16.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[0][i], k[i]);
  s->setResonator(k, 3200.0f, 200.0f, speechLevel(38.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[4][i], k[i]);
  s->setResonator(k, 4000.0f, 500.0f, speechLevel(-1.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[5][i], k[i]);
  s->setResonator(k, 6000.0f, 800.0f, speechLevel(-1.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[6][i], k[i]);
  EXPECT_EQ(f.voiceGain, speechLevel(62.0f));
  EXPECT_EQ(f.breathGain, speechLevel(0.0f));
  EXPECT_EQ(f.fricationGain, speechLevel(0.0f));
  EXPECT_EQ(f.bypassGain, speechLevel(-19.0f));
  // t = 1: the source frame (17, "iy").
  s->loadFrame(60, 17, 1.0f, f);
  s->loadFrame(17, 17, 0.0f, g);
  EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0);
  // t = 0.5: frequency 475 Hz, and level1 64 towards 64; level2 57 towards 47 gives level(52),
  // the mean on the log scale, not the mean of the gains.
  s->loadFrame(60, 17, 0.5f, f);
  s->setResonator(k, 475.0f, 60.0f, speechLevel(64.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[1][i], k[i]);
  s->setResonator(k, 1840.0f, 90.0f, speechLevel(52.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[2][i], k[i]);
}

TEST(SpeechVoice, FormantScaleMultipliesFrequenciesNotBandwidths) {
  auto s = makeSpeech();
  s->controller(5, 127);
  FilterSet f;
  s->loadFrame(60, 60, 0.0f, f);
  float k[3];
  float scale = s->formantScale;
  s->setResonator(k, 700.0f * scale, 60.0f, speechLevel(64.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[1][i], k[i]);
  // Formant 6 at about 8440 Hz.
  s->setResonator(k, 6000.0f * scale, 800.0f, speechLevel(-1.0f));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.coefficients[6][i], k[i]);
  EXPECT_NEAR(6000.0f * scale, 8440.0f, 5.0f);
  double peak = 0, at = 0;
  for (double hz = 6000; hz < 11000; hz += 5) {
    double r = response(f.coefficients[6], hz, 44100.0);
    if (r > peak) peak = r, at = hz;
  }
  EXPECT_NEAR(at, 8440.0, 60.0);
}

TEST(SpeechVoice, NoiseIsTheSharedGeneratorLowPassedAndRestartsAtEachReset) {
  auto s = makeSpeech();
  uint32_t seed = 0;
  float low = 0;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 196314165u + 907633515u;
    uint32_t bits = (seed >> 9) | 0x40000000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    ASSERT_GE(f, 2.0f);
    ASSERT_LT(f, 4.0f);
    low = (f - 3.0f) + 0.75f * low;
    ASSERT_EQ(s->speechNoise(), 0.25f * low) << i;
  }
  s->reset();
  EXPECT_EQ(s->state.noiseSeed, 0u);
  EXPECT_EQ(s->state.noiseLowpass, 0.0f);
  auto t = makeSpeech();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s->speechNoise(), t->speechNoise());
}

TEST(SpeechVoice, HighPassCoefficientIsTheFloatOfThePart) {
  uint32_t bits = 0x3C449BA6u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  EXPECT_EQ(f, 0.012f);
}

TEST(SpeechVoice, RenderMovesCurrentToTargetOverTheBlock) {
  auto s = makeSpeech({"ah"});
  s->updateBlock();
  FilterSet start = s->state.current;
  FilterSet target = s->state.target;
  ASSERT_NE(std::memcmp(&start, &target, sizeof start), 0);
  std::vector<float> buffer(2 * 128, 0.0f);
  s->render(buffer.data(), 128);
  const float* c = reinterpret_cast<const float*>(&s->state.current);
  const float* t = reinterpret_cast<const float*>(&target);
  const float* a = reinterpret_cast<const float*>(&start);
  for (int i = 0; i < 25; ++i) EXPECT_NEAR(c[i], t[i], 1e-5f * (std::fabs(t[i] - a[i]) + std::fabs(t[i]))) << i;
  // A second render with the same target leaves current unchanged within rounding.
  FilterSet before = s->state.current;
  s->render(buffer.data(), 128);
  const float* b = reinterpret_cast<const float*>(&before);
  for (int i = 0; i < 25; ++i) EXPECT_NEAR(c[i], b[i], 1e-6f * std::fabs(b[i]) + 1e-12f) << i;
}

TEST(SpeechVoice, OutputReplacesBothSidesAndIgnoresTheRightInput) {
  auto a = makeSpeech({"ah"});
  auto b = makeSpeech({"ah"});
  std::vector<float> left(2 * 128), right(2 * 128), silent(2 * 128);
  for (int block = 0; block < 20; ++block) {
    a->updateBlock();
    b->updateBlock();
    for (int i = 0; i < 128; ++i) {
      float x = ((block * 128 + i) % 400 < 10) ? 1.0f : 0.0f;
      right[2 * i] = 0.0f;
      right[2 * i + 1] = x;
    }
    silent = right;
    for (int i = 0; i < 128; ++i) silent[2 * i + 1] = 0.0f;
    a->render(right.data(), 128);
    b->render(silent.data(), 128);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(right[2 * i], right[2 * i + 1]);
      ASSERT_EQ(right[2 * i], silent[2 * i]);
    }
  }
}

TEST(SpeechVoice, TheSilenceFrameIsNearlyButNotQuiteSilent) {
  auto s = makeSpeech();  // the empty text: frame 18 again and again
  std::vector<float> buffer(2 * 128);
  double peak = 0;
  for (int block = 0; block < 200; ++block) {
    s->updateBlock();
    for (int i = 0; i < 128; ++i) buffer[2 * i] = buffer[2 * i + 1] = (i % 2 == 0) ? 0.5f : -0.5f;
    s->render(buffer.data(), 128);
    for (int i = 0; i < 256; ++i) peak = std::max(peak, double(std::fabs(buffer[i])));
  }
  EXPECT_GT(peak, 0.0);
  EXPECT_LT(peak, 0.01);
  EXPECT_EQ(s->state.target.voiceGain, speechLevel(0.0f));
}


// The mono output of the formant voice fed with a pulse train of 100 Hz (a bright excitation with
// every harmonic): "!ah_!iy_" with note-ons at blocks 1 and 350 and a note-off at block 345.
std::vector<float> speakAhIy() {
  auto s = makeSpeech({"!ah_!iy_"});
  std::vector<float> out;
  std::vector<float> buffer(2 * 128);
  uint64_t sample = 0;
  for (int block = 0; block < 690; ++block) {
    // A "!" is released only by a note-on that comes after it was read: the first block reads
    // it, and after the note-off the second "!" is read in the next block.
    if (block == 1 || block == 350) s->noteOn();
    if (block == 345) s->noteOff();
    s->updateBlock();
    for (int i = 0; i < 128; ++i, ++sample) {
      buffer[2 * i] = (sample % 441 == 0) ? 1.0f : 0.0f;
      buffer[2 * i + 1] = 0.0f;
    }
    s->render(buffer.data(), 128);
    for (int i = 0; i < 128; ++i) out.push_back(buffer[2 * i]);
  }
  return out;
}

TEST(SpeechVoice, FormantsMoveFromAhToIy) {
  std::vector<float> out = speakAhIy();
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  // Half a second from the middle of each note.
  test::expectAhThenIy(out, 11025, 44100 + 11025, 22050, 100.0, 44100.0);
}

}  // namespace
}  // namespace kalidor
