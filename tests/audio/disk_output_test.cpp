// The whole output on SDL's disk driver: a song played for three seconds through the player lands
// in the driver's file as the ring's initial silence followed by the rendered song, bit for bit,
// at the real-time pace.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/audio_out.h"
#include "audio/sdl_sound_device.h"
#include "audio/pcm.h"
#include "player/song_player.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/files.h"

namespace kalidor {
namespace {

std::vector<uint8_t> twoNotes() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  auto& ch = s.channels[0];
  ch.programs.push_back({0, 0});
  ch.notes.push_back({0, 69, 100});
  ch.notes.push_back({300, 69, 0});
  ch.notes.push_back({400, 76, 90});
  ch.notes.push_back({700, 76, 0});
  return test::buildImage(s);
}

std::vector<int16_t> offline(const std::vector<uint8_t>& image, uint32_t frames) {
  std::vector<float> f = test::renderSong(image, frames);
  std::vector<int16_t> pcm(f.size());
  convertToPcm16(f.data(), pcm.data(), f.size(), 32768.0f);
  return pcm;
}

TEST(DiskOutput, TheFileHoldsTheRingsSilenceThenTheSongInRealTime) {
  std::string path = test::scratchPath("disk-output.raw");
  std::remove(path.c_str());
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

  std::vector<uint8_t> image = twoNotes();
  auto player = std::make_unique<SongPlayer>();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(player->open(image.data(), image.size(), nullptr));
  // Silenced for a while: the output renders zeros after the ring's own silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  player->play();
  int32_t startByte = player->startByteOffset.load();
  EXPECT_GT(startByte, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int32_t elapsed = player->elapsedMs();
  player->stop();
  player->close();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(readFile(path, bytes, error)) << error;
  std::remove(path.c_str());
  ASSERT_EQ(bytes.size() % 4, 0u);

  // At the real-time pace: 176 400 bytes a second, within the driver's coarse sleeps.
  double played = double(bytes.size()) / 176400.0;
  EXPECT_NEAR(played, seconds, 0.12 * seconds) << bytes.size() << " bytes in " << seconds << " s";
  // The elapsed time follows what was heard: three seconds less one ring (372 ms).
  EXPECT_NEAR(elapsed, 3000 - 372, 250);

  // The ring's silence and the silenced frames come first; then the song, bit for bit as rendered
  // offline. The driver's first buffers may be silence of its own before the ring plays.
  size_t songStart = size_t(ringBytes) + size_t(startByte);
  ASSERT_GT(bytes.size(), songStart + 2 * 176400);
  uint32_t frames = uint32_t((bytes.size() - songStart) / 4);
  std::vector<int16_t> song = offline(image, frames);
  int peak = 0;
  for (int16_t v : song) peak = std::max(peak, std::abs(int(v)));
  EXPECT_GT(peak, 1000);  // the notes sound
  bool found = false;
  const size_t driverBuffer = 4 * size_t(sdlBufferFrames);
  for (size_t extra = 0; extra <= 4 * driverBuffer && !found; extra += 4) {
    size_t at = songStart + extra;
    size_t n = std::min(song.size(), (bytes.size() - at) / 2);
    if (n < 2 * 176400 / 2) break;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = int16_t(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8) == song[i];
    if (!same) continue;
    found = true;
    for (size_t i = 0; i < at; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the leading silence";
    EXPECT_EQ(extra % driverBuffer, 0u) << extra;  // whole driver buffers
  }
  EXPECT_TRUE(found) << "the rendered song is not in the file";
}

}  // namespace
}  // namespace kalidor
