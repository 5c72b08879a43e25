// The jukebox: the playlist and the control loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/front_end.h"

namespace kalidor {

struct SongPlayer;

// The player operations the loop uses, behind an interface the tests can replace.
struct PlayerControl {
  virtual ~PlayerControl() = default;
  virtual bool open(const uint8_t* image, size_t size, void* window) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual int32_t elapsedMs() = 0;
};

// The real player. A song that is not built in (or that the player refuses) is played as silence:
// its elapsed time runs on the steady clock from play, so the playlist still moves on after its
// length + 2 seconds.
struct SongPlayerControl : PlayerControl {
  explicit SongPlayerControl(SongPlayer& player) : player(player) {}
  bool open(const uint8_t* image, size_t size, void* window) override;
  void play() override;
  void stop() override;
  void close() override;
  int32_t elapsedMs() override;

  SongPlayer& player;
  bool silent = false;
  int64_t silentStartMs = 0;
  int64_t silentFrozenMs = -1;  // elapsed time while stopped, -1 while running
};

// The image of playlist row number (1..10); nullptr/0 when it is not built in.
struct SongSource {
  virtual ~SongSource() = default;
  virtual void image(int number, const uint8_t*& data, size_t& size) = 0;
};
// The built-in songs (data/builtin.h).
struct BuiltinSongs : SongSource {
  void image(int number, const uint8_t*& data, size_t& size) override;
};

struct Jukebox {
  Jukebox(FrontEnd& window, PlayerControl& player, SongSource& songs);

  // The whole program; returns the exit status (0).
  int run();
  // One turn of the loop after its poll and sleep: steps 4.2 to 4.6.
  void handle(const WindowEvent& event);
  void changeSong();

  FrontEnd& window;
  PlayerControl& player;
  SongSource& songs;

  int currentSong = 1;
  int songCount = 10;
  int changeRequest = 0;
  int tracking = 0;
  int quit = 0;
  int lengthSeconds = 0;
  WindowEvent event{};
};

}  // namespace kalidor
