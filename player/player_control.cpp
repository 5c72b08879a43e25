// Player control: open, play, stop, close and the elapsed playing time, on the application thread.
#include <cstring>

#include "audio/audio_out.h"
#include "player/song_player.h"
#include "synth/synth.h"

namespace kalidor {

SongPlayer::SongPlayer(SeedSource seeds, SoundDevice* device)
    : engine(std::make_unique<Synth>(seeds)), audio(new AudioOut(device)) {}

SongPlayer::~SongPlayer() {
  close();
  delete audio;
}

bool SongPlayer::load(const uint8_t* data, size_t size, ReadError* err) {
  playing.store(0);
  stopped.store(1);
  // Text slots beyond the song's own texts are left empty rather than pointing into the image of
  // a song opened earlier, which may no longer exist.
  SongIndex fresh{};
  if (!readSongImage(data, size, fresh, err)) {
    image = nullptr;
    imageSize = 0;
    return false;
  }
  songIndex = fresh;
  image = data;
  imageSize = size;
  reset();
  framesToNextEvent = 0;
  framesRendered.store(0);
  return true;
}

void SongPlayer::reset() {
  if (image == nullptr) return;
  rewind();
  PatchMap map{image + songIndex.patchMapPosition, songIndex.patchMapSize};
  engine->init(map, 44100);
  // A global block shorter than 22 bytes is completed with zeros.
  uint8_t globals[22] = {};
  std::memcpy(globals, image + songIndex.globalsPosition, songIndex.globalsSize < 22 ? songIndex.globalsSize : 22);
  engine->setGlobals(globals);
  engine->speech.setTexts(songIndex.texts);
}

bool SongPlayer::open(const uint8_t* data, size_t size, void* window, ReadError* err) {
  // The output thread must be out of the player while the song is reset.
  audio->shutdown();
  if (!load(data, size, err)) return false;
  audio->start(&SongPlayer::renderCallback, this, window);
  audio->setVolume(1.0f);
  return true;
}

void SongPlayer::play() {
  if (image == nullptr) return;
  playing.store(0);
  stopped.store(1);
  // A render already under way (an ended song rings out through the engine) finishes before the
  // engine is reset; every later one sees the player stopped and writes zeros.
  audio->waitForFill();
  reset();
  // An ended song has no next event; its restart begins with the pass of tick 0.
  framesToNextEvent = 0;
  startByteOffset.store(static_cast<int32_t>(framesRendered.load() * 4u));
  stopped.store(0);
  playing.store(1);
}

void SongPlayer::stop() {
  playing.store(0);
  stopped.store(1);
}

void SongPlayer::close() { audio->shutdown(); }

int32_t SongPlayer::elapsedMs() {
  int64_t bytes = int64_t(audio->playPosition()) - int64_t(startByteOffset.load());
  return static_cast<int32_t>(bytes * 1000 / 176400);
}

}  // namespace kalidor
