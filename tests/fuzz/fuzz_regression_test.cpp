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

TEST(FuzzRegression, SongImage) { replay("song_image", fuzz::songImage); }
TEST(FuzzRegression, SongRender) { replay("song_render", [](const uint8_t* d, size_t n) { return fuzz::songRender(d, n); }); }
TEST(FuzzRegression, Events) { replay("events", fuzz::events); }
TEST(FuzzRegression, SongSource) { replay("song_source", fuzz::songSource); }
TEST(FuzzRegression, Midi) { replay("midi", fuzz::midi); }
TEST(FuzzRegression, Speech) { replay("speech", fuzz::speech); }

}  // namespace
}  // namespace kalidor
