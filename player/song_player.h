// The song player: reads a song image, turns its event columns into frame-exact event passes for
// the engine, serves the output thread's render requests, and opens, plays, stops and times songs.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "player/song_image.h"
#include "synth/engine_math.h"
#include "synth/seed.h"

namespace kalidor {

struct Synth;
struct AudioOut;
class SoundDevice;

constexpr int eventBufferSize = 4096;
constexpr uint32_t noEvent = 0xFFFFFFFFu;

struct ColumnCursor {
  uint32_t position;  // byte of the current event in plane 0
  uint32_t index;     // current event
  uint32_t tick;      // tick at which it is due
  uint8_t value[2];   // accumulated value bytes
};

struct ChannelCursors {
  ColumnCursor notes, programs, bends;
  ColumnCursor controllers[controllerTracks];
};

// Called with each pass handed to the engine (for the tools): frame since play, tick, bytes.
using PassObserver = void (*)(void* user, uint32_t frame, uint32_t tick, const uint8_t* bytes, size_t length);

struct SongPlayer {
  // device: where open plays the song (not owned); null: the sound device through SDL2 audio.
  explicit SongPlayer(SeedSource seeds = SeedSource::fixed(), SoundDevice* device = nullptr);
  ~SongPlayer();
  SongPlayer(const SongPlayer&) = delete;
  SongPlayer& operator=(const SongPlayer&) = delete;

  // Player control (application thread).
  // Reads and prepares the image and starts the audio output; a rejected image is refused (the
  // player stays silenced, nothing is started) and false is returned.
  bool open(const uint8_t* image, size_t size, void* window, ReadError* err = nullptr);
  void play();
  void stop();
  void close();
  int32_t elapsedMs();

  // Reads and prepares the image without an audio output (offline rendering): the first half of
  // open. The player is left silenced with no frames rendered.
  bool load(const uint8_t* image, size_t size, ReadError* err = nullptr);
  void reset();

  // Sequencing core (output thread).
  void rewind();
  int32_t render(StereoFrame* frames, uint32_t count);
  static int32_t renderCallback(void* user, StereoFrame* frames, uint32_t count);

  const SongIndex& index() const { return songIndex; }
  AudioOut& output() { return *audio; }
  Synth& synth() { return *engine; }
  bool loaded() const { return image != nullptr; }

  SongIndex songIndex{};
  const uint8_t* image = nullptr;
  size_t imageSize = 0;

  std::atomic<int32_t> playing{0};
  std::atomic<int32_t> stopped{1};
  uint32_t currentTick = 0;
  uint32_t nextEventTick = noEvent;
  uint32_t tempoIndex = 0;
  uint32_t nextTempoTick = 0;
  uint32_t tempoFactor = 220500000;  // microseconds per quarter × 441
  uint8_t timeSignature[3] = {4, 4, 8};
  ChannelCursors cursors[songChannels]{};
  uint8_t eventBuffer[eventBufferSize]{};
  std::atomic<uint32_t> framesRendered{0};
  uint32_t framesToNextEvent = 0;
  uint32_t carriedRemainder = 0;
  std::atomic<int32_t> startByteOffset{0};

  PassObserver passObserver = nullptr;
  void* passObserverUser = nullptr;

 private:
  void tick();
  std::unique_ptr<Synth> engine;
  AudioOut* audio = nullptr;
};

}  // namespace kalidor
