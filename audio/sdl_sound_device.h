// The sound device on SDL2 audio: the ring lives here, and SDL's audio callback plays it from the
// play cursor and moves the cursor on by what it took. Where no device can be opened, SDL's dummy
// driver stands in, which plays nothing at the real-time pace.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio/sound_device.h"

namespace kalidor {

// Frames of SDL's own buffer, 31 engine blocks, about 90 ms; the play cursor moves in steps of
// this many frames. The output thread then renders a whole buffer about 11 times a second instead
// of a smaller one 22 or 43 times: every thread wakes less often, and each render pays once for
// the engine's state having left the caches while the thread slept (measured on song 1 with a
// sleep between renders: 3968 frames cost 13 % less than 2048). A step must stay below the
// 16 384 bytes within which AudioOut::playPosition trusts the cursor: 3968 frames are 15 872
// bytes, while a step of a whole 16 384 would make it answer its previous position for up to
// 21 ms after each step.
constexpr int sdlBufferFrames = 3968;

class SdlSoundDevice final : public SoundDevice {
 public:
  SdlSoundDevice() = default;
  ~SdlSoundDevice() override;

  bool open(const StreamFormat& format) override;
  bool createRing() override;
  DeviceResult lock(uint32_t offset, uint32_t bytes, bool entire, RingRegion& region) override;
  DeviceResult unlock(const RingRegion& region) override;
  DeviceResult play() override;
  DeviceResult playCursor(uint32_t& cursor) override;
  DeviceResult restore() override;
  void releaseRing() override;
  void close() override;

  // The device side of the ring, as SDL's callback runs it: copies bytes from the play cursor on
  // into out and moves the cursor on; silence while the ring is not playing. Never allocates; it
  // waits at most for the copy of one unlocked region into the ring.
  void consume(uint8_t* out, uint32_t bytes);

  // The name of the SDL driver in use ("dummy" for the null device), or empty when closed.
  const char* driverName() const;

 private:
  uint32_t deviceId = 0;
  bool subsystemHeld = false;  // SDL_InitSubSystem(SDL_INIT_AUDIO) is ours to quit
  bool driverHeld = false;     // SDL_AudioInit("dummy") outside the subsystem count is ours to quit
  std::atomic<bool> playing{false};
  std::atomic<uint32_t> cursor{0};
  std::atomic<uint32_t> published{0};  // counts unlocks: orders the ring's writes before its reads
  // A lost device (unplugged, server gone): the cursor then follows the wall clock, so that the
  // play position and the move to the next song go on in silence. SDL may go on calling the
  // callback of a lost device at the real-time pace; from the loss on, the callback leaves the
  // cursor to the clock, or it would move twice as fast.
  std::atomic<bool> lost{false};
  uint64_t lostClockNs = 0;
  uint64_t lostBytesCarried = 0;
  void followClockWhenLost();
  // Regions are handed out in the staging copy and copied into the ring at unlock, under SDL's
  // device lock: a fill that comes a whole lap late then never writes the bytes the callback is
  // copying out at that moment.
  alignas(64) uint8_t ring[deviceRingBytes] = {};
  alignas(64) uint8_t staging[deviceRingBytes] = {};
};

}  // namespace kalidor
