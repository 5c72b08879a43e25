// Stress of the two threads: a thousand player operations in random order while the output thread
// runs on SDL's dummy driver, with the elapsed time checked against the wall clock; a render
// callback slower than a ring lap; a device whose ring is lost for good. A watchdog aborts the test
// (with the stacks of every thread under a sanitizer) when an operation hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_out.h"
#include "audio/fake_sound_device.h"
#include "audio/sdl_sound_device.h"
#include "data/builtin.h"
#include "player/song_player.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Aborts the process when beat() has not been called for limitMs: a deadlock becomes a crash with
// a message instead of a test that never ends.
struct Watchdog {
  std::atomic<int64_t> last{0};
  std::atomic<bool> done{false};
  const char* what = "";
  std::thread thread;
  explicit Watchdog(int64_t limitMs) {
    beat("start");
    thread = std::thread([this, limitMs] {
      while (!done.load()) {
        sleepMs(50);
        int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        if (now - last.load() > limitMs) {
          std::fprintf(stderr, "watchdog: no progress for %lld ms, last step: %s\n", static_cast<long long>(limitMs), what);
          std::abort();
        }
      }
    });
  }
  ~Watchdog() {
    done.store(true);
    thread.join();
  }
  void beat(const char* step) {
    what = step;
    last.store(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }
};

std::vector<uint8_t> busySong() {
  SongData s = test::basicSong({test::sinePatch(), test::neutralPatch()}, test::builtinGlobals());
  for (int c = 0; c < 4; ++c) {
    auto& ch = s.channels[c == 3 ? 15 : c];
    ch.programs.push_back({0, uint8_t(c % 2)});
    for (uint32_t t = 0; t < 4000; t += 8) {
      ch.notes.push_back({t + uint32_t(c), uint8_t(48 + (t / 8 + 5 * c) % 24), 90});
      ch.notes.push_back({t + uint32_t(c) + 6, uint8_t(48 + (t / 8 + 5 * c) % 24), 0});
    }
  }
  s.texts = {"!h eh l ow_ "};
  return test::buildImage(s);
}

std::vector<uint8_t> instantSong() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  s.channels[1].notes.push_back({0, 60, 100});
  return test::buildImage(s);
}

// The songs to change between: the built-in ones that exist, and two small ones.
std::vector<std::vector<uint8_t>> songs() {
  std::vector<std::vector<uint8_t>> list;
  for (int n = 1; n <= 10; ++n) {
    BuiltinBlob b = builtinSongImage(n);
    if (b.size > 0) list.emplace_back(b.data, b.data + b.size);
  }
  list.push_back(busySong());
  list.push_back(instantSong());
  return list;
}

// A ring lap: 65 536 bytes at 176 400 bytes per second.
constexpr double lapMs = 65536.0 * 1000.0 / 176400.0;

TEST(PlayerStress, AThousandOperationsInRandomOrderWhileTheOutputRuns) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::vector<std::vector<uint8_t>> list = songs();
  auto player = std::make_unique<SongPlayer>();
  Watchdog dog(20000);
  std::mt19937 random(20261222);
  bool open = false;      // an output is running
  bool timed = false;     // play() came after the last open(), so elapsedMs counts from it
  Clock::time_point playedAt{};
  int32_t lastElapsed = 0;
  int counts[5] = {};
  int polls = 0;
  for (int i = 0; i < 1000; ++i) {
    int op = static_cast<int>(random() % 100);
    if (op < 25) {  // open a random song (closing the one before, as the application does)
      dog.beat("stop, close, open");
      player->stop();
      player->close();
      const auto& image = list[random() % list.size()];
      ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
      open = true;
      timed = false;
      ++counts[0];
    } else if (op < 50) {
      dog.beat("play");
      player->play();
      if (open) {
        timed = true;
        playedAt = Clock::now();
        lastElapsed = -372;
      }
      ++counts[1];
    } else if (op < 65) {
      dog.beat("stop");
      player->stop();
      ++counts[2];
    } else if (op < 72) {
      dog.beat("close");
      player->close();
      open = false;
      timed = false;
      ++counts[3];
    } else {
      dog.beat("sleep");
      sleepMs(static_cast<int>(random() % 12));
      ++counts[4];
    }
    // Between every two operations the application's poll.
    dog.beat("elapsedMs");
    Clock::time_point before = Clock::now();
    int32_t elapsed = player->elapsedMs();
    ++polls;
    ASSERT_LT(msSince(before), 1000) << "elapsedMs took a second at step " << i;
    if (timed) {
      // Heard time: at most one ring behind the start, never ahead of the wall clock (the dummy
      // driver takes its buffers whole: 150 ms of slack) and never going back.
      int64_t wall = msSince(playedAt);
      ASSERT_GE(elapsed, -372) << "step " << i;
      ASSERT_LE(elapsed, wall + 150) << "step " << i;
      ASSERT_GE(elapsed, lastElapsed) << "step " << i;
      lastElapsed = elapsed;
    }
  }
  dog.beat("final close");
  player->stop();
  player->close();
  std::printf("opens %d, plays %d, stops %d, closes %d, sleeps %d, polls %d; lap %.1f ms\n", counts[0], counts[1],
              counts[2], counts[3], counts[4], polls, lapMs);
}

TEST(PlayerStress, AfterAPlayTheHeardTimeFollowsTheWallClock) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::vector<uint8_t> image = busySong();
  auto player = std::make_unique<SongPlayer>();
  Watchdog dog(20000);
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  player->play();
  Clock::time_point t0 = Clock::now();
  int32_t first = player->elapsedMs();
  EXPECT_GE(first, -372);
  // About one ring behind right after play, less the device's first buffer if SDL has taken it
  // already (it takes each buffer whole, and the play cursor moves on by all of it at once).
  EXPECT_LE(first, -372 + sdlBufferFrames * 1000 / 44100 + 10);
  sleepMs(1200);
  int32_t later = player->elapsedMs();
  int64_t wall = msSince(t0);
  EXPECT_LE(later, wall + 150);
  EXPECT_GE(later, wall - 372 - 400) << "the output fell behind the wall clock";
  player->stop();
  player->close();
}

struct SlowCallback {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> frames{0};
  int slowCall = 5;
  int sleepMs = 600;  // longer than a ring lap (371.5 ms)
  static int32_t render(void* user, StereoFrame* out, uint32_t count) {
    auto* self = static_cast<SlowCallback*>(user);
    int n = self->calls.fetch_add(1) + 1;
    if (n == self->slowCall) std::this_thread::sleep_for(std::chrono::milliseconds(self->sleepMs));
    for (uint32_t i = 0; i < count; ++i) out[i] = StereoFrame{0.25f, -0.25f};
    self->frames.fetch_add(count);
    return 0;
  }
};

// A fill more than a lap late writes the stretch the device's callback is playing: the device
// copies each unlocked region into its ring under SDL's device lock, so ThreadSanitizer sees no race.
TEST(PlayerStress, TheOutputThreadSurvivesARenderSlowerThanARingLap) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SlowCallback cb;
  Watchdog dog(10000);
  AudioOut out;
  ASSERT_TRUE(out.start(&SlowCallback::render, &cb, nullptr));
  out.setVolume(1.0f);
  Clock::time_point t0 = Clock::now();
  while (cb.calls.load() < cb.slowCall && msSince(t0) < 5000) sleepMs(1);
  ASSERT_GE(cb.calls.load(), cb.slowCall) << "the callback is not called";
  // While the callback sleeps, a position query waits at most for that one fill.
  dog.beat("playPosition during the slow fill");
  Clock::time_point q = Clock::now();
  int32_t during = out.playPosition();
  EXPECT_LT(msSince(q), cb.sleepMs + 400);
  // Then the thread goes on filling: more calls, the position moves on.
  int callsAfter = cb.calls.load();
  sleepMs(1000);
  dog.beat("after the slow fill");
  int32_t after = out.playPosition();
  EXPECT_GT(cb.calls.load(), callsAfter + 10) << "the output thread stopped filling after the slow render";
  EXPECT_GT(after, during + 100000) << "the play position stopped after the slow render";
  dog.beat("shutdown");
  Clock::time_point s = Clock::now();
  out.shutdown();
  EXPECT_LT(msSince(s), 1000);
}

TEST(PlayerStress, ADeviceWhoseRingStaysLostLeavesTheApplicationResponsive) {
  FakeSoundDevice dev;
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    while (moving.load()) {
      dev.advance(1764);
      sleepMs(10);
    }
  });
  Watchdog dog(10000);
  {
    auto player = std::make_unique<SongPlayer>(SeedSource::fixed(), &dev);
    std::vector<uint8_t> image = busySong();
    ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
    player->play();
    sleepMs(100);
    int32_t before = player->elapsedMs();
    // The device goes away: every cursor read and every lock reports a lost ring from now on.
    dev.loseCursorReads(-1);
    dev.loseLocks(-1);
    for (int i = 0; i < 50; ++i) {
      dog.beat("elapsedMs on a lost ring");
      Clock::time_point q = Clock::now();
      int32_t e = player->elapsedMs();
      EXPECT_LT(msSince(q), 200) << "elapsedMs hangs on a lost ring";
      EXPECT_GE(e, before);
      sleepMs(5);
    }
    dog.beat("stop and close on a lost ring");
    player->stop();
    player->close();
    // It comes back: a new song plays again.
    dev.loseCursorReads(0);
    dev.loseLocks(0);
    dog.beat("reopen");
    ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
    player->play();
    sleepMs(300);
    EXPECT_GT(player->elapsedMs(), -372 + 50) << "no sound after the device came back";
    player->stop();
    player->close();
  }
  moving.store(false);
  mover.join();
}

}  // namespace
}  // namespace kalidor
