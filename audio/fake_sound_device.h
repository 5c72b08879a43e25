// A sound device in memory for tests: its play cursor moves only when the test moves it, every
// call is recorded, and each operation can be made to fail or to report a lost ring.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_device.h"

namespace kalidor {

class FakeSoundDevice final : public SoundDevice {
 public:
  struct LockCall {
    uint32_t offset, bytes;
    bool entire;
  };

  FakeSoundDevice();

  bool open(const StreamFormat& format) override;
  bool createRing() override;
  DeviceResult lock(uint32_t offset, uint32_t bytes, bool entire, RingRegion& region) override;
  DeviceResult unlock(const RingRegion& region) override;
  DeviceResult play() override;
  DeviceResult playCursor(uint32_t& cursor) override;
  DeviceResult restore() override;
  void releaseRing() override;
  void close() override;

  // The test's side. The cursor is a byte offset in the ring (taken modulo its size).
  void setPlayCursor(uint32_t cursor);
  uint32_t playCursorNow();
  // Moves the cursor on by bytes (wrapping).
  void advance(uint32_t bytes);
  // Waits until a thread other than the test's own has read the play cursor twice after now, so
  // that a fill that read it has ended; false after the timeout.
  bool waitForOutputReads(int reads = 2, int timeoutMs = 5000);

  // Ring contents (copies).
  std::vector<uint8_t> ringBytes();
  int16_t sample(uint32_t byteOffset);

  // Failures to inject: the named step fails (open, createRing, lockEntire, unlockEntire, play).
  void failStep(const std::string& step);
  // The next count cursor reads (or locks) report a lost ring; -1: for ever.
  void loseCursorReads(int count);
  void loseLocks(int count);
  // The next count region locks fail in another way.
  void failLocks(int count);

  // What happened, in order: "open", "createRing", "lock", "unlock", "play", "restore",
  // "releaseRing", "close".
  std::vector<std::string> calls();
  std::vector<LockCall> locks();
  std::vector<RingRegion> unlocks();
  int restores();
  bool isOpen();
  bool isPlaying();
  int outputReads();

 private:
  std::mutex m;
  std::condition_variable readCond;
  std::thread::id testThread;
  std::vector<uint8_t> ring;
  uint32_t cursor = 0;
  bool opened = false, ringCreated = false, playing = false;
  std::string failing;
  int lostReads = 0, lostLocks = 0, failedLocks = 0;
  int restoreCount = 0;
  int outputReadCount = 0;
  std::vector<std::string> callLog;
  std::vector<LockCall> lockLog;
  std::vector<RingRegion> unlockLog;
};

}  // namespace kalidor
