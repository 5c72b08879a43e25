// The formant voice: sample rate, start and reset, the resonators, the frame load and
// the per-sample render of channel 16.
#include "speech/speech.h"

#include <cmath>
#include <cstring>

namespace kalidor {

namespace {

constexpr float highpassCoefficient = 0.012f;  // the float 0x3C449BA6

// y = (c y2 + b y1) + a x; y2 = y1; y1 = y.
inline float resonate(const float* k, ResonatorState& s, float x) {
  float y = (k[2] * s.y2 + k[1] * s.y1) + k[0] * x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

}  // namespace

void SpeechSynth::setSampleRate(uint32_t rate) {
  twoPiOverRate = 8.0f * std::atan(1.0f) / static_cast<float>(rate);
  minusPiOverRate = -0.5f * twoPiOverRate;
}

void SpeechSynth::init() {
  expandSpeechFrames(frames);
  // Set before reset so that reset's silence frame is computed at the start scale.
  formantScale = 1.0f;
  ticksPerStep = 3;
  setResonator(outputCoefficients, 12000.0f, 4000.0f, 2.0f);
  reset();
  state.textStart = state.cursor = textTable[0] != nullptr ? textTable[0] : "";
  state.previousExcitation = 0.0f;
}

void SpeechSynth::reset() {
  std::memset(&state, 0, sizeof state);
  // The zeroed text positions stand for the empty text; point them at one so that the
  // sequencer never needs a null check (init and selectText set them next).
  state.textStart = state.cursor = "";
  loadFrame(silenceFrame, silenceFrame, 0.0f, state.current);
  loadFrame(silenceFrame, silenceFrame, 0.0f, state.target);
  state.previousRow = state.currentRow = silenceFrame;
  state.frameSlot = 4;
}

void SpeechSynth::setResonator(float* k, float frequency, float bandwidth, float gain) const {
  float r = std::exp(minusPiOverRate * bandwidth);
  float c = -(r * r);
  float b = 2.0f * r * std::cos(twoPiOverRate * frequency);
  k[0] = (1.0f - b - c) * gain;
  k[1] = b;
  k[2] = c;
}

void SpeechSynth::loadFrame(int cur, int src, float t, FilterSet& out) const {
  const float* a = frames[cur];
  const float* s = frames[src];
  auto value = [&](int column) { return a[column] + (s[column] - a[column]) * t; };
  auto level = [&](int column) { return speechLevel(value(column)); };
  const float scale = formantScale;
  setResonator(out.coefficients[0], value(colLowFreq) * scale, 100.0f, level(colLowLevel));
  setResonator(out.coefficients[1], value(colF1) * scale, value(colBw1), level(colLevel1));
  setResonator(out.coefficients[2], value(colF2) * scale, value(colBw2), level(colLevel2));
  setResonator(out.coefficients[3], value(colF3) * scale, value(colBw3), level(colLevel3));
  setResonator(out.coefficients[4], 3200.0f * scale, 200.0f, level(colLevel4));
  setResonator(out.coefficients[5], 4000.0f * scale, 500.0f, level(colHighLevel));
  setResonator(out.coefficients[6], 6000.0f * scale, 800.0f, level(colHighLevel));
  out.voiceGain = level(colVoiceLevel);
  out.breathGain = level(colBreathLevel);
  out.fricationGain = level(colFricationLevel);
  out.bypassGain = level(colBypassLevel);
}

float SpeechSynth::speechNoise() {
  state.noiseSeed = nextRandom(state.noiseSeed);
  uint32_t bits = (state.noiseSeed >> 9) | 0x40000000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  state.noiseLowpass = (f - 3.0f) + 0.75f * state.noiseLowpass;
  return 0.25f * state.noiseLowpass;
}

namespace {

using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

// The seven resonators of a filter set sit in lanes 0..6 of three vectors (their a, b and c), the
// four gains in a vector of their own; lane 7 is 0 throughout. Every lane computes exactly the
// operations of the sample-by-sample form, in its order; the values move to the target by their
// per-sample steps in the same adds.
inline void gatherSet(const FilterSet& f, Floats8& a, Floats8& b, Floats8& c, Floats4& gains) {
  a = b = c = Floats8{};
  for (int r = 0; r < 7; ++r) {
    a[r] = f.coefficients[r][0];
    b[r] = f.coefficients[r][1];
    c[r] = f.coefficients[r][2];
  }
  gains = Floats4{f.voiceGain, f.breathGain, f.fricationGain, f.bypassGain};
}

// One value of the speech noise, as SpeechSynth::speechNoise computes it.
__attribute__((always_inline)) inline float speechNoiseStep(uint32_t& seed, float& lowpass) {
  seed = nextRandom(seed);
  const uint32_t bits = (seed >> 9) | 0x40000000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  lowpass = (f - 3.0f) + 0.75f * lowpass;
  return 0.25f * lowpass;
}

__attribute__((always_inline)) inline void renderBody(SpeechSynth::State& st, const float* outK,
                                                      float* buffer, int n) {
  const float count = static_cast<float>(n);
  Floats8 a, b, c, ta, tb, tc;
  Floats4 g, tg;
  gatherSet(st.current, a, b, c, g);
  gatherSet(st.target, ta, tb, tc, tg);
  const Floats8 da = (ta - a) / count, db = (tb - b) / count, dc = (tc - c) / count;
  const Floats4 dg = (tg - g) / count;
  Floats8 y1 = {}, y2 = {};
  for (int r = 0; r < 7; ++r) {
    y1[r] = st.resonators[r].y1;
    y2[r] = st.resonators[r].y2;
  }
  const float ok0 = outK[0], ok1 = outK[1], ok2 = outK[2];
  float oy1 = st.output.y1, oy2 = st.output.y2;
  float previous = st.previousExcitation;
  float hp1 = st.highpass1, hp2 = st.highpass2;
  // Three passes per stretch, each with short chains per sample, so that the processor overlaps the
  // samples: the noise and the resonators; the sum of the resonators' outputs (no chain from sample
  // to sample); the two high-passes and the output resonator.
  uint32_t seed = st.noiseSeed;
  float noiseLowpass = st.noiseLowpass;
  constexpr int chunk = 128;
  alignas(32) Floats8 resonated[chunk];
  alignas(32) float bypassed[chunk];
  alignas(32) float highpassIn[chunk];
  for (int start = 0; start < n; start += chunk) {
    const int m = n - start < chunk ? n - start : chunk;
    float* frame = buffer + 2 * start;
    for (int i = 0; i < m; ++i) {
      const float breath = speechNoiseStep(seed, noiseLowpass);
      const float frication = speechNoiseStep(seed, noiseLowpass);
      a += da;
      b += db;
      c += dc;
      g += dg;
      const float x = frame[2 * i];
      const float e = breath * g[1] + x * g[0];
      const float l = frication * g[2] + e - previous;
      previous = e;
      const Floats8 in = {e, e, l, l, l, l, l, 0.0f};
      const Floats8 y = (c * y2 + b * y1) + a * in;
      y2 = y1;
      y1 = y;
      resonated[i] = y;
      bypassed[i] = l * g[3];
    }
    for (int i = 0; i < m; ++i) {
      const Floats8 y = resonated[i];
      float acc = y[0] + y[1];
      acc = y[2] - acc;
      acc = y[3] - acc;
      acc = y[4] - acc;
      acc = y[5] - acc;
      acc = y[6] - acc;
      highpassIn[i] = bypassed[i] - acc;
    }
    for (int i = 0; i < m; ++i) {
      const float d1 = highpassIn[i] - hp1;
      hp1 = hp1 + highpassCoefficient * d1;
      const float d2 = d1 - hp2;
      hp2 = hp2 + highpassCoefficient * d2;
      const float oy = (ok2 * oy2 + ok1 * oy1) + ok0 * d2;
      oy2 = oy1;
      oy1 = oy;
      const float out = oy - d2;
      frame[2 * i] = out;
      frame[2 * i + 1] = out;
    }
  }
  st.noiseSeed = seed;
  st.noiseLowpass = noiseLowpass;
  FilterSet& f = st.current;
  for (int r = 0; r < 7; ++r) {
    f.coefficients[r][0] = a[r];
    f.coefficients[r][1] = b[r];
    f.coefficients[r][2] = c[r];
    st.resonators[r].y1 = y1[r];
    st.resonators[r].y2 = y2[r];
  }
  f.voiceGain = g[0];
  f.breathGain = g[1];
  f.fricationGain = g[2];
  f.bypassGain = g[3];
  st.output.y1 = oy1;
  st.output.y2 = oy2;
  st.previousExcitation = previous;
  st.highpass1 = hp1;
  st.highpass2 = hp2;
}

void renderPlain(SpeechSynth::State& st, const float* outK, float* buffer, int n) {
  renderBody(st, outK, buffer, n);
}

// The same code for 256-bit vectors where the processor has them (no fused multiply-add).
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void renderWide(SpeechSynth::State& st, const float* outK, float* buffer,
                                                int n) {
  renderBody(st, outK, buffer, n);
}
bool detectWide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideSpeech = detectWide();
#else
void renderWide(SpeechSynth::State& st, const float* outK, float* buffer, int n) {
  renderBody(st, outK, buffer, n);
}
constexpr bool wideSpeech = false;
#endif

}  // namespace

void SpeechSynth::render(float* buffer, int n) {
  if (n <= 0) return;
  static_assert(sizeof(FilterSet) / sizeof(float) == 25, "FilterSet holds 25 floats");
  if (wideSpeech) {
    renderWide(state, outputCoefficients, buffer, n);
  } else {
    renderPlain(state, outputCoefficients, buffer, n);
  }
}

}  // namespace kalidor
