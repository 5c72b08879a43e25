// The streaming output against a fake device whose play cursor the test moves by hand: the start
// and its failures, every rule of the fill, the byte counter, the play position, and the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_out.h"
#include "audio/fake_sound_device.h"

namespace kalidor {
namespace {

// A render callback whose frame k is (k mod 1000 + 1, -(k mod 1000 + 1)) in 16-bit units, so that
// every rendered frame differs from silence and tells where in the stream it belongs.
struct Recorder {
  std::mutex m;
  std::vector<uint32_t> requests;
  uint32_t frames = 0;

  static int16_t value(uint32_t frame) { return int16_t(frame % 1000 + 1); }
  static int32_t render(void* user, StereoFrame* out, uint32_t count) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->m);
    r->requests.push_back(count);
    for (uint32_t i = 0; i < count; ++i) {
      float v = float(value(r->frames + i)) / 32768.0f;
      out[i].left = v;
      out[i].right = -v;
    }
    r->frames += count;
    return 0;
  }
  std::vector<uint32_t> calls() {
    std::lock_guard<std::mutex> g(m);
    return requests;
  }
  uint32_t total() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
};

// Checks that the ring holds frames first.. of the callback's stream from byte offset on.
void expectStream(FakeSoundDevice& dev, uint32_t offset, uint32_t bytes, uint32_t first) {
  std::vector<uint8_t> ring = dev.ringBytes();
  for (uint32_t j = 0; j < bytes / 4; ++j) {
    uint32_t at = (offset + 4 * j) % deviceRingBytes;
    int16_t l = int16_t(ring[at] | ring[at + 1] << 8);
    int16_t r = int16_t(ring[at + 2] | ring[at + 3] << 8);
    ASSERT_EQ(l, Recorder::value(first + j)) << "frame " << j << " at byte " << at;
    ASSERT_EQ(r, -Recorder::value(first + j)) << "frame " << j << " at byte " << at;
  }
}

void expectSilence(FakeSoundDevice& dev, uint32_t offset, uint32_t bytes) {
  std::vector<uint8_t> ring = dev.ringBytes();
  for (uint32_t j = 0; j < bytes; ++j) ASSERT_EQ(ring[(offset + j) % deviceRingBytes], 0) << "byte " << offset + j;
}

struct ManualOutput : ::testing::Test {
  FakeSoundDevice dev;
  AudioOut out{&dev, false};
  Recorder rec;
  void SetUp() override { ASSERT_TRUE(out.start(&Recorder::render, &rec, nullptr)); }
  // Moves the cursor and makes one fill.
  void fillAt(uint32_t cursor) {
    dev.setPlayCursor(cursor);
    out.fill();
  }
  int regionLocks() {
    int n = 0;
    for (auto& l : dev.locks()) n += l.entire ? 0 : 1;
    return n;
  }
};

TEST_F(ManualOutput, StartClearsTheRingAndPlaysItFromZero) {
  EXPECT_EQ(dev.calls(), (std::vector<std::string>{"open", "createRing", "lock", "unlock", "play"}));
  ASSERT_EQ(dev.locks().size(), 1u);
  EXPECT_TRUE(dev.locks()[0].entire);
  expectSilence(dev, 0, deviceRingBytes);
  EXPECT_TRUE(dev.isPlaying());
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_EQ(out.playPosition(), -65536);
}

TEST_F(ManualOutput, RightAfterStartThePositionIsMinusARingPlusTheCursor) {
  dev.setPlayCursor(1000);
  EXPECT_EQ(out.playPosition(), -65536 + 1000);
  dev.setPlayCursor(16383);
  EXPECT_EQ(out.playPosition(), -65536 + 16383);
}

TEST_F(ManualOutput, AFillRendersThePlayedBytesRoundedDownTo32) {
  fillAt(1000);  // 992 bytes played in whole 32-byte steps
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{248}));
  ASSERT_EQ(regionLocks(), 1);
  EXPECT_EQ(dev.locks().back().offset, 0u);
  EXPECT_EQ(dev.locks().back().bytes, 992u);
  expectStream(dev, 0, 992, 0);
  expectSilence(dev, 992, deviceRingBytes - 992);
  EXPECT_EQ(out.playPosition(), -65536 + 992 + 8);  // the cursor is 8 bytes past the fill

  fillAt(1031);  // 39 bytes on: 32 of them are filled
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{248, 8}));
  EXPECT_EQ(dev.locks().back().offset, 992u);
  EXPECT_EQ(dev.locks().back().bytes, 32u);
  expectStream(dev, 0, 1024, 0);
  expectSilence(dev, 1024, 100);
}

TEST_F(ManualOutput, LessThan32BytesOfMovementFillsNothing) {
  fillAt(320);
  auto calls = dev.calls().size();
  fillAt(351);  // rounds down to 320 again
  EXPECT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(dev.calls().size(), calls);  // no lock and no unlock
  EXPECT_EQ(regionLocks(), 1);
  fillAt(320);
  EXPECT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(out.playPosition(), -65536 + 320);
}

TEST_F(ManualOutput, AWrapLocksTwoPartsAndConvertsAcrossThemWithoutAGap) {
  fillAt(30016);
  fillAt(60000);
  fillAt(4000);  // wrapped: 65 536 - 60 000 + 4 000 bytes
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{7504, 7496, 2384}));
  ASSERT_EQ(dev.unlocks().size(), 4u);
  RingRegion last = dev.unlocks().back();
  EXPECT_EQ(last.firstBytes, 5536u);
  EXPECT_EQ(last.secondBytes, 4000u);
  EXPECT_NE(last.second, nullptr);
  // The stream runs on from ring byte 60 000 to the end and on from byte 0.
  expectStream(dev, 60000, 9536, 15000);
  // Beyond the new fill position the first lap is untouched.
  expectStream(dev, 4000, 400, 1000);
  EXPECT_EQ(out.playPosition(), -65536 + 60000 + 9536);
}

TEST_F(ManualOutput, AFillAWholeLapLateLooksLikeNoMovement) {
  fillAt(8192);
  fillAt(8192 + 10);  // a lap and 10 bytes later: rounds to the fill position
  EXPECT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(out.playPosition(), -65536 + 8192 + 10);  // the lap is not counted
}

TEST_F(ManualOutput, TheByteCounterAddsEveryFill) {
  uint32_t cursor = 0;
  int32_t played = 0;
  for (int i = 0; i < 40; ++i) {
    uint32_t step = 3712 + 96 * uint32_t(i % 7);  // multiples of 32
    cursor = (cursor + step) % deviceRingBytes;
    played += int32_t(step);
    fillAt(cursor);
    ASSERT_EQ(out.playPosition(), -65536 + played) << "fill " << i;
  }
  EXPECT_EQ(rec.total() * 4, uint32_t(played));
  // Every rendered frame was written at its own place in the ring: the last lap holds the end
  // of the stream.
  uint32_t frames = rec.total();
  expectStream(dev, (cursor + deviceRingBytes - 65536 + 32) % deviceRingBytes, 65536 - 32, frames - 16384 + 8);
  // Once the total has run a whole ring past the start, the first rendered byte is being heard.
  EXPECT_GT(out.playPosition(), 0);
}

TEST_F(ManualOutput, FarPastTheLastFillThePreviousPositionComesBack) {
  fillAt(4096);
  dev.setPlayCursor(4096 + 16383);
  EXPECT_EQ(out.playPosition(), -65536 + 4096 + 16383);
  dev.setPlayCursor(4096 + 16384);
  EXPECT_EQ(out.playPosition(), -65536 + 4096 + 16383);
  dev.setPlayCursor(4096 + 40000);
  EXPECT_EQ(out.playPosition(), -65536 + 4096 + 16383);
  dev.setPlayCursor(4096 + 100);
  EXPECT_EQ(out.playPosition(), -65536 + 4096 + 100);
  // Right after the start the same rule holds against fill position 0.
  FakeSoundDevice other;
  AudioOut fresh(&other, false);
  ASSERT_TRUE(fresh.start(&Recorder::render, &rec, nullptr));
  other.setPlayCursor(20000);
  EXPECT_EQ(fresh.playPosition(), -65536);
}

TEST_F(ManualOutput, VolumeScalesFromTheNextFill) {
  out.setVolume(0.5f);
  fillAt(64);  // frames 0..15: values 1..16, halved with ties to even
  for (uint32_t j = 0; j < 16; ++j) {
    float half = float(Recorder::value(j)) * 0.5f;
    EXPECT_EQ(dev.sample(4 * j), int16_t(std::nearbyint(half))) << j;
  }
  out.setVolume(1.0f);
  fillAt(128);
  expectStream(dev, 64, 64, 16);
}

TEST_F(ManualOutput, ALostCursorIsRestoredAndTheFillGoesOn) {
  dev.loseCursorReads(1);
  fillAt(2048);
  EXPECT_EQ(dev.restores(), 1);
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{512}));
  expectStream(dev, 0, 2048, 0);
}

TEST_F(ManualOutput, ALostLockCountsItsStretchAsPlayedAndLeavesItUnfilled) {
  fillAt(1024);
  dev.loseLocks(1);
  fillAt(3072);
  EXPECT_EQ(dev.restores(), 1);
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{256}));  // the retry finds no movement
  expectSilence(dev, 1024, 2048);
  EXPECT_EQ(out.playPosition(), -65536 + 3072);
  fillAt(4096);
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{256, 256}));
  expectStream(dev, 3072, 1024, 256);
}

TEST_F(ManualOutput, ARingThatStaysLostIsRetriedABoundedNumberOfTimes) {
  dev.loseCursorReads(-1);
  fillAt(4096);
  EXPECT_EQ(dev.restores(), lostRingAttempts);
  EXPECT_TRUE(rec.calls().empty());
  // The position keeps the cursor last read and does not wait on the ring.
  EXPECT_EQ(out.playPosition(), -65536);
  out.fill();
  EXPECT_EQ(dev.restores(), 2 * lostRingAttempts);
  dev.loseCursorReads(0);
  out.fill();
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{1024}));
  EXPECT_EQ(out.playPosition(), -65536 + 4096);
}

TEST_F(ManualOutput, AFailedLockRendersAndDropsTheFrames) {
  dev.failLocks(1);
  fillAt(1024);
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{256}));
  RingRegion last = dev.unlocks().back();
  EXPECT_EQ(last.first, nullptr);
  EXPECT_EQ(last.second, nullptr);
  expectSilence(dev, 0, 1024);
  EXPECT_EQ(out.playPosition(), -65536 + 1024);
  fillAt(2048);
  expectStream(dev, 1024, 1024, 256);
}

TEST_F(ManualOutput, ShutdownReleasesTheRingThenTheDevice) {
  out.shutdown();
  auto calls = dev.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "releaseRing");
  EXPECT_EQ(calls.back(), "close");
  EXPECT_FALSE(dev.isOpen());
  out.shutdown();
  EXPECT_EQ(dev.calls().size(), calls.size());
  // Nothing more is filled.
  fillAt(4096);
  EXPECT_TRUE(rec.calls().empty());
}

TEST_F(ManualOutput, ANewStartBeginsTheCountAgain) {
  fillAt(8192);
  dev.setPlayCursor(8200);
  EXPECT_EQ(out.playPosition(), -65536 + 8200);
  ASSERT_TRUE(out.start(&Recorder::render, &rec, nullptr));
  EXPECT_EQ(out.playPosition(), -65536);
  expectSilence(dev, 0, deviceRingBytes);
  fillAt(64);
  EXPECT_EQ(dev.locks().back().offset, 0u);
}

TEST(AudioOutStart, EachFailureReleasesWhatWasMadeAndLeavesADefinedPosition) {
  struct Failure {
    const char* step;
    std::vector<std::string> calls;
  };
  const Failure failures[] = {
      {"open", {"open"}},
      {"createRing", {"open", "createRing", "close"}},
      {"lockEntire", {"open", "createRing", "lock", "releaseRing", "close"}},
      {"unlockEntire", {"open", "createRing", "lock", "unlock", "releaseRing", "close"}},
      {"play", {"open", "createRing", "lock", "unlock", "play", "releaseRing", "close"}},
  };
  for (const Failure& f : failures) {
    FakeSoundDevice dev;
    AudioOut out(&dev);
    Recorder rec;
    dev.failStep(f.step);
    EXPECT_FALSE(out.start(&Recorder::render, &rec, nullptr)) << f.step;
    EXPECT_EQ(dev.calls(), f.calls) << f.step;
    EXPECT_EQ(out.playPosition(), -65536) << f.step;
    dev.setPlayCursor(4096);
    out.fill();
    out.wake();
    out.setVolume(1.0f);
    EXPECT_EQ(out.playPosition(), -65536) << f.step;
    out.shutdown();
    EXPECT_EQ(dev.calls(), f.calls) << f.step;
    EXPECT_TRUE(rec.calls().empty()) << f.step;
  }
}

TEST(AudioOutStart, ShutdownWithoutAStartIsHarmless) {
  FakeSoundDevice dev;
  AudioOut out(&dev);
  out.shutdown();
  out.shutdown();
  EXPECT_TRUE(dev.calls().empty());
  EXPECT_EQ(out.playPosition(), -65536);
}

TEST(AudioOutThread, FillsBehindTheCursorAsItMoves) {
  FakeSoundDevice dev;
  AudioOut out(&dev);
  Recorder rec;
  ASSERT_TRUE(out.start(&Recorder::render, &rec, nullptr));
  uint32_t cursor = 0;
  for (int i = 0; i < 30; ++i) {
    cursor = (cursor + 3716) % deviceRingBytes;
    dev.setPlayCursor(cursor);
    out.wake();
    ASSERT_TRUE(dev.waitForOutputReads());
  }
  uint32_t filled = 30 * 3716 / 32 * 32;
  EXPECT_EQ(rec.total() * 4, filled);
  EXPECT_EQ(out.playPosition(), -65536 + int32_t(30 * 3716));
  expectStream(dev, (cursor / 32 * 32 + deviceRingBytes - 16384) % deviceRingBytes, 16384, filled / 4 - 4096);
  out.shutdown();
  EXPECT_EQ(dev.calls().back(), "close");
  uint32_t after = rec.total();
  dev.advance(8192);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * outputWakeMs));
  EXPECT_EQ(rec.total(), after);
}

TEST(AudioOutThread, WakesAtLeastEvery21Ms) {
  FakeSoundDevice dev;
  AudioOut out(&dev);
  Recorder rec;
  ASSERT_TRUE(out.start(&Recorder::render, &rec, nullptr));
  // Without any wake the thread still reads the cursor again and again.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(dev.waitForOutputReads(10));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(ms, 8 * outputWakeMs * 0.9);
  dev.setPlayCursor(640);
  ASSERT_TRUE(dev.waitForOutputReads());
  EXPECT_EQ(rec.calls(), (std::vector<uint32_t>{160}));
}

}  // namespace
}  // namespace kalidor
