// End to end (issue 3): a sine patch at note 69 played from a small song image, through the
// engine, the song player and kalidor-render, gives a 220.000 Hz tone, silence before the block in
// which the note starts and silence again after its release. The globals are neutral (no reverb
// input, delay off, compressor off, high cut bypassed, the slowest low cut) and the patch has no
// sends, so the master bus holds only the dry channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/files.h"
#include "tools/lib/wav.h"

// Counts the allocations of the whole program, to show that rendering makes none.
static size_t allocations = 0;
void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kalidor {
namespace {

// The frequency of a tone from its zero crossings (both directions, linearly interpolated),
// fitted by least squares to crossing index: robust to a slowly changing offset.
double measureFrequency(const std::vector<float>& interleaved, size_t from, size_t to, int side = 0) {
  std::vector<double> times;
  for (size_t i = from + 1; i < to; ++i) {
    double a = interleaved[2 * (i - 1) + side], b = interleaved[2 * i + side];
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) times.push_back(double(i - 1) + a / (a - b));
  }
  if (times.size() < 4) return 0;
  double n = double(times.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = 0; k < times.size(); ++k) {
    sx += double(k);
    sy += times[k];
    sxx += double(k) * double(k);
    sxy += double(k) * times[k];
  }
  double halfPeriod = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return 44100.0 / (2.0 * halfPeriod);
}

float peakOf(const std::vector<float>& interleaved, size_t from, size_t to) {
  float peak = 0;
  for (size_t i = 2 * from; i < 2 * to; ++i) peak = std::max(peak, std::fabs(interleaved[i]));
  return peak;
}

// Expected level of the held note: osc level 127/128 × envelope 127/128 × pan 0.70710677 ×
// channel volume 127/128 × 0.6.
const float heldPeak = 127.0f / 128 * (127.0f / 128) * 0.70710677f * (127.0f * 0.0078125f * 0.6f);

TEST(VoiceRender, EngineSineNoteAndFirstBlockRamp) {
  auto map = writePatchMap({test::sinePatch()});
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  auto g = test::neutralGlobals();
  synth->setGlobals(g.data());
  std::vector<uint8_t> note = {0x90, 69, 100, 0xFD};
  synth->processEvents(note.data(), note.data() + note.size());
  const int frames = 44100;
  std::vector<float> out(2 * frames);
  synth->render(out.data(), frames);
  EXPECT_NEAR(measureFrequency(out, 256, frames), 220.00001, 0.0005);
  EXPECT_NEAR(peakOf(out, 256, frames), heldPeak, heldPeak * 0.01f);
  // Both sides alike at pan 64.
  for (int i = 0; i < frames; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  // The first block ramps linearly from 0 up to the held level: sample i has the gain
  // i/128 × 127/128 on a sine that starts at phase 0 (then the master low cut, modelled here).
  double lowCut = 0;
  for (int i = 0; i < 128; ++i) {
    double phase = double(uint32_t(uint64_t(i) * 21426142u)) / 4294967296.0;
    double x = heldPeak * (double(i) / 128) * std::sin(2 * M_PI * phase);
    double expected = x - lowCut;
    lowCut += 0.00006103515625 * expected;
    ASSERT_NEAR(out[2 * i], expected, 2e-6) << i;
  }
  EXPECT_EQ(out[0], 0.0f);
}

// The song: program 0 on channel 1 at tick 0, note 69 at tick 50, its note-off at tick 400, at
// 500 000 us per quarter (172.27 frames per tick), so that the note falls inside a block.
SongData sineSong() {
  SongData s = test::basicSong({test::sinePatch()}, test::neutralGlobals());
  s.tempos = {{0, 500000}};
  s.channels[0].programs.push_back({0, 0});
  s.channels[0].notes.push_back({50, 69, 100});
  s.channels[0].notes.push_back({400, 69, 0});
  return s;
}

// Frames of a tick from tick 0 at 500 000 us per quarter: t × 500000 × 441 / (128 × 10000).
uint32_t frameOfTick(uint32_t tick) { return uint32_t(uint64_t(tick) * 220500000u / 1280000u); }
uint32_t nextBlock(uint32_t frame) { return (frame + 127) / 128 * 128; }

struct SongTimes {
  uint32_t noteFrame = frameOfTick(50), offFrame = frameOfTick(400);
  uint32_t start = nextBlock(noteFrame), end = nextBlock(offFrame);
};

TEST(VoiceRender, SongTimesFallInsideBlocks) {
  SongTimes t;
  EXPECT_EQ(t.noteFrame, 8613u);
  EXPECT_EQ(t.start, 8704u);
  EXPECT_EQ(t.offFrame, 68906u);
  EXPECT_EQ(t.end, 68992u);
}

// What follows the release block is only the tail of the master low cut (a one-pole DC blocker
// with coefficient (1/128)^2): with no input its output y decays as y' = −(−y + c × y).
void expectOnlyTheLowCutTail(const std::vector<float>& out, size_t from, size_t to) {
  const float c = 0.00006103515625f;
  for (size_t k = from; k + 1 < to; ++k) {
    for (int side = 0; side < 2; ++side) {
      float y = out[2 * k + side];
      float l = -y;
      float next = 0.0f - (l + c * (0.0f - l));
      ASSERT_NEAR(out[2 * (k + 1) + side], next, 1e-7f) << k;
    }
  }
  // The tail is far below the note: the DC blocker holds about A × c / ω at 220 Hz.
  EXPECT_LT(peakOf(out, from, to), heldPeak * 0.005f);
}

// Notes on every channel with oscillators, filters, distortion, envelopes and LFOs all busy: the
// engine's render and event handling allocate nothing.
TEST(VoiceRender, RenderingAllocatesNothing) {
  PatchDef busy = test::sinePatch();
  const uint8_t bytes[][2] = {{2, 1}, {6, 40}, {8, 2}, {12, 70}, {13, 100}, {14, 4}, {18, 90}, {19, 60},
                              {20, 1}, {21, 80}, {23, 3}, {26, 2}, {28, 3}, {30, 10}, {32, 20}, {44, 3},
                              {47, 90}, {51, 4}, {54, 64}, {57, 50}};
  for (auto& b : bytes) busy.bytes[b[0]] = b[1];
  busy.routes = {{10, 100, 21}, {11, 90, 6}, {9, 80, 12}};
  auto map = writePatchMap({busy, test::sinePatch()});
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  auto g = test::builtinGlobals();
  synth->setGlobals(g.data());
  std::vector<float> out(2 * 4096);
  std::vector<uint8_t> events;
  for (int c = 0; c < 16; ++c) {
    events.insert(events.end(), {uint8_t(0xC0 | c), uint8_t(c % 2), uint8_t(0x90 | c), uint8_t(40 + 3 * c), 100,
                                 uint8_t(0x90 | c), uint8_t(47 + 3 * c), 90});
  }
  events.push_back(0xFD);
  std::vector<uint8_t> off = {0xB0, 123, 0, 0xB5, 123, 0, 0xFD};
  const size_t before = allocations;
  synth->processEvents(events.data(), events.data() + events.size());
  synth->render(out.data(), 4096);
  synth->processEvents(off.data(), off.data() + off.size());
  synth->render(out.data(), 4096);
  EXPECT_EQ(allocations, before);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  auto probe = std::make_unique<int>(1);  // the counter does count
  EXPECT_EQ(allocations, before + 1);
  int32_t counts[17];
  synth->getVoiceUsage(counts);
  EXPECT_GT(counts[16], 20);
}

TEST(VoiceRender, SongImageThroughThePlayer) {
  SongTimes t;
  auto image = test::buildImage(sineSong());
  const uint32_t frames = t.end + 3 * 44100;
  auto out = test::renderSong(image, frames);
  // Silence up to the block in which the note is heard; sound in that block.
  for (uint32_t i = 0; i < 2 * t.start; ++i) ASSERT_EQ(out[i], 0.0f) << i / 2;
  EXPECT_GT(peakOf(out, t.start, t.start + 128), 0.1f);
  // The held note: 220.000 Hz at the expected level.
  EXPECT_NEAR(measureFrequency(out, t.start + 256, t.end), 220.00001, 0.0005);
  EXPECT_NEAR(measureFrequency(out, t.start + 256, t.end, 1), 220.00001, 0.0005);
  EXPECT_NEAR(peakOf(out, t.start + 256, t.end), heldPeak, heldPeak * 0.01f);
  // The note-off comes inside the block before t.end, which still sounds; from t.end on the voice
  // has ended (envelope 1, release 0) and only the low cut's tail remains.
  EXPECT_GT(peakOf(out, t.end - 128, t.end), 0.1f);
  expectOnlyTheLowCutTail(out, t.end, frames);
}

struct Rendered {
  std::vector<float> samples;
  int channels = 0;
  uint32_t rate = 0;
  size_t bytes = 0;
};

Rendered runRender(const std::string& image, const std::string& wav, const std::string& options) {
  std::string command = std::string(KALIDOR_BINARY_DIR) + "/bin/kalidor-render " + image + " -o " + wav + options;
  EXPECT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
  Rendered r;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(readFile(wav, bytes, error)) << error;
  EXPECT_TRUE(parseWav(bytes, r.samples, r.channels, r.rate));
  r.bytes = bytes.size();
  return r;
}

TEST(VoiceRender, KalidorRenderOfTheImage) {
  SongTimes t;
  auto image = test::buildImage(sineSong());
  std::string path = test::scratchPath("voice_render_sine.kimg");
  std::string error;
  ASSERT_TRUE(writeFile(path, image.data(), image.size(), error)) << error;

  // 16-bit, the default: up to the last event, then four seconds.
  Rendered pcm = runRender(path, test::scratchPath("voice_render_sine.wav"), "");
  ASSERT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.rate, 44100u);
  const size_t frames = pcm.samples.size() / 2;
  EXPECT_EQ(frames, size_t(t.offFrame) + 4 * 44100);
  EXPECT_EQ(pcm.bytes, 44 + 4 * frames);
  for (size_t i = 0; i < 2 * size_t(t.start); ++i) ASSERT_EQ(pcm.samples[i], 0.0f) << i / 2;
  EXPECT_GT(peakOf(pcm.samples, t.start, t.start + 128), 0.1f);
  EXPECT_NEAR(measureFrequency(pcm.samples, t.start + 256, t.end), 220.0, 0.0005);
  EXPECT_NEAR(peakOf(pcm.samples, t.start + 256, t.end), heldPeak, heldPeak * 0.01f);
  // After the release: the low cut's tail is below 0.5 % of the note and rounds to exact 16-bit
  // silence within about two seconds.
  EXPECT_LT(peakOf(pcm.samples, t.end, frames), heldPeak * 0.005f);
  for (size_t i = 2 * (frames - 44100); i < 2 * frames; ++i) ASSERT_EQ(pcm.samples[i], 0.0f) << i / 2;

  // 32-bit float: the same samples as the player renders in memory.
  Rendered f32 = runRender(path, test::scratchPath("voice_render_sine_f32.wav"), " --format f32");
  auto memory = test::renderSong(image, uint32_t(frames));
  ASSERT_EQ(f32.samples.size(), memory.size());
  EXPECT_EQ(f32.samples, memory);
}

}  // namespace
}  // namespace kalidor
