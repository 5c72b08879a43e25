// The streaming output: a 65 536-byte ring of 16-bit stereo samples on the sound device, kept full
// behind the play cursor by a thread of its own that asks a render callback for float frames.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

class SoundDevice;

// Must fill exactly count frames; the result is ignored.
using RenderCallback = int32_t (*)(void* user, StereoFrame* frames, uint32_t count);

constexpr int32_t ringBytes = 65536;
constexpr int32_t ringFrames = ringBytes / 4;
// The output thread fills at least this often (ms).
constexpr int outputWakeMs = 21;
// A fill makes at most this many attempts on a ring that reports itself lost, leaving the lock
// between them; the next wake-up tries again.
constexpr int lostRingAttempts = 4;

struct AudioOutImpl;

struct AudioOut {
  // device: the sound device to play through (not owned); null: SDL2 audio, or SDL's dummy
  // driver where no sound device can be opened. outputThread false: start runs no thread and
  // the ring is filled only by fill() (tests that move a fake device's play cursor by hand).
  explicit AudioOut(SoundDevice* device = nullptr, bool outputThread = true);
  ~AudioOut();
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  // Opens the device, clears the ring, starts it playing and starts the output thread. False
  // when any step fails; everything made so far is released again.
  bool start(RenderCallback callback, void* user, void* window);
  // Ends the thread (waiting as long as it takes) and releases the device. Safe after a failed
  // start and when nothing was started.
  void shutdown();
  // Bytes of rendered audio the device has played so far (4 per frame); below 0 until the first
  // rendered byte is heard. Without a playing ring (nothing started, a failed start, after
  // shutdown) the last position returned, -65 536 after a start.
  int32_t playPosition();
  // scale = volume × 32 768, used from the next fill on.
  void setVolume(float volume);
  // The thread fills at once instead of waiting out its 21 ms.
  void wake();

  // One fill, as the thread makes it at every wake-up: the bytes played since the last fill are
  // rendered, converted and written behind the play cursor.
  void fill();
  // Returns once no fill is in progress: a fill that begins afterwards sees what the caller
  // wrote before.
  void waitForFill();

  AudioOutImpl* impl;
};

}  // namespace kalidor
