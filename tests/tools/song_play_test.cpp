// kalidor-song play on SDL's disk driver: a song image plays to 4 seconds after its last event, or
// until SIGTERM or SIGINT, and the driver's file holds the ring's silence and then the song.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/files.h"

extern char** environ;

namespace kalidor {
namespace {

const std::string bin = std::string(KALIDOR_BINARY_DIR) + "/bin/kalidor-song";

std::vector<uint8_t> shortSong() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  auto& ch = s.channels[0];
  ch.programs.push_back({0, 0});
  ch.notes.push_back({0, 64, 100});
  ch.notes.push_back({100, 64, 0});  // the last event, 0.29 s in
  return test::buildImage(s);
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = test::scratchPath(name);
  std::string error;
  EXPECT_TRUE(writeFile(path, bytes.data(), bytes.size(), error)) << error;
  return path;
}

struct PlayRun {
  int status = -1;      // exit status, or -1
  double seconds = 0;   // from start to exit
  std::vector<uint8_t> output;  // the disk driver's file
};

// Runs kalidor-song play on the disk driver; signal (if not 0) is sent after signalAfterMs.
PlayRun play(const std::string& song, int signal = 0, int signalAfterMs = 0) {
  std::string file = test::scratchPath("play-output.raw");
  std::remove(file.c_str());
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  std::vector<char*> args = {const_cast<char*>(bin.c_str()), const_cast<char*>("play"), const_cast<char*>(song.c_str()),
                             nullptr};
  PlayRun r;
  auto begin = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, args.data(), environ) != 0) return r;
  if (signal != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(signalAfterMs));
    kill(pid, signal);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string error;
  readFile(file, r.output, error);
  std::remove(file.c_str());
  return r;
}

// The file: silence (the ring's and the device's), then the song as rendered offline.
void expectSilenceThenSong(const std::vector<uint8_t>& out, const std::vector<uint8_t>& image) {
  ASSERT_GT(out.size(), 65536u + 176400u);
  std::vector<float> f = test::renderSong(image, uint32_t(out.size() / 4));
  std::vector<int16_t> song(f.size());
  convertToPcm16(f.data(), song.data(), f.size(), 32768.0f);
  int peak = 0;
  for (int16_t v : song) peak = std::max(peak, std::abs(int(v)));
  EXPECT_GT(peak, 1000);  // the note sounds
  for (size_t at = 65536; at < 65536 + 176400; at += 4096) {
    size_t n = (out.size() - at) / 2;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = int16_t(out[at + 2 * i] | out[at + 2 * i + 1] << 8) == song[i];
    if (!same) continue;
    for (size_t i = 0; i < at; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
    return;
  }
  ADD_FAILURE() << "the rendered song is not in the file";
}

TEST(SongPlay, AFilePlaysToFourSecondsAfterItsLastEvent) {
  std::vector<uint8_t> image = shortSong();
  PlayRun r = play(writeTemp("play-short.kimg", image));
  EXPECT_EQ(r.status, 0);
  // 0.29 s + 4 s of playing time, heard one ring (0.37 s) after it is rendered.
  EXPECT_NEAR(r.seconds, 0.29 + 4 + 0.37, 0.4);
  EXPECT_NEAR(double(r.output.size()) / 176400.0, r.seconds, 0.12 * r.seconds);
  expectSilenceThenSong(r.output, image);
}

TEST(SongPlay, SigtermEndsThePlayCleanlyAfterThreeSeconds) {
  std::vector<uint8_t> image = shortSong();
  PlayRun r = play(writeTemp("play-term.kimg", image), SIGTERM, 3000);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.seconds, 3.0, 0.3);
  EXPECT_NEAR(double(r.output.size()) / 176400.0, 3.0, 0.3);
  expectSilenceThenSong(r.output, image);
}

TEST(SongPlay, CtrlCEndsThePlayCleanly) {
  PlayRun r = play(writeTemp("play-int.kimg", shortSong()), SIGINT, 700);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.seconds, 1.2);
}

TEST(SongPlay, BadArgumentsAndImagesAreRefused) {
  EXPECT_EQ(play("").status, 1);
  EXPECT_EQ(play("/nonexistent/song.kimg").status, 1);
  EXPECT_EQ(play("11").status, 1);
  EXPECT_EQ(play(writeTemp("play-bad.kimg", {'b', 'a', 'd'})).status, 1);
  std::vector<char*> args = {const_cast<char*>(bin.c_str()), const_cast<char*>("play"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace kalidor
