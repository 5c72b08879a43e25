// Synth::mixBlock keeps the order of the sounding voices (SynthState::voiceOrder) from block to
// block while the voices' channels stay the same. Against an engine that makes the order again
// before every block, over blocks whose channels change in every way: the first block after init
// with all 32 voices on channel 0 (the same channels as the cleared order's), note-ons onto other
// channels, a voice taken from one channel for another, note-offs whose voices go idle and are
// freed, two sounding voices of two channels swapped (the same counts per channel, another
// order), a channel moved to a program without a patch, and a second init. After each block the
// voices, the channels' buffers and the master frames are the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

std::vector<uint8_t> patchMapForTest() {
  PatchDef a = test::sinePatch();
  a.bytes[36] = 8;                    // envelope 1: a short release
  a.bytes[patchPolyphonyByte] = 32;   // room for every voice on one channel
  PatchDef b = test::sinePatch();
  b.bytes[2] = 1;    // oscillator 1 a saw
  b.bytes[0] = 20;   // panned left
  b.bytes[36] = 4;
  b.bytes[patchVoiceBytes + 2] = 90;  // another channel volume
  b.bytes[patchPolyphonyByte] = 4;
  return writePatchMap({a, b});
}

// One block's change: event bytes (without the end marker), the channels of two voices swapped,
// or an init.
struct Step {
  int block;
  std::vector<uint8_t> bytes;
  bool swap = false;
  bool reinit = false;
};

// count notes from key first on: note-ons at velocity 100, or note-offs.
std::vector<uint8_t> notes(bool on, int channel, int first, int count) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < count; ++k) {
    bytes.push_back(uint8_t((on ? 0x90 : 0x80) | channel));
    bytes.push_back(uint8_t(first + k));
    bytes.push_back(on ? 100 : 0);
  }
  return bytes;
}
std::vector<uint8_t> noteOns(int channel, int first, int count) { return notes(true, channel, first, count); }
std::vector<uint8_t> noteOffs(int channel, int first, int count) { return notes(false, channel, first, count); }

TEST(EngineVoiceOrder, KeptOrderSameAsOrderMadeEveryBlock) {
  const std::vector<uint8_t> map = patchMapForTest();
  std::vector<uint8_t> programs = {0xC1, 1, 0xC2, 1};
  const Step steps[] = {
      {0, noteOns(0, 40, 32)},                  // all 32 voices on channel 0
      {2, programs},                            // channels 1 and 2 on the second patch
      {4, noteOns(1, 60, 2)},                   // two voices taken from channel 0 for channel 1
      {6, noteOns(2, 70, 2)},
      {8, {}, true},                            // a voice of channel 1 and one of channel 2 swapped
      {10, noteOffs(0, 40, 20)},                // voices that go idle and are freed
      {30, noteOns(3, 50, 3)},                  // free voices onto channel 3
      {34, {0xC3, 127}},                        // channel 3 to a program without a patch
      {40, {}, false, true},                    // a second init, with the same notes again
      {40, noteOns(0, 40, 32)},
      {44, noteOffs(0, 40, 32)},
  };
  auto kept = std::make_unique<Synth>();
  auto fresh = std::make_unique<Synth>();
  const PatchMap patchMap{map.data(), uint32_t(map.size())};
  for (Synth* s : {kept.get(), fresh.get()}) s->init(patchMap, 44100);
  int swaps = 0, keptBlocks = 0, mostSounding = 0;
  for (int block = 0; block < 120; ++block) {
    for (const Step& e : steps) {
      if (e.block != block) continue;
      for (Synth* s : {kept.get(), fresh.get()}) {
        if (e.reinit) {
          s->init(patchMap, 44100);
        } else if (e.swap) {
          // The swap: the first sounding voice of channel 1 and of channel 2.
          int a = -1, b = -1;
          for (int v = 0; v < voiceCount; ++v) {
            if (a < 0 && s->voiceChannel[v] == 1) a = v;
            if (b < 0 && s->voiceChannel[v] == 2) b = v;
          }
          ASSERT_GE(a, 0);
          ASSERT_GE(b, 0);
          std::swap(s->voiceChannel[a], s->voiceChannel[b]);
          if (s == kept.get()) ++swaps;
        } else {
          std::vector<uint8_t> bytes = e.bytes;
          bytes.push_back(0xFD);
          s->processEvents(bytes.data(), bytes.data() + bytes.size());
        }
      }
    }
    kept->updateBlock();
    fresh->updateBlock();
    int sounding = 0;
    for (int v = 0; v < voiceCount; ++v) sounding += kept->voiceChannel[v] >= 0 ? 1 : 0;
    if (sounding > mostSounding) mostSounding = sounding;
    // An order kept from the last block, whenever the channels are the ones it was made from.
    if (kept->voiceOrderKnown != 0 &&
        std::memcmp(kept->voiceOrderChannels, kept->voiceChannel, sizeof kept->voiceChannel) == 0)
      ++keptBlocks;
    // The other engine's order made again: nothing known, and channels no voice has.
    fresh->voiceOrderKnown = 0;
    std::memset(fresh->voiceOrderChannels, 0x7F, sizeof fresh->voiceOrderChannels);
    const int n = kept->getBlockLength();
    kept->mixBlock(n);
    fresh->mixBlock(n);
    for (int v = 0; v < voiceCount; ++v)
      ASSERT_EQ(std::memcmp(&kept->voices[v], &fresh->voices[v], sizeof(Voice)), 0) << "block " << block << " voice " << v;
    for (int c = 0; c < channelCount; ++c)
      ASSERT_EQ(std::memcmp(kept->channelBuffers[c], fresh->channelBuffers[c], sizeof(float) * 2 * size_t(n)), 0)
          << "block " << block << " channel " << c;
    ASSERT_EQ(std::memcmp(kept->masterBuffer, fresh->masterBuffer, sizeof(float) * 2 * size_t(n)), 0)
        << "block " << block;
  }
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(mostSounding, 32);
  EXPECT_GE(keptBlocks, 60);
  // The notes ended and their voices were freed.
  for (int v = 0; v < voiceCount; ++v) EXPECT_LT(kept->voiceChannel[v], 0) << "voice " << v;
}

}  // namespace
}  // namespace kalidor
