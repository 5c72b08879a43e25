// The sequencer: event passes, running status, frame arithmetic with the carried remainder, and the
// three render states.
#include <gtest/gtest.h>

#include <memory>

#include "player/song_player.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Builds small songs in memory, plays them through a real SongPlayer and checks the event bytes it
// produces. Fixture loads the image, hooks Recorder into the player and calls play(); a test then
// renders frames and compares the recorded passes, each kept with its frame, its tick and a copy
// of its bytes. Most expected frames follow from one tick of the test song lasting 371519 x 441 /
// 1280000 = 127.9999 frames. Tests that stop or restart go on with the same recorder, so passes
// pile up across runs.
struct Pass {
  uint32_t frame, tick;
  std::vector<uint8_t> bytes;
};

struct Recorder {
  std::vector<Pass> passes;
  // Static, so that it fits a plain callback pointer; the recorder comes back through user. The
  // bytes are copied, so a recorded pass stays readable whatever later happens to the caller's
  // buffer.
  static void observe(void* user, uint32_t frame, uint32_t tick, const uint8_t* bytes, size_t length) {
    static_cast<Recorder*>(user)->passes.push_back({frame, tick, std::vector<uint8_t>(bytes, bytes + length)});
  }
};

struct Fixture {
  std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();
  std::vector<uint8_t> image;
  Recorder recorder;
  // Every render() call writes from the start of this buffer, so one request may ask for at most
  // 65536 frames.
  std::vector<StereoFrame> frames = std::vector<StereoFrame>(1 << 16);

  explicit Fixture(const SongData& song) {
    image = test::buildImage(song);
    ReadError err;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and can't
    // be used in a constructor. A failed load is reported and the test runs on.
    EXPECT_TRUE(player->load(image.data(), image.size(), &err)) << err.message;
    // Set before play(), so that the pass at tick 0 is recorded too.
    player->passObserver = Recorder::observe;
    player->passObserverUser = &recorder;
    player->play();
  }
  void render(uint32_t n) { player->render(frames.data(), n); }
};

SongData song() { return test::basicSong({test::sinePatch(), test::neutralPatch()}, test::neutralGlobals()); }

TEST(Sequencer, FirstPassesOfASong) {
  SongData s = song();
  for (int c = 6; c < 9; ++c) s.channels[c].programs.push_back({0, uint8_t(c - 5)});
  for (int c = 6; c < 9; ++c) s.channels[c].notes.push_back({1, 45, 24});
  // 300 frames reach only a little past tick 2, so this event doesn't show up in the passes.
  s.channels[6].notes.push_back({2205, 45, 0});
  Fixture f(s);
  f.render(300);
  ASSERT_GE(f.recorder.passes.size(), 2u);
  EXPECT_EQ(f.recorder.passes[0].frame, 0u);
  EXPECT_EQ(f.recorder.passes[0].tick, 0u);
  EXPECT_EQ(f.recorder.passes[0].bytes, (std::vector<uint8_t>{0xC6, 1, 0xC7, 2, 0xC8, 3, 0xFD}));
  // Tick 1 after 127 frames; a change of channel writes a new status byte.
  EXPECT_EQ(f.recorder.passes[1].frame, 127u);
  EXPECT_EQ(f.recorder.passes[1].tick, 1u);
  EXPECT_EQ(f.recorder.passes[1].bytes, (std::vector<uint8_t>{0x96, 45, 24, 0x97, 45, 24, 0x98, 45, 24, 0xFD}));
}

TEST(Sequencer, HundredOneTickIntervalsCarryTheRemainder) {
  SongData s = song();
  for (uint32_t t = 0; t <= 100; ++t) s.channels[0].notes.push_back({t, 60, uint8_t(t % 2 ? 0 : 50)});
  Fixture f(s);
  f.render(20000);
  ASSERT_EQ(f.recorder.passes.size(), 101u);
  // One tick is 163839879 / 1280000 frames: 127, remainder 1279879. The next tick brings the sum
  // to 165119758: 128 frames, remainder 1279758. The remainder shrinks by only 121 a tick, so
  // every later interval here is 128 and tick 100 falls at 127 + 99 x 128 = 12799.
  EXPECT_EQ(f.recorder.passes[1].frame, 127u);
  for (int i = 2; i <= 100; ++i) EXPECT_EQ(f.recorder.passes[i].frame - f.recorder.passes[i - 1].frame, 128u) << i;
  EXPECT_EQ(f.recorder.passes[100].frame, 12799u);
  EXPECT_EQ(f.player->playing.load(), 0);  // ended after the last pass
}

TEST(Sequencer, SixteenTicksAre2047FramesWithTheRemainderCarried) {
  SongData s = song();
  s.channels[0].notes = {{0, 60, 50}, {16, 60, 0}};
  Fixture f(s);
  f.render(4000);
  ASSERT_EQ(f.recorder.passes.size(), 2u);
  EXPECT_EQ(f.recorder.passes[1].frame, 2047u);
  // 16 x 163839879 = 2621438064; taking off 2047 x 1280000 = 2620160000 leaves this remainder.
  EXPECT_EQ(f.player->carriedRemainder, 1278064u);
}

TEST(Sequencer, SameTickEvents) {
  SongData s = song();
  // Two program changes of one channel at one tick: two passes without a frame between them.
  s.channels[3].programs = {{0, 1}, {0, 0}};
  // Ten notes of one channel at one tick share one status byte.
  for (int i = 0; i < 10; ++i) s.channels[3].notes.push_back({4, uint8_t(60 + i), 90});
  Fixture f(s);
  f.render(1000);
  ASSERT_EQ(f.recorder.passes.size(), 3u);
  EXPECT_EQ(f.recorder.passes[0].bytes, (std::vector<uint8_t>{0xC3, 1, 0xFD}));
  EXPECT_EQ(f.recorder.passes[1].bytes, (std::vector<uint8_t>{0xC3, 0, 0xFD}));
  EXPECT_EQ(f.recorder.passes[1].frame, 0u);
  const auto& notes = f.recorder.passes[2].bytes;
  // One status byte, ten pairs of note and velocity, and the closing 0xFD. The note numbers
  // therefore sit at the odd indices.
  ASSERT_EQ(notes.size(), 1u + 20u + 1u);
  EXPECT_EQ(notes[0], 0x93);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(notes[1 + 2 * i], 60 + i);
  EXPECT_EQ(notes.back(), 0xFD);
}

TEST(Sequencer, ControllersAndBendsInColumnOrder) {
  SongData s = song();
  s.channels[1].programs = {{0, 1}};
  // The index is the controller number less one: 0 is sent as controller 1, and 6 as controller 7.
  s.channels[1].controllers[0] = {{0, 10}, {8, 20}};
  s.channels[1].controllers[6] = {{0, 100}};
  s.channels[1].bends = {{0, 0, 64}};
  s.channels[1].notes = {{0, 60, 70}, {8, 60, 0}};
  Fixture f(s);
  f.render(2000);
  ASSERT_EQ(f.recorder.passes.size(), 2u);
  // Within a tick the order is programs, controllers, bends, notes, so a note starts with its
  // settings in place. Both controllers share one 0xB1.
  EXPECT_EQ(f.recorder.passes[0].bytes,
            (std::vector<uint8_t>{0xC1, 1, 0xB1, 1, 10, 7, 100, 0xE1, 0, 64, 0x91, 60, 70, 0xFD}));
  EXPECT_EQ(f.recorder.passes[1].bytes, (std::vector<uint8_t>{0xB1, 1, 20, 0x91, 60, 0, 0xFD}));
}

TEST(Sequencer, TempoEntryAlonePassesOnlyTheEnd) {
  SongData s = song();
  s.tempos.push_back({64, 500000});
  s.channels[0].notes = {{0, 60, 70}, {128, 60, 0}};
  Fixture f(s);
  f.render(40000);
  ASSERT_EQ(f.recorder.passes.size(), 3u);
  EXPECT_EQ(f.recorder.passes[1].tick, 64u);
  EXPECT_EQ(f.recorder.passes[1].bytes, (std::vector<uint8_t>{0xFD}));
  // 64 ticks at 371519 us then 64 at 500000 us.
  uint64_t first = 64ull * 371519 * 441 / 1280000;
  // This is 8191. The slower stretch adds exactly 11025 frames, which puts the last pass at 19216.
  EXPECT_EQ(f.recorder.passes[1].frame, first);
  EXPECT_EQ(f.recorder.passes[2].frame, (64ull * 371519 * 441 + 64ull * 500000 * 441) / 1280000);
}

TEST(Sequencer, RequestsCutExactlyAtEvents) {
  SongData s = song();
  s.channels[0].notes = {{0, 60, 70}, {1, 60, 0}, {2, 61, 70}};
  Fixture f(s);
  f.render(0);  // nothing happens on an empty request
  EXPECT_TRUE(f.recorder.passes.empty());
  f.render(127);  // ends exactly at tick 1: its pass runs before the call returns
  ASSERT_EQ(f.recorder.passes.size(), 2u);
  EXPECT_EQ(f.recorder.passes[1].tick, 1u);
  // Tick 1 left a remainder of 1279879, so the way to tick 2 is 128 frames, not 127.
  EXPECT_EQ(f.player->framesToNextEvent, 128u);
}

TEST(Sequencer, EverythingAtTickZeroEndsAtOnceAndRingsOut) {
  SongData s = song();
  s.channels[0].notes = {{0, 69, 100}};
  Fixture f(s);
  f.render(64);
  EXPECT_EQ(f.recorder.passes.size(), 1u);
  EXPECT_EQ(f.player->playing.load(), 0);
  // Ended and stopped are separate states: an ended song leaves both flags at 0 and its voices
  // sounding, while stop() gives silence.
  EXPECT_EQ(f.player->stopped.load(), 0);
  int32_t usage[17];
  f.player->synth().getVoiceUsage(usage);
  EXPECT_EQ(usage[0], 1);  // the ended song still renders through the engine
  f.render(1000);
  EXPECT_EQ(f.recorder.passes.size(), 1u);
  EXPECT_EQ(f.player->framesRendered.load(), 1064u);
}

TEST(Sequencer, StopSilencesUntilPlay) {
  SongData s = song();
  // The far note-off keeps the song from ending by itself during the test.
  s.channels[0].notes = {{0, 69, 100}, {100000, 69, 0}};
  Fixture f(s);
  f.render(256);
  f.player->stop();
  // Filled with ones, so that the zeros checked below must have been written by render().
  for (auto& fr : f.frames) fr = {1.0f, 1.0f};
  f.render(512);
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(f.frames[i].left, 0.0f);
    ASSERT_EQ(f.frames[i].right, 0.0f);
  }
  // 256 + 512: silent frames are counted as well.
  EXPECT_EQ(f.player->framesRendered.load(), 768u);
  size_t before = f.recorder.passes.size();
  f.player->play();  // restarts at tick 0
  f.render(10);
  ASSERT_EQ(f.recorder.passes.size(), before + 1);
  EXPECT_EQ(f.recorder.passes.back().tick, 0u);
  EXPECT_EQ(f.recorder.passes.back().frame, 0u);
}

TEST(Sequencer, PlayAfterTheEndRestartsTheSong) {
  SongData s = song();
  s.channels[0].notes = {{0, 69, 100}, {2, 69, 0}};
  Fixture f(s);
  f.render(2000);
  ASSERT_EQ(f.player->playing.load(), 0);
  f.player->play();
  f.render(2000);
  // Tick 2 falls at frame 255, so each 2000-frame request covers a whole run of two passes.
  ASSERT_EQ(f.recorder.passes.size(), 4u);
  EXPECT_EQ(f.recorder.passes[2].tick, 0u);
  EXPECT_EQ(f.recorder.passes[3].tick, 2u);
}

TEST(Sequencer, AnOverfullPassIsSplitNotOverrun) {
  SongData s = song();
  // 16 channels × 150 notes at one tick: 4800 bytes of notes, more than one event buffer.
  for (int c = 0; c < 16; ++c)
    for (int i = 0; i < 150; ++i) s.channels[c].notes.push_back({3, uint8_t(i % 128), 1});
  Fixture f(s);
  f.render(1000);
  size_t notes = 0;
  for (const Pass& p : f.recorder.passes) {
    ASSERT_LE(p.bytes.size(), size_t(eventBufferSize));
    EXPECT_EQ(p.bytes.back(), 0xFD);
    for (uint8_t b : p.bytes)
      if ((b & 0xF0) == 0x90) ++notes;  // status bytes: one per channel per pass
  }
  EXPECT_GE(f.recorder.passes.size(), 3u);
  int32_t usage[17];
  f.player->synth().getVoiceUsage(usage);
  EXPECT_EQ(usage[16], 32);  // every note reached the engine
  // A channel cut by a pass boundary needs its status byte again in the next pass, so the total
  // may exceed 16.
  EXPECT_GE(notes, 16u);
}

}  // namespace
}  // namespace kalidor
