// The sound device as the streaming output sees it: a default device opened in the stream format,
// a looping ring of 65 536 bytes that is locked and unlocked in one or two parts, played from
// offset 0, and read through its play cursor. Implemented on SDL2 audio and by a fake for tests.
#pragma once
#include <cstdint>

namespace kalidor {

constexpr uint32_t deviceRingBytes = 65536;

// 44 100 Hz, 2 channels, signed 16-bit little-endian, 4 bytes per frame.
struct StreamFormat {
  uint16_t formatTag = 1;  // PCM
  uint16_t channels = 2;
  uint32_t samplesPerSecond = 44100;
  uint32_t averageBytesPerSecond = 176400;
  uint16_t blockAlign = 4;
  uint16_t bitsPerSample = 16;
  uint16_t extraSize = 0;
};

enum class DeviceResult {
  ok,
  lost,    // the ring lost its memory; restore it and try again
  failed,  // any other failure
};

// A locked stretch of the ring: two parts when it wraps past the end; an empty part has a null
// address and 0 bytes.
struct RingRegion {
  uint8_t* first = nullptr;
  uint32_t firstBytes = 0;
  uint8_t* second = nullptr;
  uint32_t secondBytes = 0;
};

// One device, opened and released again for every song. Called by the application thread and
// the output thread, one call at a time except that playCursor (application thread) may come while
// the output thread restores a lost ring.
class SoundDevice {
 public:
  virtual ~SoundDevice() = default;

  // Opens the default device in exactly this format; false when no device can be opened.
  virtual bool open(const StreamFormat& format) = 0;
  // Creates the ring of deviceRingBytes, silent and not playing.
  virtual bool createRing() = 0;
  // Locks bytes from offset on (wrapping at the end of the ring); entire: all of the ring.
  virtual DeviceResult lock(uint32_t offset, uint32_t bytes, bool entire, RingRegion& region) = 0;
  virtual DeviceResult unlock(const RingRegion& region) = 0;
  // Starts the ring playing, looping, from offset 0.
  virtual DeviceResult play() = 0;
  // The byte offset in the ring that is being played now.
  virtual DeviceResult playCursor(uint32_t& cursor) = 0;
  // Gives a lost ring its memory back.
  virtual DeviceResult restore() = 0;
  // Stops and releases the ring, then the device.
  virtual void releaseRing() = 0;
  virtual void close() = 0;
};

}  // namespace kalidor
