/*
 * Simulates a looping sound ring in ordinary memory, so that a test can drive and inspect the
 * streaming output without hardware. The output opens the device, creates the ring, locks, unlocks
 * and plays; what it writes through a locked region lands directly in the ring, where the test
 * reads it back. From the other side the test moves the cursor and arms failures for later calls.
 * One mutex guards the calls of both sides, and a condition variable wakes a test that waits for
 * cursor reads.
 */
#include "audio/fake_sound_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kalidor {

// Construct it on the test's own thread, since playCursor counts reads from other threads only.
// The ring is never resized, so region pointers stay valid as long as the object.
FakeSoundDevice::FakeSoundDevice() : testThread(std::this_thread::get_id()), ring(deviceRingBytes, 0xAA) {}

bool FakeSoundDevice::open(const StreamFormat& format) {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("open");
  if (failing == "open" || opened) return false;
  if (format.samplesPerSecond != 44100 || format.channels != 2 || format.bitsPerSample != 16) return false;
  opened = true;
  return true;
}

bool FakeSoundDevice::createRing() {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("createRing");
  if (failing == "createRing" || !opened) return false;
  // A new ring's memory holds whatever it held: 0xAA, so that the clearing at the start shows.
  std::fill(ring.begin(), ring.end(), 0xAA);
  ringCreated = true;
  playing = false;
  cursor = 0;
  return true;
}

DeviceResult FakeSoundDevice::lock(uint32_t offset, uint32_t bytes, bool entire, RingRegion& region) {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("lock");
  // Logged before entire replaces offset and bytes, so the log shows the arguments as passed.
  lockLog.push_back({offset, bytes, entire});
  region = RingRegion{};
  if (!ringCreated) return DeviceResult::failed;
  if (entire) {
    if (failing == "lockEntire") return DeviceResult::failed;
    offset = 0;
    bytes = deviceRingBytes;
  } else {
    // Whole-ring locks leave both counts alone. A negative lostLocks is never decremented, so the
    // loss lasts until loseLocks sets another count; with both armed, losses are used up before
    // failures.
    if (lostLocks != 0) {
      if (lostLocks > 0) --lostLocks;
      return DeviceResult::lost;
    }
    if (failedLocks > 0) {
      --failedLocks;
      return DeviceResult::failed;
    }
  }
  if (offset >= deviceRingBytes || bytes > deviceRingBytes) return DeviceResult::failed;
  // Offset 65000 with 1000 bytes gives 536 bytes up to the end, then 464 from the ring's start.
  uint32_t first = std::min(bytes, deviceRingBytes - offset);
  region.first = ring.data() + offset;
  region.firstBytes = first;
  if (bytes > first) {
    region.second = ring.data();
    region.secondBytes = bytes - first;
  }
  return DeviceResult::ok;
}

DeviceResult FakeSoundDevice::unlock(const RingRegion& region) {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("unlock");
  unlockLog.push_back(region);
  // No entire flag arrives here, so a first part as long as the ring marks the whole-ring unlock.
  if (failing == "unlockEntire" && region.firstBytes == deviceRingBytes) return DeviceResult::failed;
  return DeviceResult::ok;
}

DeviceResult FakeSoundDevice::play() {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("play");
  if (failing == "play" || !ringCreated) return DeviceResult::failed;
  playing = true;
  cursor = 0;
  return DeviceResult::ok;
}

DeviceResult FakeSoundDevice::playCursor(uint32_t& c) {
  std::lock_guard<std::mutex> g(m);
  bool output = std::this_thread::get_id() != testThread;
  // Counted before the loss check, so a lost read also wakes waitForOutputReads.
  if (output) {
    ++outputReadCount;
    readCond.notify_all();
  }
  if (lostReads != 0) {
    if (lostReads > 0) --lostReads;
    return DeviceResult::lost;
  }
  c = cursor;
  return DeviceResult::ok;
}

DeviceResult FakeSoundDevice::restore() {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("restore");
  ++restoreCount;
  return DeviceResult::ok;
}

void FakeSoundDevice::releaseRing() {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("releaseRing");
  ringCreated = false;
  playing = false;
}

void FakeSoundDevice::close() {
  std::lock_guard<std::mutex> g(m);
  callLog.push_back("close");
  opened = false;
}

void FakeSoundDevice::setPlayCursor(uint32_t c) {
  std::lock_guard<std::mutex> g(m);
  cursor = c % deviceRingBytes;
}

uint32_t FakeSoundDevice::playCursorNow() {
  std::lock_guard<std::mutex> g(m);
  return cursor;
}

void FakeSoundDevice::advance(uint32_t bytes) {
  std::lock_guard<std::mutex> g(m);
  // Cursor 65000 plus 1000 wraps to 464. Overflow of the 32-bit sum does no harm, because 65536
  // divides 2^32.
  cursor = (cursor + bytes) % deviceRingBytes;
}

bool FakeSoundDevice::waitForOutputReads(int reads, int timeoutMs) {
  std::unique_lock<std::mutex> g(m);
  // Counts from now: after 7 reads, waiting for 2 more sets the target to 9. The wait releases m,
  // which playCursor needs to count.
  int target = outputReadCount + reads;
  return readCond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return outputReadCount >= target; });
}

std::vector<uint8_t> FakeSoundDevice::ringBytes() {
  std::lock_guard<std::mutex> g(m);
  return ring;
}

int16_t FakeSoundDevice::sample(uint32_t byteOffset) {
  std::lock_guard<std::mutex> g(m);
  int16_t s;
  std::memcpy(&s, ring.data() + byteOffset, 2);
  return s;
}

void FakeSoundDevice::failStep(const std::string& step) {
  std::lock_guard<std::mutex> g(m);
  // Holds one step at a time and stays armed until the next failStep replaces it.
  failing = step;
}

void FakeSoundDevice::loseCursorReads(int count) {
  std::lock_guard<std::mutex> g(m);
  lostReads = count;
}

void FakeSoundDevice::loseLocks(int count) {
  std::lock_guard<std::mutex> g(m);
  lostLocks = count;
}

void FakeSoundDevice::failLocks(int count) {
  std::lock_guard<std::mutex> g(m);
  failedLocks = count;
}

std::vector<std::string> FakeSoundDevice::calls() {
  std::lock_guard<std::mutex> g(m);
  return callLog;
}

std::vector<FakeSoundDevice::LockCall> FakeSoundDevice::locks() {
  std::lock_guard<std::mutex> g(m);
  return lockLog;
}

std::vector<RingRegion> FakeSoundDevice::unlocks() {
  std::lock_guard<std::mutex> g(m);
  return unlockLog;
}

int FakeSoundDevice::restores() {
  std::lock_guard<std::mutex> g(m);
  return restoreCount;
}

bool FakeSoundDevice::isOpen() {
  std::lock_guard<std::mutex> g(m);
  return opened;
}

bool FakeSoundDevice::isPlaying() {
  std::lock_guard<std::mutex> g(m);
  return playing;
}

int FakeSoundDevice::outputReads() {
  std::lock_guard<std::mutex> g(m);
  return outputReadCount;
}

}  // namespace kalidor
