// The render computes each sample exactly as the plain per-sample form below: the same values in
// the same order of operations, whatever the block length, the frames it moves between and the
// states it starts from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "speech/speech.h"

namespace kalidor {
namespace {

// Runs the speech renderer and a plain scalar model of it side by side and demands bit-identical
// samples and state. Each test prepares one SpeechSynth, copies it, gives the original to render()
// and the copy to referenceRender(), then compares the two. resonateOnce is the model's two-pole
// filter step, y = k2 y2 + k1 y1 + k0 x. Float addition isn't associative, so regrouping a sum in
// the model can change the last bits and fail the tests.
float resonateOnce(const float* k, ResonatorState& s, float x) {
  float y = (k[2] * s.y2 + k[1] * s.y1) + k[0] * x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// The sample-by-sample form of SpeechSynth::render.
void referenceRender(SpeechSynth& s, float* buffer, int n) {
  if (n <= 0) return;
  // The filter set is walked as 25 consecutive floats: seven resonators with three coefficients
  // each, and four gains. A change to FilterSet must be followed here.
  float* cur = reinterpret_cast<float*>(&s.state.current);
  const float* tgt = reinterpret_cast<const float*>(&s.state.target);
  float delta[25];
  for (int k = 0; k < 25; ++k) delta[k] = (tgt[k] - cur[k]) / static_cast<float>(n);
  FilterSet& f = s.state.current;
  SpeechSynth::State& st = s.state;
  for (int i = 0; i < n; ++i) {
    // The step is added before the sample is computed, so the first sample is already 1/n of the
    // way and the last one is at the target, apart from rounding.
    for (int k = 0; k < 25; ++k) cur[k] += delta[k];
    float x = buffer[2 * i];
    // Noise is drawn twice per sample, first for the breath and then for the frication. Swapping
    // the draws would give each the other's values.
    float breath = s.speechNoise();
    float e = breath * f.breathGain + x * f.voiceGain;
    float acc = resonateOnce(f.coefficients[0], st.resonators[0], e) +
                resonateOnce(f.coefficients[1], st.resonators[1], e);
    // The upper five resonators get the change in excitation since the last sample plus noise,
    // while the first two get the excitation itself.
    float l = s.speechNoise() * f.fricationGain + e - st.previousExcitation;
    st.previousExcitation = e;
    // Subtracting the running sum flips its sign at each step, which gives r6 - r5 + r4 - r3 + r2
    // - (r0 + r1).
    for (int r = 2; r <= 6; ++r) acc = resonateOnce(f.coefficients[r], st.resonators[r], l) - acc;
    // highpass1 slowly follows the signal, and subtracting it removes the lowest frequencies;
    // highpass2 repeats this on the result.
    float d1 = l * f.bypassGain - acc - st.highpass1;
    st.highpass1 = st.highpass1 + 0.012f * d1;
    float d2 = d1 - st.highpass2;
    st.highpass2 = st.highpass2 + 0.012f * d2;
    float out = resonateOnce(s.outputCoefficients, st.output, d2) - d2;
    buffer[2 * i] = out;
    buffer[2 * i + 1] = out;
  }
}

// Comparing bits tells 0.0 from -0.0, which == would call equal.
uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expectSameState(const SpeechSynth& a, const SpeechSynth& b, const char* what) {
  const SpeechSynth::State& x = a.state;
  const SpeechSynth::State& y = b.state;
  EXPECT_EQ(std::memcmp(&x.current, &y.current, sizeof x.current), 0) << what;
  EXPECT_EQ(std::memcmp(&x.target, &y.target, sizeof x.target), 0) << what;
  EXPECT_EQ(std::memcmp(x.resonators, y.resonators, sizeof x.resonators), 0) << what;
  EXPECT_EQ(std::memcmp(&x.output, &y.output, sizeof x.output), 0) << what;
  EXPECT_EQ(bitsOf(x.previousExcitation), bitsOf(y.previousExcitation)) << what;
  EXPECT_EQ(bitsOf(x.highpass1), bitsOf(y.highpass1)) << what;
  EXPECT_EQ(bitsOf(x.highpass2), bitsOf(y.highpass2)) << what;
  EXPECT_EQ(bitsOf(x.noiseLowpass), bitsOf(y.noiseLowpass)) << what;
  EXPECT_EQ(x.noiseSeed, y.noiseSeed) << what;
}

std::unique_ptr<SpeechSynth> makeSpeech() {
  auto s = std::make_unique<SpeechSynth>();
  s->setSampleRate(44100);
  s->init();
  return s;
}

TEST(SpeechRenderLanes, EveryBlockLengthAndFramePairAsThePerSampleForm) {
  // A fixed seed repeats the same number sequence on every run, so a failing trial can be
  // reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> frame(0, speechFrameCount - 1);
  std::uniform_real_distribution<float> share(0.0f, 1.0f), signal(-1.5f, 1.5f);
  // Block lengths around the output part's lag of 8 samples, around 128 and up to the largest block.
  const int lengths[] = {1, 2, 3, 7, 8, 9, 63, 127, 128, 129, 200, 255, 256, 257, 280};
  for (int length : lengths) {
    for (int trial = 0; trial < 6; ++trial) {
      auto a = makeSpeech();
      a->state.noiseSeed = random();
      a->loadFrame(frame(random), frame(random), share(random), a->state.current);
      // The order in which a compiler evaluates these arguments is open, so the frames may differ
      // between builds; both forms still start alike, because b is copied afterwards.
      a->loadFrame(frame(random), frame(random), share(random), a->state.target);
      for (ResonatorState& r : a->state.resonators) r = {signal(random), signal(random)};
      a->state.output = {signal(random), signal(random)};
      a->state.previousExcitation = signal(random);
      a->state.highpass1 = signal(random);
      a->state.highpass2 = signal(random);
      a->state.noiseLowpass = signal(random);
      auto b = std::make_unique<SpeechSynth>(*a);
      std::vector<float> x(2 * static_cast<size_t>(length)), y;
      // The last trial feeds silence, leaving only the noise and the ringing of the random start
      // state.
      for (float& v : x) v = trial == 5 ? 0.0f : signal(random);
      y = x;
      a->render(x.data(), length);
      referenceRender(*b, y.data(), length);
      for (int i = 0; i < 2 * length; ++i)
        ASSERT_EQ(bitsOf(x[i]), bitsOf(y[i])) << "length " << length << " trial " << trial << " at " << i;
      expectSameState(*a, *b, "after the block");
    }
  }
}

TEST(SpeechRenderLanes, ASungTextOverManyBlocksAsThePerSampleForm) {
  const char* texts[256] = {"!ah_!iy_!s_!uw_"};
  auto a = makeSpeech();
  a->setTexts(texts);
  a->selectText(0);
  // Copied after the text is chosen, so both start at the same place in it.
  auto b = std::make_unique<SpeechSynth>(*a);
  std::vector<float> x(256), y(256);
  for (int block = 0; block < 400; ++block) {
    if (block % 50 == 0) {
      a->noteOn();
      b->noteOn();
    } else if (block % 50 == 30) {
      a->noteOff();
      b->noteOff();
    }
    a->updateBlock();
    b->updateBlock();
    // Pulses 4 samples wide every 200 samples, about 220 Hz. The count runs on across blocks: the
    // second pulse starts at sample 72 of block 1.
    for (int i = 0; i < 128; ++i) x[2 * i] = y[2 * i] = ((block * 128 + i) % 200 < 4) ? 1.0f : 0.0f;
    a->render(x.data(), 128);
    referenceRender(*b, y.data(), 128);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(bitsOf(x[i]), bitsOf(y[i])) << "block " << block << " at " << i;
  }
  expectSameState(*a, *b, "after the text");
}

TEST(SpeechRenderLanes, NothingHappensForAnEmptyBlock) {
  auto a = makeSpeech();
  // A non-zero resonator, so that a stray filter step would show in the state.
  a->state.resonators[2] = {0.5f, 0.25f};
  auto b = std::make_unique<SpeechSynth>(*a);
  float x[2] = {1.0f, 2.0f};
  a->render(x, 0);
  EXPECT_EQ(x[0], 1.0f);
  EXPECT_EQ(x[1], 2.0f);
  expectSameState(*a, *b, "after n = 0");
}

}  // namespace
}  // namespace kalidor
