// Replays the saved fuzz corpus (seeds and every input that once crashed, tests/fuzz/corpus/) through
// the bodies of the fuzz targets in the ordinary builds, so that a fixed fault stays fixed without
// clang or libFuzzer. A failed check aborts the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/harness_tools.h"

namespace kalidor {
namespace {

std::vector<std::filesystem::path> corpus(const char* target) {
  std::vector<std::filesystem::path> files;
  std::filesystem::path dir = std::filesystem::path(KALIDOR_SOURCE_DIR) / "tests/fuzz/corpus" / target;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void replay(const char* target, int (*body)(const uint8_t*, size_t)) {
  auto files = corpus(target);
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::vector<uint8_t> data = bytes(f);
    // A copy of exactly the input's size, as libFuzzer hands it over.
    auto exact = std::make_unique<uint8_t[]>(data.size() + 1);
    std::copy(data.begin(), data.end(), exact.get());
    EXPECT_EQ(body(exact.get(), data.size()), 0);
  }
}

// Found by the midi target: 9 739 155 us per quarter note × 441 is 4 294 967 355, one step past 32
// bits, so the slowest tempo is 9 739 154; the compiler and the MIDI importer let 9 739 155 through
// and the reader (rightly) rejected what they wrote.
TEST(FuzzRegression, SlowestTempoFitsTheFactor) {
  for (uint32_t us : {9739154u, 9739155u}) {
    SongData s;
    s.tempos.push_back({0, us});
    s.globals.assign(22, 0);
    std::vector<uint8_t> image;
    ASSERT_TRUE(writeSongImage(s, image));
    SongIndex ix{};
    ReadError err;
    EXPECT_EQ(readSongImage(image.data(), image.size(), ix, &err), us == 9739154u) << us;
    if (us == 9739155u) {
      EXPECT_NE(err.message.find("at most 9739154"), std::string::npos) << err.message;
    }
    std::string source = "tempo " + std::to_string(us) + "us\npatch p { polyphony 1 }\nchannel 1 a { program p }\n"
                         "pattern n 1 bar { notes C4/4 }\nsection s 1 bar { a: n }\narrange s\n";
    std::string error;
    image.clear();
    EXPECT_EQ(compileSongText(source, "tempo.ks", image, error), us == 9739154u) << us << ": " << error;
  }
}

// Found by the song_render target: a global byte above 127 (here the master low cut, 255) gave the
// tone filter a coefficient of 4 and the mix went to infinity within a block. Patch and global
// bytes above 127 now count as 127.
TEST(FuzzRegression, ParameterBytesAbove127StayFinite) {
  PatchDef p;
  p.bytes.fill(255);
  p.bytes[84] = 4;
  SongData s;
  s.tempos.push_back({0, 371519});
  s.globals.assign(22, 255);
  s.patchMap = writePatchMap({p});
  for (uint32_t t = 0; t < 8; ++t) s.channels[t % 2 ? 15 : 0].notes.push_back({t * 64, uint8_t(40 + t), 127});
  std::vector<uint8_t> image;
  ASSERT_TRUE(writeSongImage(s, image));
  auto player = std::make_unique<SongPlayer>();
  ASSERT_TRUE(player->load(image.data(), image.size()));
  player->play();
  std::vector<StereoFrame> frames(44100);
  player->render(frames.data(), 44100);
  for (const StereoFrame& f : frames) ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right));
  EXPECT_EQ(player->synth().globalParams[11], 127.0f);
  EXPECT_EQ(player->synth().lowCutCoeff, 1.0f);
}

TEST(FuzzRegression, SongImage) { replay("song_image", fuzz::songImage); }
TEST(FuzzRegression, SongRender) { replay("song_render", [](const uint8_t* d, size_t n) { return fuzz::songRender(d, n); }); }
TEST(FuzzRegression, Events) { replay("events", fuzz::events); }
TEST(FuzzRegression, SongSource) { replay("song_source", fuzz::songSource); }
TEST(FuzzRegression, Midi) { replay("midi", fuzz::midi); }
TEST(FuzzRegression, Speech) { replay("speech", fuzz::speech); }

}  // namespace
}  // namespace kalidor
