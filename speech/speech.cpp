// The formant voice: sample rate, start and reset, the resonators, the frame load and
// the per-sample render of channel 16.
#include "speech/speech.h"

#include <cmath>
#include <cstring>

namespace kalidor {

namespace {

constexpr float highpassCoefficient = 0.012f;  // the float 0x3C449BA6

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
// four gains in a vector of their own; lane 7 of the coefficients is 0 throughout, and lane 7 of
// the resonators' input and outputs is never read (no output and no kept state comes from it).
// Every lane computes exactly the operations of the sample-by-sample form, in its order; the
// values move to the target by their per-sample steps in the same adds.
inline void gatherSet(const FilterSet& f, Floats8& a, Floats8& b, Floats8& c, Floats4& gains) {
  a = b = c = Floats8{};
  for (int r = 0; r < 7; ++r) {
    a[r] = f.coefficients[r][0];
    b[r] = f.coefficients[r][1];
    c[r] = f.coefficients[r][2];
  }
  gains = Floats4{f.voiceGain, f.breathGain, f.fricationGain, f.bypassGain};
}

// What the speech noise adds into its low pass at a generator state: the float of 2..4 from the
// state's top 23 bits, less 3 (SpeechSynth::speechNoise).
__attribute__((always_inline)) inline float noiseInput(uint32_t state) {
  const uint32_t bits = (state >> 9) | 0x40000000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f - 3.0f;
}

// The generator's step taken k times: state × multiplier + increment (mod 2^32).
struct RandomJump {
  uint32_t multiplier, increment;
};
constexpr RandomJump randomJump(int k) {
  RandomJump j{1u, 0u};
  for (int i = 0; i < k; ++i) j = {j.multiplier * 0x0BB38435u, j.increment * 0x0BB38435u + 0x3619636Bu};
  return j;
}

// The noise inputs of the next count states of the generator into out, and the
// state after them: eight states to a vector, each the one eight steps before it jumped eight
// steps on (the same integers as eight single steps, arithmetic modulo 2^32), then the rest one
// by one.
__attribute__((always_inline)) inline void noiseInputs(uint32_t& seed, float* out, int count) {
  using Uints8 = uint32_t __attribute__((vector_size(32)));
  constexpr RandomJump eight = randomJump(8);
  uint32_t s = seed;
  int i = 0;
  if (count >= 8) {
    Uints8 states;
    for (int k = 0; k < 8; ++k) states[k] = s = nextRandom(s);
    for (;;) {
      const Uints8 bits = (states >> 9) | 0x40000000u;
      Floats8 f;
      std::memcpy(&f, &bits, sizeof f);
      f = f - 3.0f;
      std::memcpy(out + i, &f, sizeof f);
      i += 8;
      if (i + 8 > count) break;
      states = states * eight.multiplier + eight.increment;
    }
    s = states[7];
  }
  for (; i < count; ++i) out[i] = noiseInput(s = nextRandom(s));
  seed = s;
}

// The voice's path in two parts with a chain each: the noise and the resonator bank (per sample
// up to the resonators' outputs and the bypass), and the resonators' sum, the two high-passes and
// the output resonator.
struct ResonatorPart {
  Floats8 a, b, c, da, db, dc, y1, y2;
  Floats4 g, dg;
  float previous;
  float noiseLowpass;
};

struct OutputPart {
  float hp1, hp2, oy1, oy2, ok0, ok1, ok2;
};

// noise: the two noise inputs of the sample (see noiseInputs), breath then frication.
__attribute__((always_inline)) inline void resonatorStep(ResonatorPart& r, float x, const float* noise,
                                                         Floats8& resonated, float& bypassed) {
  r.noiseLowpass = noise[0] + 0.75f * r.noiseLowpass;
  const float breath = 0.25f * r.noiseLowpass;
  r.noiseLowpass = noise[1] + 0.75f * r.noiseLowpass;
  const float frication = 0.25f * r.noiseLowpass;
  r.a += r.da;
  r.b += r.db;
  r.c += r.dc;
  r.g += r.dg;
  const float e = breath * r.g[1] + x * r.g[0];
  const float l = frication * r.g[2] + e - r.previous;
  r.previous = e;
  // {e, e, l, l, l, l, l, l}: two broadcasts, the lanes picked bitwise by a constant mask.
  const Floats8 excitations = {e, e, e, e, e, e, e, e};
  const Floats8 sources = {l, l, l, l, l, l, l, l};
  using Ints8 = int32_t __attribute__((vector_size(32)));
  const Ints8 firstTwo = {-1, -1, 0, 0, 0, 0, 0, 0};
  const Floats8 in = (Floats8)((firstTwo & (Ints8)excitations) | (~firstTwo & (Ints8)sources));
  const Floats8 y = (r.c * r.y2 + r.b * r.y1) + r.a * in;
  r.y2 = r.y1;
  r.y1 = y;
  resonated = y;
  bypassed = l * r.g[3];
}

__attribute__((always_inline)) inline float outputStep(OutputPart& o, const Floats8& y, float bypassed) {
  float acc = y[0] + y[1];
  acc = y[2] - acc;
  acc = y[3] - acc;
  acc = y[4] - acc;
  acc = y[5] - acc;
  acc = y[6] - acc;
  const float d1 = bypassed - acc - o.hp1;
  o.hp1 = o.hp1 + highpassCoefficient * d1;
  const float d2 = d1 - o.hp2;
  o.hp2 = o.hp2 + highpassCoefficient * d2;
  const float oy = (o.ok2 * o.oy2 + o.ok1 * o.oy1) + o.ok0 * d2;
  o.oy2 = o.oy1;
  o.oy1 = oy;
  return oy - d2;
}

__attribute__((always_inline)) inline void renderBody(SpeechSynth::State& st, const float* outK,
                                                      float* buffer, int n) {
  const float count = static_cast<float>(n);
  ResonatorPart r;
  Floats8 ta, tb, tc;
  Floats4 tg;
  gatherSet(st.current, r.a, r.b, r.c, r.g);
  gatherSet(st.target, ta, tb, tc, tg);
  r.da = (ta - r.a) / count;
  r.db = (tb - r.b) / count;
  r.dc = (tc - r.c) / count;
  r.dg = (tg - r.g) / count;
  r.y1 = r.y2 = Floats8{};
  for (int k = 0; k < 7; ++k) {
    r.y1[k] = st.resonators[k].y1;
    r.y2[k] = st.resonators[k].y2;
  }
  r.previous = st.previousExcitation;
  r.noiseLowpass = st.noiseLowpass;
  // The generator's states of the whole block first (they depend on nothing else).
  float noise[2 * maxBlockLength];
  noiseInputs(st.noiseSeed, noise, 2 * n);
  OutputPart o{st.highpass1, st.highpass2, st.output.y1, st.output.y2, outK[0], outK[1], outK[2]};
  // The output part of each sample runs a few samples behind its resonator part, in the same loop:
  // the two chains then overlap.
  constexpr int lag = 8;
  Floats8 resonated[lag];
  float bypassed[lag];
  int i = 0;
  for (; i < n && i < lag; ++i) resonatorStep(r, buffer[2 * i], noise + 2 * i, resonated[i], bypassed[i]);
  // Whole turns of the ring of lag samples, with their slots known, then the rest.
  for (; i + lag <= n; i += lag) {
#pragma GCC unroll 8
    for (int slot = 0; slot < lag; ++slot) {
      const int j = i + slot - lag;
      const float out = outputStep(o, resonated[slot], bypassed[slot]);
      buffer[2 * j] = out;
      buffer[2 * j + 1] = out;
      resonatorStep(r, buffer[2 * (i + slot)], noise + 2 * (i + slot), resonated[slot], bypassed[slot]);
    }
  }
  for (; i < n; ++i) {
    const int j = i - lag;
    const int slot = i % lag;
    const float out = outputStep(o, resonated[slot], bypassed[slot]);
    buffer[2 * j] = out;
    buffer[2 * j + 1] = out;
    resonatorStep(r, buffer[2 * i], noise + 2 * i, resonated[slot], bypassed[slot]);
  }
  for (int j = i < lag ? 0 : i - lag; j < n; ++j) {
    const int slot = j % lag;
    const float out = outputStep(o, resonated[slot], bypassed[slot]);
    buffer[2 * j] = out;
    buffer[2 * j + 1] = out;
  }
  st.noiseLowpass = r.noiseLowpass;
  FilterSet& f = st.current;
  for (int k = 0; k < 7; ++k) {
    f.coefficients[k][0] = r.a[k];
    f.coefficients[k][1] = r.b[k];
    f.coefficients[k][2] = r.c[k];
    st.resonators[k].y1 = r.y1[k];
    st.resonators[k].y2 = r.y2[k];
  }
  f.voiceGain = r.g[0];
  f.breathGain = r.g[1];
  f.fricationGain = r.g[2];
  f.bypassGain = r.g[3];
  st.output.y1 = o.oy1;
  st.output.y2 = o.oy2;
  st.previousExcitation = r.previous;
  st.highpass1 = o.hp1;
  st.highpass2 = o.hp2;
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
