// The report and the pictures: figures of known signals, a spectrogram whose brightest row is the
// frequency played, and the piano roll of the documented example.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/scratch.h"
#include "tools/lib/pianoroll.h"
#include "tools/lib/render_analysis.h"
#include "tools/lib/song_compiler.h"
#include "tools/lib/song_decode.h"

namespace kalidor {
namespace {

namespace fs = std::filesystem;

// Feeds synthetic stereo samples, or a song compiled from the docs, to the analysis code and
// examines what comes out. The report is read from captured standard output, while the pictures go
// to a scratch path, are loaded again through readPng and probed at fixed pixel positions. readPng
// packs rows from top to bottom with three bytes per pixel, so pixel (x, y) starts at (y * w + x)
// * 3. The probes depend on the plot margins staying where the tests expect them.
bool readPng(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports a failed read by jumping back here, so this must
  // be set before the first read call.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  w = png_get_image_width(png, info);
  h = png_get_image_height(png, info);
  EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
  rgb.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) png_read_row(png, &rgb[size_t(y) * w * 3], nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

std::string tempPath(const std::string& name) {
  return test::scratchPath(name);
}

TEST(RenderAnalysis, ReportFigures) {
  // 2 s of a 1 kHz sine at half scale, then 1.5 s of silence, then 0.5 s driven into the clip
  std::vector<float> s;
  // Left and right are interleaved, so 88200 frames push 176400 floats and last 2 s at 44100 Hz.
  for (int i = 0; i < 88200; ++i) {
    float v = 0.5f * std::sin(2 * M_PI * 1000 * i / 44100.0);
    s.push_back(v);
    s.push_back(v);
  }
  s.insert(s.end(), 2 * 66150, 0.0f);
  // Both channels get the same values, so 22050 frames give the 44100 clipped samples expected
  // below.
  for (int i = 0; i < 22050; ++i) {
    float v = (i % 2) ? 1.5f : -1.5f;
    s.push_back(v);
    s.push_back(v);
  }
  RenderFacts facts;
  facts.title = "test";
  facts.secondsRendered = 4;
  facts.cpuSeconds = 0.5;
  facts.mostVoices[0] = 3;
  // The array counts from 0 and the report from 1, so index 15 must be printed as ch16.
  facts.mostVoices[15] = 1;
  testing::internal::CaptureStdout();
  printReport(s, facts);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("integrated loudness: "), std::string::npos) << out;
  EXPECT_NE(out.find("LUFS"), std::string::npos) << out;
  EXPECT_NE(out.find("loudness range: "), std::string::npos) << out;
  EXPECT_NE(out.find("sample peak: 1.5000"), std::string::npos) << out;
  EXPECT_NE(out.find("samples at the clip (+-32600): 44100"), std::string::npos) << out;
  EXPECT_NE(out.find("longest silence (below -80 dBFS): 1.50 s from 2.00 s"), std::string::npos) << out;
  EXPECT_NE(out.find("most voices at once: ch1 3 ch16 1"), std::string::npos) << out;
  EXPECT_NE(out.find("render speed: 8.0 x real time"), std::string::npos) << out;
}

TEST(RenderAnalysis, SpectrogramShowsTheFrequencyPlayed) {
  std::vector<float> s;
  for (int i = 0; i < 44100 * 3; ++i) {
    float v = 0.3f * std::sin(2 * M_PI * 1000 * i / 44100.0);
    s.push_back(v);
    s.push_back(v);
  }
  std::string path = tempPath("spectrogram.png"), error;
  ASSERT_TRUE(writeSpectrogram(s, path, error)) << error;
  int w, h;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(readPng(path, w, h, rgb));
  EXPECT_GE(w, 400);
  // plot: left margin 56, top 22, 360 rows from 20 kHz (top) to 20 Hz
  int x = 56 + 200, best = -1, bestSum = -1;
  for (int y = 22; y < 22 + 360; ++y) {
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    int sum = p[0] + p[1] + p[2];
    if (sum > bestSum) {
      bestSum = sum;
      best = y - 22;
    }
  }
  // Rows are evenly spaced in the logarithm of frequency. 1 kHz falls near row 156, which converts
  // back to about 994 Hz; one row is about 0.028 octave, so the tolerance below is just under two
  // rows.
  double f = 20 * std::pow(1000.0, double(359 - best) / 359);
  EXPECT_NEAR(std::log2(f / 1000), 0, 0.05) << f;
  fs::remove(path);
  EXPECT_FALSE(writeSpectrogram({}, path, error));
}

TEST(RenderAnalysis, PianoRollOfTheDocumentedExample) {
  std::ifstream f(std::string(KALIDOR_SOURCE_DIR) + "/docs/song-format.md");
  std::string doc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t a = doc.find("```\n", doc.find("<!-- example begin -->")), b = doc.find("<!-- example end -->");
  // The 4 skips the opening fence's three backticks and its newline; searching back from the end
  // marker finds the closing fence.
  std::string text = doc.substr(a + 4, doc.rfind("```", b) - a - 4);
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(compileSongText(text, "example.ks", image, error)) << error;
  SongData song;
  ASSERT_TRUE(decodeSongImage(image.data(), image.size(), song, error)) << error;
  std::string path = tempPath("roll.png");
  ASSERT_TRUE(writePianoRoll(song, "example", path, error)) << error;
  int w, h;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(readPng(path, w, h, rgb));
  EXPECT_GT(w, 400);
  EXPECT_GT(h, 200);
  // the first bass note (channel 1's red) is drawn at the left edge of the plot
  bool red = false;
  // Scanning the whole column keeps the test independent of the row the pitch lands on, and the
  // low green and blue limits keep white and grey pixels from matching.
  for (int y = 0; y < h && !red; ++y) {
    const uint8_t* p = &rgb[(size_t(y) * w + 43) * 3];
    red = p[0] > 150 && p[1] < 110 && p[2] < 110;
  }
  EXPECT_TRUE(red);
  fs::remove(path);
}

}  // namespace
}  // namespace kalidor
