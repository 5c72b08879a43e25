// Opening, playing, stopping, ending and closing a song with the output thread running against a
// fake sound device whose play cursor the test moves, and the elapsed time it yields.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_out.h"
#include "audio/fake_sound_device.h"
#include "player/song_player.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// One observer call: the frame and tick it was given and a copy of its event bytes. The defaulted
// comparison covers all three, so whole recordings of two plays can be compared with one
// EXPECT_EQ.
struct Pass {
  uint32_t frame, tick;
  std::vector<uint8_t> bytes;
  bool operator==(const Pass&) const = default;
};

// A note-on with velocity 0 is the note's end, so the events lie at ticks 0, 300, 400 and 700. The
// gaps let a test halt between two events and know which pass came last.
std::vector<uint8_t> twoNotes() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  auto& ch = s.channels[0];
  ch.programs.push_back({0, 0});
  ch.notes.push_back({0, 69, 100});
  ch.notes.push_back({300, 69, 0});
  ch.notes.push_back({400, 76, 90});
  ch.notes.push_back({700, 76, 0});
  return test::buildImage(s);
}

// Every event at tick 0: the song ends in its first request.
std::vector<uint8_t> allAtTickZero() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  s.tempos.clear();
  s.channels[2].programs.push_back({0, 0});
  s.channels[2].notes.push_back({0, 60, 100});
  return test::buildImage(s);
}

// The device is declared before the player, so it is destroyed after it: the player holds a
// pointer to it and may still close it while being destroyed. The fixed seed source keeps
// renderings repeatable, which the byte-for-byte comparison of two plays needs.
struct PlayerControl : ::testing::Test {
  FakeSoundDevice dev;
  std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>(SeedSource::fixed(), &dev);
  std::mutex m;
  std::vector<Pass> passes;

  // The lambda captures nothing and gets the fixture back through the user pointer. It copies the
  // bytes into the record, so nothing depends on the caller's buffer after the call, and takes the
  // lock because the output thread renders while the test reads.
  void SetUp() override {
    player->passObserverUser = this;
    player->passObserver = [](void* user, uint32_t frame, uint32_t tick, const uint8_t* bytes, size_t length) {
      auto* self = static_cast<PlayerControl*>(user);
      std::lock_guard<std::mutex> g(self->m);
      self->passes.push_back({frame, tick, std::vector<uint8_t>(bytes, bytes + length)});
    };
  }
  // Returns a copy made under the lock, so a test can inspect it while the output thread goes on
  // recording.
  std::vector<Pass> seen() {
    std::lock_guard<std::mutex> g(m);
    return passes;
  }
  void forget() {
    std::lock_guard<std::mutex> g(m);
    passes.clear();
  }
  // Moves the play cursor on and waits until the output has filled behind it.
  void advance(uint32_t bytes) {
    // The cursor must move before the wake, so that the woken thread finds room to fill. The wait
    // then makes the checks that follow independent of thread timing. A failed ASSERT here returns
    // from this helper only, not from the calling test.
    dev.advance(bytes);
    player->output().wake();
    ASSERT_TRUE(dev.waitForOutputReads());
  }
  bool silent(uint32_t from, uint32_t bytes) {
    // Works on a copy of the ring. The index wraps at the ring's end, so a start offset may be a
    // running byte count larger than the ring.
    std::vector<uint8_t> ring = dev.ringBytes();
    for (uint32_t i = 0; i < bytes; ++i)
      if (ring[(from + i) % deviceRingBytes] != 0) return false;
    return true;
  }
  std::vector<uint8_t> ringStretch(uint32_t from, uint32_t bytes) {
    std::vector<uint8_t> ring = dev.ringBytes(), out(bytes);
    for (uint32_t i = 0; i < bytes; ++i) out[i] = ring[(from + i) % deviceRingBytes];
    return out;
  }
  int32_t playing() { return player->playing.load(); }
  int32_t stopped() { return player->stopped.load(); }
};

TEST_F(PlayerControl, OpenLeavesTheSongSilencedWithTheOutputRunning) {
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);
  EXPECT_TRUE(dev.isOpen());
  EXPECT_TRUE(dev.isPlaying());
  advance(4096);
  // A frame is 4 bytes, so 4096 bytes make 1024 frames. A silenced song still has frames rendered
  // and counted; they are zeros, and no event pass is made for them.
  EXPECT_EQ(player->framesRendered.load(), 1024u);
  EXPECT_TRUE(silent(0, deviceRingBytes));
  EXPECT_TRUE(seen().empty());
}

TEST_F(PlayerControl, PlayStartsAtTickZeroAndTheClockFollowsWhatIsHeard) {
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  advance(4096);
  player->play();
  EXPECT_EQ(playing(), 1);
  EXPECT_EQ(stopped(), 0);
  // The 1024 frames rendered before play are 4096 bytes; the song's clock counts from there.
  EXPECT_EQ(player->startByteOffset.load(), 4096);
  // One ring of time before the first rendered frame is heard.
  EXPECT_EQ(player->elapsedMs(), -371);
  // Eight steps of 8192 bytes are 65536, exactly one ring. The song's first bytes, written from
  // ring offset 4096 on, are therefore still there for the silence check below.
  for (int i = 0; i < 8; ++i) advance(8192);
  std::vector<Pass> p = seen();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].tick, 0u);
  EXPECT_EQ(p[0].frame, 0u);
  // Events of one tick share a pass: the program change comes before the note-on, and 0xFD closes
  // the pass.
  EXPECT_EQ(p[0].bytes, (std::vector<uint8_t>{0xC0, 0x00, 0x90, 69, 100, 0xFD}));
  // The note sounds from the first frame after play on.
  EXPECT_FALSE(silent(4096, 8192));
  // A ring later the song's first frame is being heard.
  EXPECT_EQ(player->elapsedMs(), 0);
  // Sound runs at 176400 bytes a second, so 8820 bytes are 50 ms and the two steps make 100 ms.
  advance(8820);
  advance(8820);
  EXPECT_EQ(player->elapsedMs(), 100);
}

TEST_F(PlayerControl, StopSilencesTheNextRequestsAndTheClockRunsOn) {
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  advance(8192);
  EXPECT_FALSE(silent(0, 8192));
  size_t passesBefore = seen().size();
  player->stop();
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);
  int32_t before = player->elapsedMs();
  int32_t position = player->output().playPosition();
  // Output is written where the cursor has just passed, so the bytes rendered after the stop begin
  // at this offset.
  uint32_t cursor = dev.playCursorNow();
  advance(16000);
  EXPECT_TRUE(silent(cursor, 16000));
  EXPECT_EQ(seen().size(), passesBefore);
  EXPECT_EQ(player->output().playPosition(), position + 16000);
  // The clock is play position less start offset, at 176400 bytes a second. With a start offset of
  // 0, the position goes from -57344 to -41344 and the time from -325 to -234 ms. The 64-bit
  // product avoids overflow.
  EXPECT_EQ(player->elapsedMs(), int32_t((int64_t(position) + 16000 - player->startByteOffset.load()) * 1000 / 176400));
  EXPECT_GT(player->elapsedMs(), before);
}

TEST_F(PlayerControl, TheLastEventEndsTheSongAndTheEngineRingsOn) {
  std::vector<uint8_t> image = allAtTickZero();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  advance(4096);
  EXPECT_EQ(playing(), 0);
  // Neither flag set means ended: stop would have set stopped, and that silences the output, while
  // here the engine goes on sounding.
  EXPECT_EQ(stopped(), 0);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].tick, 0u);
  uint32_t frames = player->framesRendered.load();
  advance(4096);
  EXPECT_EQ(player->framesRendered.load(), frames + 1024);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 0);
}

TEST_F(PlayerControl, PlayAgainRestartsTheSongFromTickZero) {
  std::vector<uint8_t> image = allAtTickZero();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  uint32_t first = uint32_t(player->startByteOffset.load());
  advance(8192);
  std::vector<Pass> once = seen();
  // Copied now, since the ring is reused as the cursor goes round.
  std::vector<uint8_t> heardOnce = ringStretch(first, 8192);
  ASSERT_EQ(playing(), 0);  // ended

  forget();
  player->play();  // from the ended state, with the thread running
  EXPECT_EQ(playing(), 1);
  EXPECT_EQ(stopped(), 0);
  uint32_t second = uint32_t(player->startByteOffset.load());
  EXPECT_EQ(second, first + 8192);
  // Start offset and play position have both moved on by 8192 bytes, so their difference is again
  // one whole ring.
  EXPECT_EQ(player->elapsedMs(), -371);
  advance(8192);
  EXPECT_EQ(seen(), once);
  EXPECT_EQ(ringStretch(second, 8192), heardOnce);  // a freshly initialised engine
  EXPECT_EQ(playing(), 0);

  // And in the middle of a longer song.
  std::vector<uint8_t> longer = twoNotes();
  ASSERT_TRUE(player->open(longer.data(), longer.size(), nullptr));
  player->play();
  for (int i = 0; i < 14; ++i) advance(12000);  // 42 000 frames: past tick 300
  ASSERT_FALSE(seen().empty());
  // The last entry is the one to look at, because opening another song does not clear the record
  // and the earlier pass is still in it. The 42 000 frames must also fall short of tick 400.
  EXPECT_EQ(seen().back().tick, 300u);
  forget();
  player->play();
  advance(4096);
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(seen()[0].tick, 0u);
  // Frames in a pass count from the latest play, not from the opening of the output.
  EXPECT_EQ(seen()[0].frame, 0u);
}

TEST_F(PlayerControl, CloseBeforeAnyOpenIsHarmless) {
  player->close();
  player->close();
  player->stop();
  player->play();  // nothing open: nothing happens
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);
  EXPECT_EQ(player->elapsedMs(), -371);
  // None of these calls may reach the device while no song is open.
  EXPECT_TRUE(dev.calls().empty());
}

TEST_F(PlayerControl, CloseEndsTheOutput) {
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  advance(8192);
  player->close();
  auto calls = dev.calls();
  ASSERT_GE(calls.size(), 2u);
  // The ring is released before the device is closed; the size check above keeps this index in
  // range.
  EXPECT_EQ(calls[calls.size() - 2], "releaseRing");
  EXPECT_EQ(calls.back(), "close");
  uint32_t frames = player->framesRendered.load();
  int32_t elapsed = player->elapsedMs();
  // Moves the device directly, because the fixture's advance would wait for reads from an output
  // that has ended. The sleep of three wake periods gives a thread still running time to show
  // itself in the frame count.
  dev.advance(8192);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * outputWakeMs));
  EXPECT_EQ(player->framesRendered.load(), frames);
  EXPECT_EQ(player->elapsedMs(), elapsed);
}

TEST_F(PlayerControl, OpeningAgainStartsAFreshOutput) {
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  advance(8192);
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);
  EXPECT_EQ(player->framesRendered.load(), 0u);
  // A new output starts one ring, 65536 bytes, before its first rendered byte is heard.
  EXPECT_EQ(player->output().playPosition(), -65536);
  auto calls = dev.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"), 2);
  // The second open closes the first output itself, without a call to close.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
}

TEST_F(PlayerControl, ARejectedImageIsRefusedAndThePlayerStaysSilenced) {
  std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g'};
  ReadError err;
  EXPECT_FALSE(player->open(garbage.data(), garbage.size(), nullptr, &err));
  EXPECT_FALSE(err.message.empty());
  // The image is checked before the device is touched, so a refusal leaves no device calls.
  EXPECT_TRUE(dev.calls().empty());
  player->play();
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);

  // A song that was playing is stopped and its output closed.
  std::vector<uint8_t> image = twoNotes();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  advance(4096);
  // Refusal does not keep the old song: its output is closed, and a later play has nothing to
  // start.
  EXPECT_FALSE(player->open(garbage.data(), garbage.size(), nullptr));
  EXPECT_FALSE(dev.isOpen());
  player->play();
  EXPECT_EQ(playing(), 0);
  EXPECT_EQ(stopped(), 1);
}

TEST_F(PlayerControl, AnOutputThatFailsToStartLeavesTheClockStill) {
  dev.failStep("play");
  std::vector<uint8_t> image = twoNotes();
  EXPECT_TRUE(player->open(image.data(), image.size(), nullptr));  // the output's result is not consulted
  player->play();
  // The flag tells that play was asked for, not that sound is coming out; the unmoved clock and
  // the frame count of 0 show that.
  EXPECT_EQ(playing(), 1);
  EXPECT_EQ(player->elapsedMs(), -371);
  dev.advance(8192);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * outputWakeMs));
  EXPECT_EQ(player->elapsedMs(), -371);
  EXPECT_EQ(player->framesRendered.load(), 0u);
}

}  // namespace
}  // namespace kalidor
