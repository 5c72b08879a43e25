// The SDL2 sound device: the null device where no sound device can be opened (said once on
// stderr), the play cursor of SDL's dummy driver moving at the real-time pace, and reopening.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "audio/sdl_sound_device.h"
#include "tests/support/scratch.h"

namespace kalidor {
namespace {

// Runs f with stderr going to a file and returns what was written.
template <typename F>
std::string captureStderr(F f) {
  std::string path = test::scratchPath("sdl-stderr.txt");
  std::fflush(stderr);
  int saved = dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  ::close(fd);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(SdlDevice, WithoutASoundDeviceTheNullDevicePlaysAndSaysSoOnce) {
  setenv("SDL_AUDIODRIVER", "kalidor-no-such-driver", 1);
  std::string said = captureStderr([] {
    for (int i = 0; i < 3; ++i) {
      SdlSoundDevice dev;
      ASSERT_TRUE(dev.open(StreamFormat{}));
      EXPECT_STREQ(dev.driverName(), "dummy");
      ASSERT_TRUE(dev.createRing());
      EXPECT_EQ(dev.play(), DeviceResult::ok);
      dev.releaseRing();
      dev.close();
      EXPECT_STREQ(dev.driverName(), "");
    }
  });
  EXPECT_EQ(count(said, "no sound device found"), 1u) << said;
  EXPECT_EQ(count(said, "\n"), 1u) << said;
}

TEST(SdlDevice, OnlyTheStreamFormatOpens) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SdlSoundDevice dev;
  StreamFormat mono;
  mono.channels = 1;
  EXPECT_FALSE(dev.open(mono));
  StreamFormat rate;
  rate.samplesPerSecond = 48000;
  EXPECT_FALSE(dev.open(rate));
  EXPECT_TRUE(dev.open(StreamFormat{}));
  EXPECT_FALSE(dev.open(StreamFormat{}));  // already open
  dev.close();
}

TEST(SdlDevice, TheDummyCursorMovesInDeviceBuffersAtTheRealTimePace) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  for (int round = 0; round < 2; ++round) {
    SdlSoundDevice dev;
    ASSERT_TRUE(dev.open(StreamFormat{}));
    ASSERT_TRUE(dev.createRing());
    RingRegion all;
    ASSERT_EQ(dev.lock(0, 0, true, all), DeviceResult::ok);
    EXPECT_EQ(all.firstBytes, deviceRingBytes);
    EXPECT_EQ(all.secondBytes, 0u);
    ASSERT_EQ(dev.unlock(all), DeviceResult::ok);
    uint32_t cursor = 99;
    ASSERT_EQ(dev.playCursor(cursor), DeviceResult::ok);
    EXPECT_EQ(cursor, 0u);
    ASSERT_EQ(dev.play(), DeviceResult::ok);
    auto begin = std::chrono::steady_clock::now();
    uint64_t moved = 0;
    uint32_t last = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(800)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      ASSERT_EQ(dev.playCursor(cursor), DeviceResult::ok);
      uint32_t step = (cursor + deviceRingBytes - last) % deviceRingBytes;
      EXPECT_EQ(step % (4 * sdlBufferFrames), 0u) << step;
      moved += step;
      last = cursor;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The cursor runs up to one device buffer ahead of the clock (SDL takes a buffer at once).
    EXPECT_NEAR(double(moved) / 176400.0, seconds, double(sdlBufferFrames) / 44100.0 + 0.05) << moved;
    dev.releaseRing();
    dev.close();
  }
}

// A device that goes away while playing (the disk driver's writes to /dev/full fail, and SDL then
// stops the device): the cursor follows the wall clock from then on, in whole 32-byte steps, and
// the program says so once.
TEST(SdlDevice, ALostDeviceLetsTheCursorFollowTheClock) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/full", 1);
  setenv("SDL_DISKAUDIODELAY", "10", 1);
  uint64_t moved = 0;
  double seconds = 0.0;
  std::string said = captureStderr([&] {
    SdlSoundDevice dev;
    ASSERT_TRUE(dev.open(StreamFormat{}));
    ASSERT_STREQ(dev.driverName(), "disk");
    ASSERT_TRUE(dev.createRing());
    ASSERT_EQ(dev.play(), DeviceResult::ok);
    // SDL stops the device at its first failed write, within a few of its 10 ms buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t cursor = 0, last = 0;
    ASSERT_EQ(dev.playCursor(last), DeviceResult::ok);  // notices the loss
    auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(600)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
      ASSERT_EQ(dev.playCursor(cursor), DeviceResult::ok);
      const uint32_t step = (cursor + deviceRingBytes - last) % deviceRingBytes;
      EXPECT_EQ(step % 32, 0u) << step;
      moved += step;
      last = cursor;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    dev.releaseRing();
    dev.close();
  });
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  EXPECT_NEAR(double(moved) / 176400.0, seconds, 0.05) << moved;
  EXPECT_EQ(count(said, "the sound device went away"), 1u) << said;
}

}  // namespace
}  // namespace kalidor
