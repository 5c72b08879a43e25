// The voice's parameter set, block update, filter section, amplitude ramp and pan,
// measured on whole voices.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "synth/voice.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

const SynthRates rates44{};

using Params = std::array<float, voiceParamCount>;

Params paramsOf(const PatchDef& patch) {
  Params p{};
  for (int i = 0; i < voiceParamCount; ++i) p[i] = float(patch.bytes[i]);
  return p;
}

// A voice as the engine has it after Synth::init and a note start.
struct TestVoice {
  Voice v{};
  Params p;
  explicit TestVoice(const PatchDef& patch, int note = 60) : p(paramsOf(patch)) {
    SeedSource seeds = SeedSource::fixed();
    v.reset(seeds);
    v.setParams(p.data(), rates44);
    start(note);
  }
  void start(int note) {  // triggerVoice
    v.note = note;
    for (auto& o : v.osc) o.note = float(note) + v.transpose;
    v.velocity = 100;
    v.gate = 1;
    v.env[0].stage = v.env[1].stage = EnvAttack;
    if (v.phaseReset != 0)
      for (auto& o : v.osc) o.phase = 0;
    for (auto& o : v.osc) o.updatePitch(rates44);
    v.lfo[0].trigger();
    v.lfo[1].trigger();
  }
  void set() { v.setParams(p.data(), rates44); }
  // One block: parameter set, update, render into a cleared channel buffer.
  std::vector<float> block(int n = 128) {
    set();
    v.updateBlock();
    return render(n);
  }
  std::vector<float> render(int n) {
    std::vector<float> out(2 * size_t(n), 0.0f);
    v.render(out.data(), workA.data(), workB.data(), n);
    return out;
  }
  std::array<float, maxBlockLength> workA{}, workB{};
};

// Oscillator 1 a pulse of colour 0: a constant −level, which makes the gains directly visible.
PatchDef constantPatch(float level = 128) {
  PatchDef p = test::neutralPatch();
  p.bytes[2] = 2;
  p.bytes[6] = 0;
  p.bytes[7] = uint8_t(level > 127 ? 127 : level);
  return p;
}

TEST(Voice, PanGains) {
  struct Case {
    float pan, left, right;
  } cases[] = {{64, 0.70710677f, 0.70710677f}, {0, 1, 0}, {128, 0, 1}, {32, 0.8660254f, 0.5f}};
  for (const Case& c : cases) {
    TestVoice t(test::sinePatch());
    t.p[0] = c.pan;
    t.set();
    EXPECT_FLOAT_EQ(t.v.panLeft, c.left) << c.pan;
    EXPECT_FLOAT_EQ(t.v.panRight, c.right) << c.pan;
  }
}

TEST(Voice, BalanceGains) {
  struct Case {
    float balance, g1, g2;
  } cases[] = {{64, 1, 1}, {0, 1, 0}, {128, 0, 1}, {32, 1, 0.5f}, {96, 0.5f, 1}, {63.6f, 1.00625f, 1}, {63.4f, 1, 0.990625f}};
  for (const Case& c : cases) {
    TestVoice t(test::sinePatch());
    t.p[27] = c.balance;
    t.set();
    EXPECT_FLOAT_EQ(t.v.mixGain1, c.g1) << c.balance;
    EXPECT_FLOAT_EQ(t.v.mixGain2, c.g2) << c.balance;
  }
}

TEST(Voice, ParameterSetReachesEveryUnit) {
  PatchDef patch = test::neutralPatch();
  for (int i = 0; i < voiceParamCount; ++i) patch.bytes[i] = uint8_t((i * 29 + 7) % 128);
  TestVoice t(patch);
  const Params& p = t.p;
  EXPECT_EQ(t.v.transpose, p[1] - 64);
  EXPECT_EQ(t.v.routing, int(p[26]));
  EXPECT_EQ(t.v.phaseReset, int(p[58]));
  for (int o = 0; o < 3; ++o) {
    EXPECT_EQ(t.v.osc[o].mode, int(p[2 + 6 * o])) << o;
    EXPECT_EQ(t.v.osc[o].level, p[7 + 6 * o] / 128) << o;
    EXPECT_EQ(t.v.osc[o].note, float(t.v.note) + t.v.transpose);
  }
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(t.v.filter[f].mode, int(p[20 + 3 * f])) << f;
    EXPECT_EQ(t.v.filter[f].damping, 1 - p[22 + 3 * f] / 128) << f;
  }
  for (int e = 0; e < 2; ++e) {
    EXPECT_EQ(t.v.env[e].sustainLevel, p[34 + 6 * e]) << e;
    EXPECT_EQ(t.v.env[e].gain, p[37 + 6 * e] / 128) << e;
  }
  for (int l = 0; l < 2; ++l) EXPECT_EQ(t.v.lfo[l].wave, int(p[44 + 7 * l])) << l;
  EXPECT_EQ(t.v.distortion.type, int(p[28]));
  EXPECT_EQ(t.v.distortion.gain, std::exp2((p[29] - 32) * 0.0625f));
}

TEST(Voice, TransposeMovesAllThreeOscillators) {
  PatchDef patch = test::sinePatch();
  for (int o = 0; o < 3; ++o) patch.bytes[2 + 6 * o] = 3;
  TestVoice plain(patch, 60);
  patch.bytes[1] = 76;
  TestVoice up(patch, 60);
  TestVoice octave(test::sinePatch(), 72);
  for (int o = 0; o < 3; ++o) {
    EXPECT_EQ(up.v.osc[o].note, 72.0f);
    EXPECT_EQ(up.v.osc[o].increment, 25480120u) << o;
    EXPECT_EQ(plain.v.osc[o].increment, 12740060u) << o;
  }
  // A per-block change of the transpose (as a route from the note would make) retunes at once.
  up.p[1] = 64;
  up.set();
  for (int o = 0; o < 3; ++o) EXPECT_EQ(up.v.osc[o].increment, 12740060u) << o;
}

TEST(Voice, ParameterSetKeepsTheRunningState) {
  PatchDef patch = test::sinePatch();
  patch.bytes[20] = 1;
  patch.bytes[21] = 60;
  patch.bytes[8] = 4;
  patch.bytes[13] = 64;
  TestVoice t(patch);
  for (int b = 0; b < 5; ++b) t.block();
  Voice before = t.v;
  t.p[2] = 1;
  t.p[21] = 100;
  t.p[32] = 50;
  t.set();
  for (int o = 0; o < 3; ++o) {
    EXPECT_EQ(t.v.osc[o].phase, before.osc[o].phase);
    EXPECT_EQ(t.v.osc[o].noiseState, before.osc[o].noiseState);
  }
  EXPECT_EQ(t.v.filter[0].low, before.filter[0].low);
  EXPECT_EQ(t.v.filter[0].band, before.filter[0].band);
  EXPECT_EQ(t.v.env[0].level, before.env[0].level);
  EXPECT_EQ(t.v.env[0].stage, before.env[0].stage);
  EXPECT_EQ(t.v.amplitude, before.amplitude);
  EXPECT_EQ(t.v.lfo[0].phase, before.lfo[0].phase);
}

TEST(Voice, ResetSeedsInOrderAndKeepsTheRest) {
  TestVoice t(test::sinePatch());
  t.block();
  t.v.amplitude = 0.5f;
  SeedSource seeds = SeedSource::fixed(1000);
  t.v.reset(seeds);
  const uint32_t step = 0x9E3779B9u;
  EXPECT_EQ(t.v.osc[0].noiseState, 1000u);
  EXPECT_EQ(t.v.osc[1].noiseState, 1000u + step);
  EXPECT_EQ(t.v.osc[2].noiseState, 1000u + 2 * step);
  EXPECT_EQ(t.v.lfo[0].randomState, 1000u + 3 * step);
  EXPECT_EQ(t.v.lfo[1].randomState, 1000u + 4 * step);
  EXPECT_EQ(t.v.env[0].stage, EnvIdle);
  EXPECT_EQ(t.v.osc[0].phase, 0u);
  EXPECT_EQ(t.v.amplitude, 0.5f);
}

// From amplitude 0 with envelope 1 at output 128 after the tick: gains 0, 1/128, ..., 127/128, and
// the next block starts at 1.0.
TEST(Voice, FirstBlockRamp) {
  PatchDef patch = constantPatch();
  patch.bytes[0] = 0;      // pan left
  patch.bytes[37] = 127;   // replaced below by 128 (only a route reaches it)
  TestVoice t(patch);
  t.p[7] = 128;            // level 1: the constant is −1
  t.p[34] = 128;           // sustain at the top
  t.p[37] = 128;
  auto first = t.block();
  EXPECT_EQ(t.v.env[0].output, 128.0f);
  EXPECT_EQ(t.v.amplitudeStep, 1.0f / 128);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(first[2 * i], -float(i) / 128) << i;
    ASSERT_EQ(first[2 * i + 1], 0.0f) << i;
  }
  EXPECT_EQ(t.v.amplitude, 1.0f);
  auto second = t.block();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(second[2 * i], -1.0f) << i;
}

// The amplitude step is divided by the constant 128 at every block length.
TEST(Voice, RampDivisorIsTheConstant128) {
  PatchDef patch = constantPatch();
  patch.bytes[0] = 0;
  TestVoice t(patch);
  t.p[7] = 128;
  t.p[34] = 128;
  t.p[37] = 128;
  auto a = t.block(64);  // a 22 050 Hz block
  EXPECT_EQ(t.v.amplitude, 0.5f);
  EXPECT_EQ(a[2 * 63], -63.0f / 128);
  t.block(64);
  EXPECT_EQ(t.v.amplitudeStep, 0.5f / 128);
  EXPECT_EQ(t.v.amplitude, 0.75f);
  auto b = t.block(200);  // longer than 128: overshoots, the next block corrects
  EXPECT_GT(t.v.amplitude, 1.0f);
  EXPECT_GT(-b[2 * 199], 1.0f);
  t.block(128);
  EXPECT_NEAR(t.v.amplitude, 1.0f, 1e-6f);
}

TEST(Voice, RenderAddsIntoTheChannelBuffer) {
  TestVoice a(test::sinePatch()), b(test::sinePatch());
  a.set();
  a.v.updateBlock();
  b.set();
  b.v.updateBlock();
  std::vector<float> alone = a.render(128);
  std::vector<float> mixed(256, 0.25f);
  b.v.render(mixed.data(), b.workA.data(), b.workB.data(), 128);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(mixed[i], 0.25f + alone[i]) << i;
}

// The filter section on a whole voice, against the units run by hand.
struct Section {
  std::vector<float> voiceOut;  // left side, gain 1
  std::vector<float> raw, f1, f2;
};

Section runSection(float routing, float balance, float mode1, float mode2, int32_t routingField = -1,
                   bool filter2Untouched = false) {
  PatchDef patch = test::neutralPatch();
  patch.bytes[2] = 1;    // triangle
  patch.bytes[6] = 30;
  patch.bytes[7] = 100;
  patch.bytes[20] = uint8_t(mode1);
  patch.bytes[21] = 70;
  patch.bytes[22] = 60;
  patch.bytes[23] = uint8_t(mode2);
  patch.bytes[24] = 40;
  patch.bytes[25] = 20;
  patch.bytes[26] = uint8_t(routing);
  patch.bytes[27] = uint8_t(balance);
  patch.bytes[0] = 0;
  TestVoice t(patch, 67);
  t.set();
  if (routingField >= 0) t.v.routing = routingField;
  t.v.amplitude = 1.0f;
  t.v.amplitudeStep = 0.0f;
  Section s;
  Oscillator osc = t.v.osc[0];
  StateVariableFilter a = t.v.filter[0], b = t.v.filter[1];
  s.raw.assign(300, 0.0f);
  osc.render(s.raw.data(), 300);
  s.f1 = s.raw;
  a.process(s.f1.data(), s.f1.data(), 300);
  s.f2 = s.raw;
  b.process(s.f2.data(), s.f2.data(), 300);
  auto out = t.render(150);
  auto more = t.render(150);
  out.insert(out.end(), more.begin(), more.end());
  for (int i = 0; i < 300; ++i) s.voiceOut.push_back(out[2 * i]);
  if (filter2Untouched) {
    EXPECT_EQ(t.v.filter[1].low, 0.0f);
    EXPECT_EQ(t.v.filter[1].band, 0.0f);
  }
  return s;
}

TEST(Voice, FilterSectionRoutings) {
  {  // Serial with both filters off passes the signal unchanged.
    Section s = runSection(1, 64, 0, 0);
    EXPECT_EQ(s.voiceOut, s.raw);
  }
  {  // Single: filter 1 alone; filter 2 never runs.
    Section s = runSection(0, 64, 1, 3, -1, true);
    EXPECT_EQ(s.voiceOut, s.f1);
  }
  {  // Serial: filter 1 then filter 2.
    Section s = runSection(1, 64, 1, 3);
    std::vector<float> expect = s.f1;
    StateVariableFilter b{};
    b.reset();
    float p2[3] = {3, 40, 20};
    b.setParams(p2, rates44);
    b.process(expect.data(), expect.data(), 300);
    EXPECT_EQ(s.voiceOut, expect);
    // Routing 3, and any value whose low 8 bits are not 0 or 2, acts as Serial.
    EXPECT_EQ(runSection(3, 64, 1, 3).voiceOut, expect);
    EXPECT_EQ(runSection(1, 64, 1, 3, 0x105).voiceOut, expect);
  }
  struct Case {
    float balance, g1, g2;
  } cases[] = {{64, 1, 1}, {0, 1, 0}, {128, 0, 1}, {32, 1, 0.5f}};
  for (const Case& c : cases) {  // Parallel: workB × g2 + workA × g1.
    Section s = runSection(2, c.balance, 1, 3);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(s.voiceOut[i], s.f2[i] * c.g2 + s.f1[i] * c.g1) << c.balance << " " << i;
  }
  // Only the low 8 bits count: 0x102 is Parallel, 0x100 Single.
  Section p = runSection(1, 64, 1, 3, 0x102);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p.voiceOut[i], p.f2[i] + p.f1[i]);
  EXPECT_EQ(runSection(1, 64, 1, 3, 0x100).voiceOut, runSection(0, 64, 1, 3).voiceOut);
}

TEST(Voice, DistortionRunsAfterTheFilters) {
  PatchDef patch = test::sinePatch();
  patch.bytes[0] = 0;
  patch.bytes[28] = 2;    // clip
  patch.bytes[29] = 96;   // gain 16
  patch.bytes[30] = 64;   // output 0.5
  patch.bytes[31] = 64;
  TestVoice t(patch);
  t.set();
  t.v.amplitude = 1.0f;
  t.v.amplitudeStep = 0.0f;
  auto out = t.render(280);
  float peak = 0;
  for (int i = 0; i < 280; ++i) peak = std::max(peak, std::fabs(out[2 * i]));
  EXPECT_EQ(peak, 0.5f);
}

// A silent voice (envelope 1 level 0) still runs its envelope and ends after its release.
TEST(Voice, SilentVoiceStillEnds) {
  PatchDef patch = test::sinePatch();
  patch.bytes[37] = 0;
  patch.bytes[36] = 40;  // release 40
  TestVoice t(patch);
  for (int b = 0; b < 10; ++b)
    for (float v : t.block()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(t.v.env[0].stage, EnvSustain);
  EXPECT_EQ(t.v.env[0].level, 127.0f);
  t.v.release();
  EXPECT_EQ(t.v.gate, 0);
  int blocks = 0;
  while (t.v.env[0].stage != EnvIdle && blocks < 10000) {
    t.block();
    ++blocks;
  }
  EXPECT_EQ(t.v.env[0].stage, EnvIdle);
  EXPECT_GT(blocks, 10);
}

// Release 0: the first block update after the release ends the voice.
TEST(Voice, ReleaseZeroEndsAtTheNextUpdate) {
  TestVoice t(test::sinePatch());
  t.block();
  t.block();
  t.v.release();
  t.set();
  t.v.updateBlock();
  EXPECT_EQ(t.v.env[0].stage, EnvIdle);
  EXPECT_EQ(t.v.env[0].output, 0.0f);
}

// A voice taken for a new note while loud starts it at the old amplitude; with attack 0 the ramp
// reaches the new target within the first block.
TEST(Voice, StolenVoiceStartsAtTheOldAmplitude) {
  PatchDef patch = constantPatch();
  patch.bytes[0] = 0;
  patch.bytes[34] = 64;  // sustain 64: amplitude 0.5 × 127/128
  TestVoice t(patch);
  for (int b = 0; b < 5; ++b) t.block();
  const float old = t.v.amplitude;
  EXPECT_NEAR(old, 64.0f * 127 / 128 / 128, 1e-6f);
  t.v.release();
  t.block();  // release 0: silent target
  t.v.amplitude = old;  // as if the new note came before the ramp went down
  t.start(72);
  auto out = t.block();
  const float level = 127.0f / 128;
  EXPECT_EQ(out[0], -level * old);
  EXPECT_NEAR(t.v.amplitude, 128.0f * (127.0f / 128) / 128, 1e-6f);
  EXPECT_EQ(t.v.env[0].stage, EnvDecay);
}

// The pulse's band-limiting measured on a whole voice: a high pulse note rendered by Voice::render
// has far less energy outside its harmonics than a naive pulse of the same phases.
TEST(Voice, PulseNoteIsBandLimited) {
  PatchDef patch = test::neutralPatch();
  patch.bytes[2] = 2;
  patch.bytes[6] = 40;
  patch.bytes[7] = 127;
  patch.bytes[0] = 0;
  TestVoice t(patch, 100);
  t.v.osc[0].increment = 301u << 20;  // 301 cycles in 4096 samples: every component on a bin
  t.v.osc[0].phase = 0;
  t.v.amplitude = 1.0f;
  t.v.amplitudeStep = 0.0f;
  const int n = 4096;
  std::vector<float> x;
  for (int b = 0; b < n / 128; ++b) {
    auto out = t.render(128);
    for (int i = 0; i < 128; ++i) x.push_back(out[2 * i]);
  }
  std::vector<float> naive(n);
  for (int i = 0; i < n; ++i)
    naive[i] = (uint32_t(uint64_t(i) * (301u << 20)) < t.v.osc[0].colourThreshold ? 1.0f : -1.0f) * 127 / 128;
  auto aliasRatio = [&](const std::vector<float>& s) {
    double wanted = 0, alias = 0;
    for (int k = 1; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        double a = 2 * M_PI * double((uint64_t(k) * uint64_t(i)) % n) / n;
        re += s[i] * std::cos(a);
        im -= s[i] * std::sin(a);
      }
      (k % 301 == 0 && k / 301 <= 6 ? wanted : alias) += re * re + im * im;
    }
    return alias / wanted;
  };
  double bandLimited = aliasRatio(x), plain = aliasRatio(naive);
  EXPECT_LT(bandLimited, plain * 0.25) << bandLimited << " " << plain;
}

}  // namespace
}  // namespace kalidor
