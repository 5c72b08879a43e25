// Song changes while the output thread runs: open, play, stop and close 50 times, on SDL's dummy
// driver and on a fake device whose cursor a thread of the test moves. Built with the thread
// sanitizer, these find races between the player, its output thread and the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/fake_sound_device.h"
#include "player/song_player.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

std::vector<uint8_t> busySong() {
  SongData s = test::basicSong({test::sinePatch(), test::neutralPatch()}, test::builtinGlobals());
  for (int c = 0; c < 3; ++c) {
    auto& ch = s.channels[c];
    ch.programs.push_back({0, uint8_t(c % 2)});
    for (uint32_t t = 0; t < 2000; t += 8) {
      ch.notes.push_back({t + uint32_t(c), uint8_t(48 + (t / 8 + 5 * c) % 24), 90});
      ch.notes.push_back({t + uint32_t(c) + 6, uint8_t(48 + (t / 8 + 5 * c) % 24), 0});
    }
    ch.controllers[0].push_back({40, 64});
  }
  return test::buildImage(s);
}

// Every event at tick 0: ends at once and rings on through the engine.
std::vector<uint8_t> instantSong() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  s.channels[1].programs.push_back({0, 0});
  s.channels[1].notes.push_back({0, 60, 100});
  return test::buildImage(s);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void changeSongs(SongPlayer& player, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (int i = 0; i < 50; ++i) {
    const std::vector<uint8_t>& image = i % 3 == 2 ? b : a;
    player.stop();
    player.close();
    ASSERT_TRUE(player.open(image.data(), image.size(), nullptr));
    player.play();
    for (int k = 0; k < 3; ++k) {
      sleepMs(1 + (i * 7 + k) % 9);
      int32_t elapsed = player.elapsedMs();
      ASSERT_GE(elapsed, -400);
      ASSERT_LT(elapsed, 2000);
    }
    if (i % 5 == 0) player.play();  // again, over an ended or a playing song
    sleepMs(i % 4);
    player.stop();
    player.elapsedMs();
    sleepMs(i % 3);
  }
  player.close();
}

TEST(PlayerStress, FiftySongChangesOnTheDummyDriver) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto player = std::make_unique<SongPlayer>();
  changeSongs(*player, busySong(), instantSong());
}

TEST(PlayerStress, FiftySongChangesOnAFakeDeviceMovedByAThread) {
  FakeSoundDevice dev;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done.load()) {
      dev.advance(1764);  // 10 ms of sound every 10 ms
      sleepMs(10);
    }
  });
  {
    auto player = std::make_unique<SongPlayer>(SeedSource::fixed(), &dev);
    changeSongs(*player, busySong(), instantSong());
  }
  done.store(true);
  mover.join();
}

TEST(PlayerStress, PlayAgainAndAgainWhileTheEndedSongRingsOn) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto player = std::make_unique<SongPlayer>();
  std::vector<uint8_t> image = instantSong();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  for (int i = 0; i < 100; ++i) {
    player->play();  // the song ends in its first request and rings on through the engine
    sleepMs(3 + i % 5);
  }
  player->stop();
  player->close();
}

}  // namespace
}  // namespace kalidor
