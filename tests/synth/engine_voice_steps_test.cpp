// Synth::updateBlock, which evaluates each sounding voice and ticks its envelopes and LFOs in one
// loop (evaluateAndTickVoices), against the steps one after the other: every channel, every
// sounding voice (evaluateVoiceParamsRouted, or evaluateVoiceParams without a patch), then
// tickVoices over all of them and the idle ones freed. Routes from every kind of source, two
// routes onto one destination, a patch without routes, a channel moved to a program without a
// patch, controllers and note-offs that let voices go idle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// The steps of a block one after the other, as updateBlock did them before they were merged.
void updateBlockInSteps(Synth& s) {
  const uint8_t* patches[channelCount];
  for (int c = 0; c < channelCount; ++c) patches[c] = s.patchMap.patch(s.channelControls[c].program);
  s.evaluateAllChannelParams(patches);
  Voice* list[voiceCount];
  int index[voiceCount];
  int count = 0;
  for (int v = 0; v < voiceCount; ++v) {
    const int32_t c = s.voiceChannel[v];
    if (c < 0) continue;
    if (patches[c] != nullptr && !s.recomputeAllParams) {
      s.evaluateVoiceParamsRouted(v, patches[c]);
    } else {
      s.evaluateVoiceParams(v, patches[c]);
    }
    list[count] = &s.voices[v];
    index[count++] = v;
  }
  tickVoices(list, count);
  for (int k = 0; k < count; ++k)
    if (list[k]->env[0].stage == EnvIdle) s.voiceChannel[index[k]] = -1;
  s.speech.updateBlock();
}

std::vector<uint8_t> patchMapForTest() {
  PatchDef a = test::sinePatch();
  a.bytes[20] = 1;   // filter 1 on
  a.bytes[21] = 70;  // its cutoff
  a.bytes[36] = 8;   // envelope 1: a short release
  a.bytes[44] = 3;   // LFO 1 a sine
  a.bytes[47] = 90;  // its rate
  a.bytes[50] = 100;
  a.bytes[51] = 0;   // LFO 2 a saw
  a.bytes[54] = 70;
  a.bytes[57] = 80;
  // Velocity, a controller, both envelopes, both LFOs and the note, two of them onto the cutoff.
  a.routes = {{10, 100, 21}, {2, 30, 21}, {8, 90, 0}, {0, 80, 9}, {9, 70, 3}, {11, 20, 1}, {12, 70, 15}};
  PatchDef b = test::sinePatch();  // no routes
  b.bytes[36] = 4;
  return writePatchMap({a, b});
}

struct Step {
  int block;
  std::vector<uint8_t> bytes;
};

TEST(EngineVoiceSteps, UpdateBlockSameAsTheStepsInTurn) {
  const std::vector<uint8_t> map = patchMapForTest();
  const Step steps[] = {
      {0, {0x90, 60, 100, 0x90, 64, 40, 0xC1, 1, 0x91, 48, 90}},  // channel 1 on the patch without routes
      {3, {0xB0, 2, 90}},                                         // the controller of a route
      {6, {0x92, 72, 127}},
      {9, {0x80, 60, 0}},    // a note-off: its voice releases and goes idle
      {12, {0xC1, 127}},     // channel 1 to a program without a patch (its voice stops)
      {20, {0xB0, 2, 10, 0x90, 67, 70}},
      {40, {0x80, 64, 0, 0x80, 67, 0, 0x81, 48, 0, 0x82, 72, 0}},
  };
  struct Case {
    const char* name;
    bool recompute;
  } cases[] = {{"parameters kept from block to block", false}, {"the recomputing hook", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto merged = std::make_unique<Synth>();
    auto inSteps = std::make_unique<Synth>();
    for (Synth* s : {merged.get(), inSteps.get()}) {
      s->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
      s->recomputeAllParams = k.recompute;
    }
    int mostSounding = 0, freedSounding = 0;
    for (int block = 0; block < 400; ++block) {
      for (const Step& e : steps) {
        if (e.block != block) continue;
        std::vector<uint8_t> bytes = e.bytes;
        bytes.push_back(0xFD);
        for (Synth* s : {merged.get(), inSteps.get()}) s->processEvents(bytes.data(), bytes.data() + bytes.size());
      }
      int before = 0;
      for (int v = 0; v < voiceCount; ++v) before += merged->voiceChannel[v] >= 0 ? 1 : 0;
      merged->updateBlock();
      updateBlockInSteps(*inSteps);
      int after = 0;
      for (int v = 0; v < voiceCount; ++v) after += merged->voiceChannel[v] >= 0 ? 1 : 0;
      if (after < before) ++freedSounding;
      if (before > mostSounding) mostSounding = before;
      for (int v = 0; v < voiceCount; ++v) {
        ASSERT_EQ(merged->voiceChannel[v], inSteps->voiceChannel[v]) << "block " << block << " voice " << v;
        ASSERT_EQ(std::memcmp(&merged->voices[v], &inSteps->voices[v], sizeof(Voice)), 0)
            << "block " << block << " voice " << v;
        ASSERT_EQ(std::memcmp(merged->voiceParams[v], inSteps->voiceParams[v], sizeof merged->voiceParams[v]), 0)
            << "block " << block << " voice " << v;
        ASSERT_EQ(merged->voiceRoutedParams[v], inSteps->voiceRoutedParams[v]) << "block " << block << " voice " << v;
      }
      const int n = merged->getBlockLength();
      merged->mixBlock(n);
      inSteps->mixBlock(n);
      ASSERT_EQ(std::memcmp(merged->masterBuffer, inSteps->masterBuffer, sizeof(float) * 2 * size_t(n)), 0)
          << "block " << block;
    }
    // The voices did sound, go idle and get freed by the blocks.
    EXPECT_GE(mostSounding, 4);
    EXPECT_GE(freedSounding, 2);
    int left = 0;
    for (int v = 0; v < voiceCount; ++v) left += merged->voiceChannel[v] >= 0 ? 1 : 0;
    EXPECT_EQ(left, 0);
  }
}

}  // namespace
}  // namespace kalidor
