// The kept parameters follow every single patch byte: each byte of a playing patch changed in
// place (the map is read where it lies) and back, one at a time, against an engine that converts
// and sets everything again every block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Every unit in use and routes of every source kind, onto voice parameters (two onto one),
// channel parameters and past both.
PatchDef routedPatch() {
  PatchDef p = test::neutralPatch();
  auto& b = p.bytes;
  b[1] = 66;
  b[2] = 1; b[4] = 76; b[7] = 100;
  b[8] = 2; b[12] = 50; b[13] = 80;
  b[14] = 3; b[19] = 90;
  b[20] = 1; b[21] = 70; b[22] = 40;
  b[23] = 2; b[24] = 60; b[25] = 20;
  b[26] = 1;
  b[28] = 6; b[29] = 40; b[30] = 100; b[31] = 70;
  b[32] = 20; b[33] = 50; b[34] = 90; b[35] = 60; b[36] = 40; b[37] = 120;
  b[38] = 5; b[39] = 30; b[40] = 40; b[41] = 70; b[42] = 20; b[43] = 127;
  b[44] = 3; b[47] = 95; b[50] = 20;
  b[51] = 1; b[54] = 80; b[57] = 64;
  b[60] = 30;
  b[84] = 4;
  p.routes = {{0, 100, 21}, {1, 90, 21}, {8, 70, 24}, {9, 100, 47}, {10, 80, 1},
              {11, 60, 58}, {12, 90, 13}, {2, 127, 60}, {0, 20, 61}, {3, 50, 90}};
  return p;
}

bool sameEngines(const Synth& x, const Synth& y) {
  if (std::memcmp(x.voiceChannel, y.voiceChannel, sizeof x.voiceChannel) != 0 ||
      std::memcmp(x.voices, y.voices, sizeof x.voices) != 0 ||
      std::memcmp(x.voiceParams, y.voiceParams, sizeof x.voiceParams) != 0 ||
      std::memcmp(x.channelParams, y.channelParams, sizeof x.channelParams) != 0)
    return false;
  for (int c = 0; c < channelCount; ++c) {
    // Without the delay line pointers, which point into each engine's own lines.
    Channel a = x.channels[c], b = y.channels[c];
    a.modDelay.lineLeft = a.modDelay.lineRight = b.modDelay.lineLeft = b.modDelay.lineRight = nullptr;
    if (std::memcmp(&a, &b, sizeof a) != 0) return false;
  }
  return true;
}

TEST(ParamsBytes, EveryPatchByteChangedInPlaceReachesTheVoicesAndChannels) {
  const PatchDef patch = routedPatch();
  std::vector<uint8_t> map = writePatchMap({patch});
  const uint32_t offset = test::firstPatchOffset(map);
  const int routes = static_cast<int>(patch.routes.size());
  ASSERT_EQ(map[offset + patchRouteCountByte], routes);
  ASSERT_GE(map.size(), offset + patchHeaderBytes + 3 * routes);
  // Every byte the evaluations read but the route count and the polyphony.
  std::vector<int> indices;
  for (int i = 0; i < patchVoiceBytes + patchChannelBytes; ++i) indices.push_back(i);
  for (int i = 0; i < 3 * routes; ++i) indices.push_back(patchHeaderBytes + i);

  const auto globals = test::builtinGlobals();
  auto [kept, fresh] = test::keptAndFreshEngines(map, globals, 44100);
  const int n = kept->getBlockLength();
  std::vector<float> outKept(2 * size_t(n)), outFresh(2 * size_t(n));
  const std::vector<uint8_t> start = {0xB0, 1, 40, 0xB0, 2, 90, 0xB0, 3, 17, 0x90, 48, 100, 0x90, 55, 70,
                                      0x90, 62, 40, 0xB1, 2, 20, 0x91, 60, 127, 0xFD};
  const std::vector<uint8_t> none = {0xFD};
  const std::vector<uint8_t> original = map;
  const size_t steps = 2 * indices.size();
  for (size_t k = 0; k < steps + 4; ++k) {
    // From block 2 on: the even steps change one byte (by a different amount for each byte), the
    // odd steps put it back.
    if (k >= 2 && k - 2 < steps) {
      const size_t step = k - 2;
      const size_t at = offset + indices[step / 2];
      map[at] = step % 2 == 0 ? static_cast<uint8_t>((original[at] + 1 + 7 * (step / 2)) % 128) : original[at];
    }
    const auto& events = k == 0 ? start : none;
    for (Synth* s : {kept.get(), fresh.get()}) s->processEvents(events.data(), events.data() + events.size());
    kept->render(outKept.data(), n);
    fresh->render(outFresh.data(), n);
    ASSERT_EQ(std::memcmp(outKept.data(), outFresh.data(), outKept.size() * sizeof(float)), 0) << "block " << k;
    ASSERT_TRUE(sameEngines(*kept, *fresh)) << "block " << k;
  }
  // The voices sounded throughout.
  int sounding = 0;
  for (int v = 0; v < voiceCount; ++v) sounding += kept->voiceChannel[v] >= 0;
  EXPECT_GT(sounding, 0);
}

}  // namespace
}  // namespace kalidor
