// The streaming output: a 65 536-byte ring of 16-bit stereo samples on the sound device, kept full
// behind the play cursor by a thread of its own that asks a render callback for float frames.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

// Must fill exactly count frames; the result is ignored.
using RenderCallback = int32_t (*)(void* user, StereoFrame* frames, uint32_t count);

constexpr int32_t ringBytes = 65536;
constexpr int32_t ringFrames = ringBytes / 4;

struct AudioOutImpl;

struct AudioOut {
  AudioOut();
  ~AudioOut();
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  bool start(RenderCallback callback, void* user, void* window);
  void shutdown();
  // Bytes of rendered audio the device has played so far (4 per frame); below 0 until the first
  // rendered byte is heard.
  int32_t playPosition();
  void setVolume(float volume);
  void wake();

  AudioOutImpl* impl;
};

}  // namespace kalidor
