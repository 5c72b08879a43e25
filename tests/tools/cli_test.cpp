// The command-line contracts of kalidor-song info/events and kalidor-render.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/files.h"
#include "tools/lib/wav.h"

namespace kalidor {
namespace {

// Runs the built kalidor-song and kalidor-render binaries through the shell and checks exit
// status, printed text and the files or bytes written. Tests that need an image build one small
// song with smallSong, store it with writeTemp and hand the path to run, which returns status and
// output for comparison. The expected frames, counts and file sizes are worked out from that song,
// so a change to its notes or tempo shifts them too.
const std::string bin = std::string(KALIDOR_BINARY_DIR) + "/bin/";

struct Result {
  int status;
  std::string out;
};

// Output is read to its end before pclose, so a command that prints a lot cannot stall on a full
// pipe. In a pipeline, both the stderr redirection and the returned status belong to the last
// command.
Result run(const std::string& command) {
  Result r{0, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  // A shell ended by a signal has no exit status; -1 keeps it apart from the 0, 1 and 2 expected
  // by the tests.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = test::scratchPath(name);
  std::string error;
  EXPECT_TRUE(writeFile(path, bytes.data(), bytes.size(), error)) << error;
  return path;
}

// Channel index 7 is printed as channel 8 and forms the low digit of status bytes such as C7 and
// 97. Odd ticks start note 60 and even ticks end it with velocity 0, so with the chord there are
// 100 + 4 = 104 note events.
std::vector<uint8_t> smallSong() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  s.channels[7].programs.push_back({0, 0});
  // Notes one tick apart, then a chord of two notes sharing one status byte.
  for (uint32_t t = 1; t <= 100; ++t) s.channels[7].notes.push_back({t, 60, uint8_t(t % 2 ? 70 : 0)});
  s.channels[7].notes.push_back({101, 64, 60});
  s.channels[7].notes.push_back({101, 67, 60});
  s.channels[7].notes.push_back({200, 64, 0});
  s.channels[7].notes.push_back({200, 67, 0});
  s.texts = {"!ah_ "};
  return test::buildImage(s);
}

TEST(Cli, InfoPrintsTheImage) {
  std::string path = writeTemp("info.kimg", smallSong());
  Result r = run(bin + "kalidor-song info " + path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("time division: 128"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tick 0: 371519 us per quarter note, 4/4, 8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 8: notes 104, programs 1, pitch bends 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("programs in the patch map: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0: \"!ah_ \""), std::string::npos) << r.out;
}

TEST(Cli, EventsShowPassesFramesAndTheEnd) {
  std::string path = writeTemp("events.kimg", smallSong());
  Result r = run(bin + "kalidor-song events " + path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("0 0: C7 00 FD\n"), 0u) << r.out;
  // One tick lasts 371519 × 441 / 1280000 = 127.9999 frames. Rounding down puts tick 1 at frame
  // 127 and tick 100 at frame 12799, not at 128 and 12800.
  EXPECT_NE(r.out.find("\n127 1: 97 3C 46 FD\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n12799 100: 97 3C 00 FD\n"), std::string::npos) << r.out;
  // Running status: the chord shares one status byte.
  EXPECT_NE(r.out.find(" 101: 97 40 3C 43 3C FD\n"), std::string::npos) << r.out;
  // The last pass ends the listing.
  std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  // The backward search began before the final newline, so last holds the whole closing line and
  // not an empty string.
  EXPECT_NE(last.find(" 200: 97 40 00 43 00 FD"), std::string::npos) << last;
}

TEST(Cli, RenderWritesAWavFileOfTheRightLength) {
  std::string path = writeTemp("render.kimg", smallSong());
  std::string wav = test::scratchPath("render.wav");
  Result r = run(bin + "kalidor-render " + path + " -o " + wav);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(readFile(wav, bytes, error)) << error;
  std::vector<float> samples;
  int channels;
  uint32_t rate;
  ASSERT_TRUE(parseWav(bytes, samples, channels, rate));
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 44100u);
  // Up to the last event at tick 200, then four seconds.
  uint64_t frames = 200ull * 371519 * 441 / 1280000 + 4 * 44100;
  // Tick 200 falls at frame 25599; with 176400 more that makes 201999 frames. The samples are
  // interleaved, two per frame, and at 16 bits each a frame takes 4 bytes after the 44-byte
  // header.
  EXPECT_EQ(samples.size(), 2 * frames);
  EXPECT_EQ(bytes.size(), 44 + 4 * frames);

  Result f = run(bin + "kalidor-render " + path + " --seconds 0.5 --format f32 -o " + wav);
  ASSERT_EQ(f.status, 0) << f.out;
  ASSERT_TRUE(readFile(wav, bytes, error));
  ASSERT_TRUE(parseWav(bytes, samples, channels, rate));
  EXPECT_EQ(samples.size(), 2u * 22050u);
}

TEST(Cli, RenderIsRepeatableAndRawToStdout) {
  std::string path = writeTemp("raw.kimg", smallSong());
  Result a = run(bin + "kalidor-render " + path + " --seconds 1 -o - | od -An -tx1 | md5sum");
  Result b = run(bin + "kalidor-render " + path + " --seconds 1 -o - | od -An -tx1 | md5sum");
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  Result size = run(bin + "kalidor-render " + path + " --seconds 1 -o - | wc -c");
  // Raw output has no header, so one second is exactly 176400 bytes.
  EXPECT_EQ(std::stoul(size.out), 44100u * 4u);
}

TEST(Cli, RenderCompilesASongSource) {
  std::string src = std::string(KALIDOR_SOURCE_DIR) + "/docs/example.ks";
  std::string wav = test::scratchPath("example.wav");
  Result r = run(bin + "kalidor-render " + src + " --seconds 1 -o " + wav);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(readFile(wav, bytes, error)) << error;
  EXPECT_EQ(bytes.size(), 44u + 44100u * 4u);
  std::string bad = writeTemp("bad.ks", {'p', 'a', 't', 'c', 'h', '\n'});
  Result b = run(bin + "kalidor-render " + bad);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.out.find("bad.ks:1:"), std::string::npos) << b.out;
}

TEST(Cli, ErrorsAreOneLineWithTheRightStatus) {
  std::vector<uint8_t> broken = smallSong();
  broken.resize(broken.size() / 2);
  std::string path = writeTemp("broken.kimg", broken);
  struct Case {
    std::string command;
    int status;
    std::string words;
  } cases[] = {
      {"kalidor-song info " + path, 1, "ends at"},
      {"kalidor-song events /nonexistent/file", 1, "cannot open"},
      {"kalidor-song info 11", 1, "not on the playlist"},
      {"kalidor-song frobnicate", 2, "unknown command"},
      {"kalidor-render " + path, 1, "ends at"},
      {"kalidor-render", 2, "no song given"},
      {"kalidor-render x --format mp3", 2, "--format"},
      {"kalidor-render x --seconds -1", 2, "--seconds"},
  };
  for (const Case& c : cases) {
    Result r = run(bin + c.command);
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.out;
    EXPECT_NE(r.out.find(c.words), std::string::npos) << c.command << ": " << r.out;
    // The first newline must also be the last character, which rules out a second line. Empty
    // output would pass this check, but the search for the words above catches it.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << c.command << ": " << r.out;
  }
  EXPECT_EQ(run(bin + "kalidor-render --help").status, 0);
  EXPECT_EQ(run(bin + "kalidor-song --help").status, 0);
}

}  // namespace
}  // namespace kalidor
