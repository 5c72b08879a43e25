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

void SpeechSynth::render(float* buffer, int n) {
  if (n <= 0) return;
  constexpr int values = sizeof(FilterSet) / sizeof(float);
  static_assert(values == 25, "FilterSet holds 25 floats");
  float* cur = reinterpret_cast<float*>(&state.current);
  const float* tgt = reinterpret_cast<const float*>(&state.target);
  float delta[values];
  const float count = static_cast<float>(n);
  for (int k = 0; k < values; ++k) delta[k] = (tgt[k] - cur[k]) / count;

  FilterSet& f = state.current;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < values; ++k) cur[k] += delta[k];
    float x = buffer[2 * i];
    float e = speechNoise() * f.breathGain + x * f.voiceGain;
    float acc = resonate(f.coefficients[0], state.resonators[0], e) +
                resonate(f.coefficients[1], state.resonators[1], e);
    float l = speechNoise() * f.fricationGain + e - state.previousExcitation;
    state.previousExcitation = e;
    for (int r = 2; r <= 6; ++r) acc = resonate(f.coefficients[r], state.resonators[r], l) - acc;
    float d1 = l * f.bypassGain - acc - state.highpass1;
    state.highpass1 = state.highpass1 + highpassCoefficient * d1;
    float d2 = d1 - state.highpass2;
    state.highpass2 = state.highpass2 + highpassCoefficient * d2;
    float out = resonate(outputCoefficients, state.output, d2) - d2;
    buffer[2 * i] = out;
    buffer[2 * i + 1] = out;
  }
}

}  // namespace kalidor
