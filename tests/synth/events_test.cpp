// Event dispatch and voice allocation: running status, the handlers, polyphony and stealing.
#include <gtest/gtest.h>

#include <memory>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

struct Engine {
  std::vector<uint8_t> map;
  std::unique_ptr<Synth> synth = std::make_unique<Synth>();

  explicit Engine(std::vector<PatchDef> patches) {
    map = writePatchMap(patches);
    synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
    auto g = test::neutralGlobals();
    synth->setGlobals(g.data());
  }
  void send(std::vector<uint8_t> bytes) {
    synth->processEvents(bytes.data(), bytes.data() + bytes.size());
  }
  int voicesOn(int channel) const {
    int32_t counts[17];
    synth->getVoiceUsage(counts);
    return channel < 0 ? counts[16] : counts[channel];
  }
  int voiceOf(int channel, int note) const {
    for (int v = 0; v < voiceCount; ++v)
      if (synth->voiceChannel[v] == channel && synth->voices[v].note == note) return v;
    return -1;
  }
};

PatchDef withPolyphony(int n) {
  PatchDef p = test::sinePatch();
  p.bytes[84] = uint8_t(n);
  return p;
}

TEST(Events, NoteOnWithVelocityZeroReleasesLikeNoteOff) {
  for (std::vector<uint8_t> off : {std::vector<uint8_t>{0x90, 60, 0, 0xFD}, std::vector<uint8_t>{0x80, 60, 64, 0xFD}}) {
    Engine e({withPolyphony(8)});
    e.send({0x90, 60, 100, 0xFD});
    int v = e.voiceOf(0, 60);
    ASSERT_GE(v, 0);
    EXPECT_EQ(e.synth->voices[v].gate, 1);
    e.send(off);
    EXPECT_EQ(e.synth->voices[v].gate, 0);
    EXPECT_EQ(e.synth->voiceChannel[v], 0);  // releasing, still assigned
  }
}

TEST(Events, OneNoteOffReleasesOnlyTheLowerIndexedOfTwo) {
  Engine e({withPolyphony(8)});
  e.send({0x90, 60, 100, 60, 90, 0xFD});
  EXPECT_EQ(e.synth->voiceChannel[0], 0);
  EXPECT_EQ(e.synth->voiceChannel[1], 0);
  e.send({0x80, 60, 0, 0xFD});
  EXPECT_EQ(e.synth->voices[0].gate, 0);
  EXPECT_EQ(e.synth->voices[1].gate, 1);
  EXPECT_EQ(e.synth->voices[1].velocity, 90.0f);
}

TEST(Events, RunningStatusSurvivesBetweenCalls) {
  Engine e({withPolyphony(8)});
  e.send({0x92, 60, 100, 0xFD});
  e.send({61, 100, 0xFD});
  EXPECT_GE(e.voiceOf(2, 61), 0);
}

TEST(Events, DataBeforeAnyStatusIsIgnored) {
  Engine e({withPolyphony(8)});
  e.send({60, 100, 0x90, 61, 100, 0xFD});
  EXPECT_EQ(e.voicesOn(-1), 0);
}

TEST(Events, PolyphonyOneTakesOverTheVoice) {
  Engine e({withPolyphony(1)});
  e.send({0x90, 60, 100, 0xFD});
  e.send({0x90, 62, 100, 0xFD});
  e.send({0x80, 62, 0, 0x90, 64, 100, 0xFD});
  EXPECT_EQ(e.voicesOn(0), 1);
  EXPECT_EQ(e.synth->voices[0].note, 64);
  EXPECT_EQ(e.synth->voices[0].gate, 1);
  EXPECT_EQ(e.synth->voices[0].env[0].stage, EnvAttack);
}

TEST(Events, LowestFreeVoiceThenOldestReleasedThenOldest) {
  Engine e({withPolyphony(16)});
  // 32 notes over channels 0 and 1: voices 0..31 in order.
  for (int i = 0; i < 32; ++i) e.send({uint8_t(0x90 | (i % 2)), uint8_t(30 + i), 100, 0xFD});
  for (int v = 0; v < 32; ++v) EXPECT_EQ(e.synth->voices[v].note, 30 + v);
  // Release voices 5 and 3 (3 is older): the next note takes voice 3, then voice 5.
  e.send({0x81, 35, 0, 0x81, 33, 0, 0xFD});
  e.send({0x92, 90, 100, 0xFD});
  EXPECT_EQ(e.synth->voiceChannel[3], 2);
  e.send({0x92, 91, 100, 0xFD});
  EXPECT_EQ(e.synth->voiceChannel[5], 2);
  // None released: the oldest of all, voice 0 on channel 0, goes to channel 2.
  e.send({0x92, 92, 100, 0xFD});
  EXPECT_EQ(e.synth->voiceChannel[0], 2);
  EXPECT_EQ(e.synth->voices[0].note, 92);
}

TEST(Events, AtTheLimitOnlyTheChannelsOwnVoicesAreStolen) {
  Engine e({withPolyphony(2)});
  e.send({0x90, 60, 100, 62, 100, 0x91, 70, 100, 0xFD});  // voices 0, 1 on channel 0; 2 on channel 1
  e.send({0x90, 64, 100, 0xFD});  // at the limit: the oldest of channel 0 (voice 0)
  EXPECT_EQ(e.synth->voices[0].note, 64);
  EXPECT_EQ(e.voicesOn(0), 2);
  e.send({0x80, 64, 0, 0x90, 65, 100, 0xFD});  // the released one goes first
  EXPECT_EQ(e.synth->voices[0].note, 65);
  EXPECT_EQ(e.synth->voiceChannel[2], 1);
}

TEST(Events, ProgramChange) {
  Engine e({withPolyphony(8), withPolyphony(8)});
  e.send({0xB0, 1, 50, 7, 90, 0x90, 60, 100, 0xFD});
  e.send({0xC0, 0, 0xFD});  // same program: voices stay, controllers 1..6 zeroed
  EXPECT_EQ(e.voicesOn(0), 1);
  EXPECT_EQ(e.synth->channelControls[0].controller[1], 0);
  EXPECT_EQ(e.synth->channelControls[0].controller[7], 90);
  e.send({0xB0, 2, 40, 0xC0, 0x81 & 0x7F, 0xFD});  // program 1: voices freed
  EXPECT_EQ(e.voicesOn(0), 0);
  EXPECT_EQ(e.synth->channelControls[0].program, 1);
  EXPECT_EQ(e.synth->channelControls[0].controller[2], 0);
  EXPECT_EQ(e.synth->channelControls[0].controller[7], 90);
}

TEST(Events, ChannelModeControllers) {
  Engine e({withPolyphony(8)});
  e.send({0x92, 60, 100, 61, 100, 0x93, 62, 100, 0xFD});
  e.send({0xB2, 120, 0, 0xFD});
  EXPECT_EQ(e.voicesOn(2), 0);
  EXPECT_EQ(e.voicesOn(3), 1);
  e.send({0x92, 60, 100, 0xB3, 123, 0, 0xFD});
  int v = e.voiceOf(3, 62);
  EXPECT_EQ(e.synth->voices[v].gate, 0);
  EXPECT_EQ(e.synth->voices[e.voiceOf(2, 60)].gate, 1);
}

TEST(Events, InitialControllersAndReset) {
  Engine e({withPolyphony(8)});
  for (int c = 0; c < 16; ++c) EXPECT_EQ(e.synth->channelControls[c].controller[7], 127);
  e.send({0xB0, 7, 10, 0x90, 60, 100, 0xFD});
  e.send({0xFF, 61, 100, 0xFD});  // reset: the data byte after it ends the block
  EXPECT_EQ(e.voicesOn(-1), 0);
  EXPECT_EQ(e.synth->channelControls[0].controller[7], 127);
  EXPECT_EQ(e.synth->runningStatus, 0);
  EXPECT_EQ(e.synth->globalParams[0], 0.0f);  // silent until the globals are set again
}

TEST(Events, MalformedStreamsNeitherStallNorOverrun) {
  Engine e({withPolyphony(8)});
  // A message cut short by 0xFD, data after a system status, a patchless program, polyphony 0.
  e.send({0x90, 60, 0xFD});
  EXPECT_EQ(e.voicesOn(-1), 0);
  e.send({0xF3, 10, 20, 0x90, 62, 100, 0xFD});
  EXPECT_GE(e.voiceOf(0, 62), 0);
  e.send({0xC1, 9, 0x91, 60, 100, 0xFD});  // program 9 has no patch
  EXPECT_EQ(e.voicesOn(1), 0);
  std::vector<uint8_t> cut = {0x90, 64};  // no end byte at all: bounded by the block end
  e.synth->processEvents(cut.data(), cut.data() + cut.size());
  Engine zero({withPolyphony(0)});
  zero.send({0x90, 60, 100, 0xFD});
  EXPECT_EQ(zero.voicesOn(-1), 0);
}

}  // namespace
}  // namespace kalidor
