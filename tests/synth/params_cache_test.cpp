// The parameter set kept from block to block: Voice::updateParams against a full Voice::setParams,
// and a whole engine against one that converts and sets everything again every block.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

using Params = std::array<float, voiceParamCount>;

Params paramsOf(const PatchDef& patch) {
  Params p{};
  for (int i = 0; i < voiceParamCount; ++i) p[i] = float(patch.bytes[i]);
  return p;
}

// A patch that uses every unit: three oscillators, both filters in series, a distortion, both
// envelopes and LFOs.
PatchDef busyPatch() {
  PatchDef p = test::neutralPatch();
  auto& b = p.bytes;
  b[2] = 1; b[4] = 76; b[7] = 100;            // osc 1 triangle, an octave up
  b[8] = 2; b[12] = 50; b[13] = 80;           // osc 2 pulse
  b[14] = 3; b[15] = 1; b[19] = 90;           // osc 3 sine, ring
  b[20] = 1; b[21] = 70; b[22] = 40;          // filter 1 low pass
  b[23] = 2; b[24] = 60; b[25] = 20;          // filter 2 band pass
  b[26] = 1;                                   // serial
  b[28] = 1; b[29] = 40; b[30] = 100; b[31] = 70;  // arctangent
  b[32] = 20; b[33] = 50; b[34] = 90; b[35] = 60; b[36] = 40; b[37] = 120;
  b[38] = 5; b[39] = 30; b[40] = 40; b[41] = 70; b[42] = 20; b[43] = 127;
  b[44] = 3; b[45] = 1; b[46] = 0; b[47] = 95; b[48] = 32; b[49] = 2; b[50] = 20;   // sine, key sync
  b[51] = 4; b[52] = 1; b[53] = 1; b[54] = 110; b[55] = 0; b[56] = 0; b[57] = 64;  // S&H, one-shot
  b[58] = 1;                                   // phase reset
  b[84] = 3;
  return p;
}

// ---- Voice::updateParams against Voice::setParams ----

// Two voices, the same start; a then takes updateParams and b setParams for every step. After each
// step both must be the same bytes: every unit field, the conversion memos and the kept inputs.
struct VoicePair {
  Voice a{}, b{};
  explicit VoicePair(const Params& p, const SynthRates& rates, int note = 60) {
    SeedSource sa = SeedSource::fixed(), sb = SeedSource::fixed();
    a.reset(sa);
    b.reset(sb);
    a.note = b.note = note;
    a.setParams(p.data(), rates);
    b.setParams(p.data(), rates);
  }
  void step(const Params& p, const SynthRates& rates) {
    a.updateParams(p.data(), rates);
    b.setParams(p.data(), rates);
  }
  // By the bytes: the record has no padding whose value a compiler may choose.
  bool same() const { return std::memcmp(&a, &b, sizeof a) == 0; }
  static_assert(offsetof(Voice, spare) + sizeof(Voice::spare) == sizeof(Voice), "padding at the end of Voice");
};

TEST(ParamsCache, EveryParameterAloneReachesItsUnit) {
  const SynthRates rates{};
  const Params base = paramsOf(busyPatch());
  // Each parameter changed alone, to a value and back, twice in a row each: a unit left out of
  // the change test keeps the old value and differs from the full set.
  const float values[] = {0.0f, 1.0f, 37.5f, 64.0f, 127.0f, 128.0f};
  for (int i = 0; i < voiceParamCount; ++i) {
    for (float v : values) {
      VoicePair t(base, rates);
      Params p = base;
      p[i] = v;
      t.step(p, rates);
      EXPECT_TRUE(t.same()) << "parameter " << i << " to " << v;
      t.step(p, rates);
      EXPECT_TRUE(t.same()) << "parameter " << i << " to " << v << ", again";
      t.step(base, rates);
      EXPECT_TRUE(t.same()) << "parameter " << i << " back from " << v;
    }
  }
}

// The voice's noise bits (which oscillators the engine renders as noise) against the modes: each
// oscillator's mode parameter stepped through noise (4, and 12 and 3.6, which give mode 4 & 7),
// other modes and back, the three out of step, the parameters kept from set to set.
TEST(ParamsCache, NoiseBitsFollowTheOscillatorModes) {
  const SynthRates rates{};
  const Params base = paramsOf(busyPatch());
  const float modes[] = {4.0f, 1.0f, 12.0f, 12.0f, 0.0f, 3.6f, 3.4f, 4.0f, 127.0f, 124.0f, 4.5f};
  constexpr int modeCount = sizeof modes / sizeof modes[0];
  VoicePair t(base, rates);
  int noiseSets = 0;
  for (int step = 0; step < 3 * modeCount; ++step) {
    Params p = base;
    uint32_t want = 0;
    for (int k = 0; k < 3; ++k) {
      const float mode = modes[(step + 4 * k) % modeCount];
      p[2 + 6 * k] = mode;
      if ((static_cast<int32_t>(std::lrint(mode)) & 7) == 4) want |= 1u << k;
    }
    // One of the other parameters moved too in some steps, with the modes as they were.
    if (step % 4 == 3) p[4] = 70.0f;
    t.step(p, rates);
    SCOPED_TRACE(testing::Message() << "step " << step);
    EXPECT_EQ(t.a.noiseOscillators, want);
    EXPECT_TRUE(t.same());
    noiseSets += want != 0;
  }
  EXPECT_GT(noiseSets, 0);
}

TEST(ParamsCache, EdgeCasesOfTheChangeTest) {
  const SynthRates rates44{};
  SynthRates rates48;
  rates48.setSampleRate(48000);
  SynthRates rates96;
  rates96.setSampleRate(96000);
  // One rate alone changed: the oscillators read both, the filters and the distortion the scale.
  SynthRates tuned = rates44, scaled = rates44;
  tuned.middleCIncrement = 12740061.0f;
  scaled.rateScale = 0.5f;
  const Params base = paramsOf(busyPatch());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Step {
    int index;      // parameter to change, -1 none
    float value;
    int note;       // the voice's note before the step
    const SynthRates* rates;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      // -0 and +0 compare equal but set different bits (the pan's square root keeps the sign).
      {"minus zero after zero", {{0, 0.0f, 60, &rates44}, {0, -0.0f, 60, &rates44}, {0, 0.0f, 60, &rates44}}},
      {"minus zero in every unit", {{7, -0.0f, 60, &rates44}, {21, -0.0f, 60, &rates44}, {30, -0.0f, 60, &rates44},
                                    {33, -0.0f, 60, &rates44}, {47, -0.0f, 60, &rates44}, {27, -0.0f, 60, &rates44}}},
      {"NaN kept, then a number", {{21, nan, 60, &rates44}, {21, nan, 60, &rates44}, {21, 70.0f, 60, &rates44}}},
      {"infinity and a subnormal", {{4, inf, 60, &rates44}, {4, 1e-40f, 60, &rates44}, {4, 1e-40f, 60, &rates44}}},
      {"new note, same parameters", {{-1, 0, 61, &rates44}, {-1, 0, 30, &rates44}, {-1, 0, 30, &rates44}}},
      {"transpose up, note down: same pitch", {{1, 65.0f, 59, &rates44}, {1, 66.0f, 58, &rates44}}},
      {"transpose alone", {{1, 40.0f, 60, &rates44}, {1, 40.5f, 60, &rates44}}},
      {"pitch rate alone", {{-1, 0, 60, &tuned}, {-1, 0, 60, &tuned}, {-1, 0, 60, &rates44}}},
      {"rate scale alone", {{-1, 0, 60, &scaled}, {28, 7.0f, 60, &scaled}, {-1, 0, 60, &rates44}}},
      {"sample rate changes", {{-1, 0, 60, &rates48}, {-1, 0, 60, &rates48}, {-1, 0, 60, &rates96}, {-1, 0, 60, &rates44}}},
      {"distortion type through the filters", {{28, 5.0f, 60, &rates44}, {28, 9.0f, 60, &rates44}, {30, 20.0f, 60, &rates44},
                                               {28, 3.0f, 60, &rates44}, {28, 4.0f, 60, &rates44}, {28, 0.0f, 60, &rates44}}},
      {"routing and mix", {{26, 2.0f, 60, &rates44}, {27, 10.0f, 60, &rates44}, {27, 100.0f, 60, &rates44}, {26, 0.0f, 60, &rates44}}},
  };
  for (const Case& c : cases) {
    VoicePair t(base, rates44);
    Params p = base;
    int k = 0;
    for (const Step& s : c.steps) {
      t.a.note = t.b.note = s.note;
      if (s.index >= 0) p[s.index] = s.value;
      t.step(p, *s.rates);
      EXPECT_TRUE(t.same()) << c.name << ", step " << k;
      ++k;
    }
  }
}

TEST(ParamsCache, ResetForgetsTheLastSet) {
  const SynthRates rates{};
  const Params base = paramsOf(busyPatch());
  VoicePair t(base, rates);
  // Unit fields overwritten behind the voice's back (as a zeroed voice has them): after a reset
  // the next update must set every unit again, even with the same parameters.
  SeedSource sa = SeedSource::fixed(), sb = SeedSource::fixed();
  t.a.reset(sa);
  t.b.reset(sb);
  t.a.osc[1].increment = 0;
  t.a.filter[0].cutoff = 0.0f;
  t.a.env[1].decayFactor = 0.0f;
  t.a.lfo[0].rate = 0;
  t.a.distortion.gain = 0.0f;
  t.a.panLeft = 0.0f;
  t.step(base, rates);
  EXPECT_TRUE(t.same());
  EXPECT_EQ(t.a.paramsKnown, 1);
}

// ---- The whole engine, kept against fresh every block ----

std::vector<PatchDef> enginePatches() {
  // 0: every unit, many routes (two on one destination, transpose and LFO rate modulated).
  PatchDef lead = busyPatch();
  lead.routes = {{10, 80, 11}, {9, 100, 21}, {2, 20, 21}, {1, 127, 29}, {0, 100, 7}, {12, 90, 24},
                 {11, 70, 0},  {8, 60, 1},   {1, 127, 47}, {1, 100, 60}, {0, 127, 61}, {7, 30, 59}, {2, 127, 63}};
  // 1: the same voice bytes, other routes.
  PatchDef same = busyPatch();
  same.routes = {{1, 127, 22}};
  // 2: noise and phase modulation, parallel filters, crush, key-synced one-shot square.
  PatchDef noisy = test::neutralPatch();
  {
    auto& b = noisy.bytes;
    b[1] = 70;
    b[2] = 4; b[6] = 60; b[7] = 90;
    b[8] = 5; b[10] = 52; b[12] = 40; b[13] = 100;
    b[20] = 3; b[21] = 80; b[23] = 4; b[24] = 50; b[25] = 30;
    b[26] = 2; b[27] = 30;
    b[28] = 3; b[30] = 5; b[31] = 3;
    b[36] = 20;
    b[44] = 2; b[45] = 1; b[46] = 1; b[47] = 120; b[48] = 64; b[50] = 127;
    b[84] = 2;
    b[60] = 40;
    // The reverb send fed by the channel's own send gain: it changes from block to block while
    // nothing else on the channel does.
    noisy.routes = {{10, 127, 27}, {8, 127, 30}, {9, 0, 21}, {2, 127, 13}, {0, 127, 60}};
  }
  // 3: one voice; the distortion type itself routed (through decimate and the filter types).
  PatchDef mono = test::sinePatch();
  {
    auto& b = mono.bytes;
    b[28] = 4; b[30] = 90; b[31] = 40; b[36] = 30;
    b[51] = 1; b[54] = 100; b[57] = 127;
    b[84] = 1;
    b[75] = 1; b[78] = 60; b[79] = 40;  // compressor on, lookahead, threshold
    // Also the compressor's detector (its mode) and the chorus rate routed on the channel.
    mono.routes = {{1, 127, 28}, {8, 127, 30}, {11, 127, 31}, {12, 127, 3}, {1, 127, 75}, {1, 60, 72}, {3, 90, 83},
                   {7, 90, 82}};
  }
  // 4: patch 3 with another amount in its last route only.
  PatchDef monoOther = mono;
  monoOther.routes.back().amount = 30;
  return {lead, same, noisy, mono, monoOther};
}

// The events of block b: controller ramps every block, notes, releases, steals, program changes
// (to the same voice bytes with other routes and back, to a program without a patch), all sound
// off and all notes off.
std::vector<uint8_t> eventsOfBlock(int b) {
  std::vector<uint8_t> e;
  auto add = [&](std::initializer_list<int> bytes) {
    for (int x : bytes) e.push_back(uint8_t(x));
  };
  if (b == 0) add({0xC1, 2, 0xC2, 3});
  add({0xB0, 1, (b * 3) % 128, 0xB0, 2, 127 - (b % 128)});
  // Channel 2: controller 1 every fourth block, controller 3 (only the last channel parameter) between,
  // until block 330; then patch 4 and back to 3, which differ only in the last route's amount
  // (the program changes set controllers 1 to 6 to 0, which they already are at the second).
  if (b < 330 && b % 4 == 0) add({0xB2, 1, (b * 7) % 128});
  if (b < 330 && b % 4 == 2) add({0xB2, 3, (b * 5) % 128});
  if (b == 341) add({0xC2, 4});
  if (b == 343) add({0xC2, 3});
  if (b % 9 == 0) add({0xB0, 7, 127 - (b % 64)});
  if (b % 7 == 0) add({0x90, 40 + (b * 5) % 40, 30 + b % 97});
  if (b % 11 == 3) add({0x80, 40 + ((b - 3) * 5) % 40, 0});
  if (b % 13 == 5) add({0x91, 50 + b % 30, 100});
  if (b % 17 == 0) add({0x92, 60, 20 + b % 100});  // the same note again on a one-voice channel
  if (b % 19 == 10) add({0x92, 48 + b % 12, 90});
  if (b % 23 == 0) add({0x81, 50 + (b - 5) % 30, 0});
  if (b == 100 || b == 250) add({0xC0, 1});
  if (b == 180) add({0xC0, 2});
  if (b == 300) add({0xC0, 0});
  if (b == 200) add({0xB1, 120, 0});
  if (b == 260) add({0xC3, 9, 0x93, 60, 100});  // a program without a patch, then back
  if (b == 270) add({0xC3, 0, 0x93, 62, 100});
  if (b == 350) add({0xB0, 123, 0});
  if (b == 420) add({0xFF, 0xC1, 2, 0xC2, 3});  // reset, then the programs again
  e.push_back(0xFD);
  return e;
}

template <typename T>
bool sameBytes(const T& x, const T& y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

bool sameState(const Synth& x, const Synth& y) {
  if (!sameBytes(x.voiceChannel, y.voiceChannel) || !sameBytes(x.voices, y.voices) ||
      !sameBytes(x.voiceParams, y.voiceParams) || !sameBytes(x.voiceParamBytes, y.voiceParamBytes) ||
      !sameBytes(x.voiceRoutedParams, y.voiceRoutedParams) || !sameBytes(x.channelParams, y.channelParams) ||
      !sameBytes(x.channelPatchBytes, y.channelPatchBytes) || !sameBytes(x.channelRoutedParams, y.channelRoutedParams) ||
      !sameBytes(x.channelControllersSeen, y.channelControllersSeen) ||
      !sameBytes(x.channelSendGainSeen, y.channelSendGainSeen) ||
      !sameBytes(x.lastChannelParams, y.lastChannelParams) || !sameBytes(x.lastChannelRates, y.lastChannelRates) ||
      !sameBytes(x.channelParamsKnown, y.channelParamsKnown))
    return false;
  for (int c = 0; c < channelCount; ++c) {
    // Without the delay line pointers, which point into each engine's own lines.
    Channel a = x.channels[c], b = y.channels[c];
    a.modDelay.lineLeft = a.modDelay.lineRight = b.modDelay.lineLeft = b.modDelay.lineRight = nullptr;
    if (!sameBytes(a, b)) return false;
  }
  return true;
}

TEST(ParamsCache, EngineMatchesFreshEvaluationEveryBlock) {
  const auto map = writePatchMap(enginePatches());
  const auto globals = test::builtinGlobals();
  for (int rate : {44100, 48000, 22050}) {
    auto [kept, fresh] = test::keptAndFreshEngines(map, globals, rate);
    const int n = kept->getBlockLength();
    std::vector<float> outKept(2 * size_t(n)), outFresh(2 * size_t(n));
    int sounding = 0;
    bool loud = false;
    for (int b = 0; b < 500; ++b) {
      if (b == 450) {
        // Rates changed in place (the engine itself changes them only in init, which forgets
        // every kept set): the next sets must follow them.
        for (Synth* s : {kept.get(), fresh.get()}) {
          s->rates.rateScale *= 0.75f;
          s->rates.middleCIncrement *= 0.5f;
          s->rates.boostCos = 0.99f;
        }
      }
      const auto events = eventsOfBlock(b);
      kept->processEvents(events.data(), events.data() + events.size());
      fresh->processEvents(events.data(), events.data() + events.size());
      kept->render(outKept.data(), n);
      fresh->render(outFresh.data(), n);
      ASSERT_EQ(std::memcmp(outKept.data(), outFresh.data(), outKept.size() * sizeof(float)), 0)
          << "rate " << rate << ", block " << b;
      // The voices with every unit field, the parameters and what is kept of them, the channels.
      ASSERT_TRUE(sameState(*kept, *fresh)) << "rate " << rate << ", block " << b;
      for (int v = 0; v < voiceCount; ++v) sounding += kept->voiceChannel[v] >= 0;
      for (float x : outKept) loud = loud || std::fabs(x) > 1e-3f;
    }
    // The run did play: voices sounded in most blocks and the output is not silence.
    EXPECT_GT(sounding, 500) << rate;
    EXPECT_TRUE(loud) << rate;
  }
}

// The voices' routes come from their channel's evaluation of the patch (its voice routes and
// controllers): patch bytes changed in place while notes sound, a route's amount, destination
// (to another voice parameter, to a channel parameter and back), source and the route count, and
// a routed voice byte, must reach the voices as in the engine that reads every route again.
TEST(ParamsCache, RoutesChangedInPlaceReachTheVoices) {
  PatchDef lead = busyPatch();
  lead.bytes[84] = 4;
  // Two routes on 21, one on a channel parameter between them, the last a voice route.
  lead.routes = {{8, 100, 21}, {1, 90, 60}, {10, 40, 21}, {12, 80, 24}, {9, 70, 4}};
  auto map = writePatchMap({lead});
  const uint32_t offset = test::firstPatchOffset(map);
  auto routeByte = [&](int r, int k) -> uint8_t& { return map[offset + patchHeaderBytes + 3 * r + k]; };
  ASSERT_EQ(map[offset + patchRouteCountByte], 5);
  const auto globals = test::builtinGlobals();
  auto [kept, fresh] = test::keptAndFreshEngines(map, globals, 44100);
  const int n = kept->getBlockLength();
  std::vector<float> outKept(2 * size_t(n)), outFresh(2 * size_t(n));
  int changedWhileSounding = 0;
  for (int b = 0; b < 260; ++b) {
    std::vector<uint8_t> e;
    if (b % 40 == 0) e.insert(e.end(), {0x90, uint8_t(48 + b % 24), 100, 0x90, uint8_t(55 + b % 17), 80});
    if (b % 40 == 30) e.insert(e.end(), {0x80, uint8_t(48 + (b - 30) % 24), 0});
    if (b % 5 == 0) e.insert(e.end(), {0xB0, 1, uint8_t((b * 11) % 128)});
    e.push_back(0xFD);
    // The changes in place, before the block's evaluation.
    switch (b) {
      case 15: routeByte(0, 1) = 20; break;                       // amount
      case 25: routeByte(2, 2) = 22; break;                       // destination: another voice byte
      case 35: routeByte(2, 2) = 61; break;                       // to a channel parameter
      case 45: routeByte(2, 2) = 21; break;                       // and back
      case 55: routeByte(3, 0) = 1; break;                        // source: controller 1
      case 65: routeByte(3, 0) = 11; break;                       // LFO 2
      case 75: routeByte(1, 2) = 24; break;                       // the channel route onto a voice byte
      case 85: map[offset + patchRouteCountByte] = 4; break;      // the last route gone
      case 95: map[offset + patchRouteCountByte] = 5; break;      // and back
      case 105: map[offset + 21] = 100; break;                    // a routed voice byte
      case 115: map[offset + 4] = 90; break;                      // the last route's destination byte
      case 125: routeByte(4, 2) = 70; break;                      // the last route onto the channel
      case 135: routeByte(0, 0) = 0; routeByte(0, 2) = 20; break; // velocity onto an unrouted byte
      default: break;
    }
    if (b >= 15 && b <= 135 && b % 10 == 5) {
      int sounding = 0;
      for (int v = 0; v < voiceCount; ++v) sounding += kept->voiceChannel[v] >= 0;
      changedWhileSounding += sounding > 0;
    }
    kept->processEvents(e.data(), e.data() + e.size());
    fresh->processEvents(e.data(), e.data() + e.size());
    kept->render(outKept.data(), n);
    fresh->render(outFresh.data(), n);
    ASSERT_EQ(std::memcmp(outKept.data(), outFresh.data(), outKept.size() * sizeof(float)), 0) << "block " << b;
    ASSERT_TRUE(sameState(*kept, *fresh)) << "block " << b;
  }
  // Every change came while voices sounded.
  EXPECT_EQ(changedWhileSounding, 13);
}

}  // namespace
}  // namespace kalidor
