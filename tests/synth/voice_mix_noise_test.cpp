// The engine's block mix for voices with and without noise oscillators: every combination of
// noise on the three oscillators (none, each one, each pair, all three), several voices per
// channel and channels whose voices interleave in index order, against each voice rendered on its
// own (Voice::render, whose oscillators make their noise themselves) from a copy taken before the
// block: the same oscillator states after the block and the same channel sums, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Patch c: oscillator j a noise oscillator where bit j of c is set, else a triangle (j = 0), a
// sine (j = 1) or a pulse (j = 2); all at different levels, filter 1 a low pass so that the
// filter section runs.
PatchDef noisePatch(int mask) {
  PatchDef p = test::neutralPatch();
  const uint8_t others[3] = {OscTriangle, OscSine, OscPulse};
  for (int j = 0; j < 3; ++j) {
    p.bytes[2 + 6 * j] = (mask >> j) & 1 ? uint8_t(OscNoise) : others[j];
    p.bytes[2 + 6 * j + 4] = uint8_t(20 + 30 * j);   // colour
    p.bytes[2 + 6 * j + 5] = uint8_t(127 - 25 * j);  // level
  }
  p.bytes[20] = 1;   // filter 1: low pass
  p.bytes[21] = 90;  // cutoff
  p.bytes[22] = 40;  // resonance
  p.bytes[0] = uint8_t(16 * mask);  // pan
  return p;
}

TEST(VoiceMixNoise, VoicesWithAndWithoutNoiseMixAsRenderedAlone) {
  std::vector<PatchDef> patches;
  for (int mask = 0; mask < 8; ++mask) patches.push_back(noisePatch(mask));
  const std::vector<uint8_t> map = writePatchMap(patches);
  const std::vector<uint8_t> globals = test::neutralGlobals();
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  synth->setGlobals(globals.data());
  // Channel c plays patch c. The notes start in turns over the channels (8 7 ... 1, then 1 ... 8
  // again), so that each channel's voices are not next to each other in index order.
  std::vector<uint8_t> events;
  for (int c = 0; c < 8; ++c) events.insert(events.end(), {uint8_t(0xC0 | c), uint8_t(c)});
  for (int c = 7; c >= 0; --c) events.insert(events.end(), {uint8_t(0x90 | c), uint8_t(40 + 3 * c), 100});
  for (int c = 0; c < 8; ++c) events.insert(events.end(), {uint8_t(0x90 | c), uint8_t(47 + 5 * c), 90});
  events.push_back(0xFD);
  synth->processEvents(events.data(), events.data() + events.size());
  const int n = synth->getBlockLength();
  int checkedVoices = 0, checkedNoise = 0;
  for (int block = 0; block < 6; ++block) {
    synth->updateBlock();
    std::vector<Voice> before(synth->voices, synth->voices + voiceCount);
    synth->mixBlock(n);
    for (int c = 0; c < 8; ++c) {
      SCOPED_TRACE(testing::Message() << "block " << block << ", channel " << c);
      std::vector<float> want(2 * size_t(n), 0.0f), got(2 * size_t(n), -1.0f);
      std::vector<float> workA(maxBlockLength), workB(maxBlockLength);
      std::vector<PanSource> sources;
      for (int v = 0; v < voiceCount; ++v) {
        if (synth->voiceChannel[v] != c) continue;
        Voice alone = before[v];
        alone.render(want.data(), workA.data(), workB.data(), n);
        for (int j = 0; j < 3; ++j) {
          EXPECT_EQ(synth->voices[v].osc[j].noiseState, alone.osc[j].noiseState) << "voice " << v << ", osc " << j;
          EXPECT_EQ(synth->voices[v].osc[j].phase, alone.osc[j].phase) << "voice " << v << ", osc " << j;
          checkedNoise += (alone.osc[j].mode & 7) == OscNoise;
        }
        sources.push_back({synth->voiceWork[v][0], nullptr, synth->voices[v].panLeft, synth->voices[v].panRight});
        ++checkedVoices;
      }
      ASSERT_EQ(sources.size(), 2u);
      panVoices(got.data(), sources.data(), int(sources.size()), n);
      EXPECT_TRUE(test::sameOrBothNaN(want.data(), got.data(), want.size()));
      bool loud = false;
      for (float x : want) loud = loud || x != 0.0f;
      EXPECT_TRUE(loud);
    }
  }
  // Every channel's two voices in every block, and the noise oscillators among them.
  EXPECT_EQ(checkedVoices, 6 * 16);
  EXPECT_EQ(checkedNoise, 6 * 2 * 12);
}

}  // namespace
}  // namespace kalidor
