// The engine's calls into the speech synthesizer: note-ons, note-offs and
// controllers 1-7 and 123-127 of channel 16, the per-block sequencer step with or without voices,
// the formant voice on channel 16 only; and the end-to-end check: a song image with a saw held on
// channel 16 and a text that holds "ah" and then "iy", rendered by the player and by
// kalidor-render, shows the formants moving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/speech/formant_check.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/files.h"
#include "tools/lib/wav.h"

namespace kalidor {
namespace {

// Oscillator 1 a falling saw (triangle with colour 0) at full level: every harmonic.
PatchDef sawPatch() {
  PatchDef p = test::neutralPatch();
  p.bytes[2] = 1;    // osc1 triangle
  p.bytes[6] = 0;    // colour 0: a falling saw
  p.bytes[7] = 127;  // level
  return p;
}

struct Engine {
  std::vector<uint8_t> map;
  std::unique_ptr<Synth> synth = std::make_unique<Synth>();
  const char* texts[256] = {};

  Engine(std::vector<const char*> list) {
    map = writePatchMap({sawPatch()});
    synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
    auto g = test::neutralGlobals();
    synth->setGlobals(g.data());
    for (size_t i = 0; i < list.size(); ++i) texts[i] = list[i];
    synth->speech.setTexts(texts);
  }
  void send(std::vector<uint8_t> bytes) {
    bytes.push_back(0xFD);
    synth->processEvents(bytes.data(), bytes.data() + bytes.size());
  }
  SpeechSynth::State& st() { return synth->speech.state; }
  // Renders whole blocks; returns the left samples.
  std::vector<float> blocks(int count) {
    std::vector<float> out(size_t(count) * 128 * 2);
    synth->render(out.data(), count * 128);
    std::vector<float> left(size_t(count) * 128);
    for (size_t i = 0; i < left.size(); ++i) left[i] = out[2 * i];
    return left;
  }
};

TEST(SpeechEngine, NoteOnOfChannel16ReleasesABangWait) {
  Engine e({"!ah"});
  e.blocks(1);
  ASSERT_EQ(e.st().waitNoteOn, 1);
  e.send({0x9E, 60, 100});  // channel 15: no effect on speech
  EXPECT_EQ(e.st().waitNoteOn, 1);
  e.send({0x9F, 60, 0});  // a note-on with velocity 0 is a note-off
  EXPECT_EQ(e.st().waitNoteOn, 1);
  e.send({0x9F, 60, 100});
  EXPECT_EQ(e.st().waitNoteOn, 0);
  e.blocks(1);
  EXPECT_EQ(e.st().phoneme, 10);
}

TEST(SpeechEngine, NoteOffsAndControllers123To127OfChannel16ReleaseAnUnderscoreWait) {
  std::vector<std::vector<uint8_t>> releases = {{0x8F, 60, 64}, {0x9F, 60, 0}};
  for (int c = 123; c <= 127; ++c) releases.push_back({0xBF, uint8_t(c), 0});
  for (const auto& release : releases) {
    Engine e({"_ah"});
    e.blocks(1);
    ASSERT_EQ(e.st().waitNoteOff, 1);
    e.send({0x8E, 60, 64});  // channel 15
    e.send({0xBE, 123, 0});
    e.send({0xBF, 122, 0});  // other controllers of channel 16
    e.send({0xBF, 120, 0});
    EXPECT_EQ(e.st().waitNoteOff, 1);
    e.send(release);
    EXPECT_EQ(e.st().waitNoteOff, 0) << int(release[0]) << " " << int(release[1]);
  }
}

TEST(SpeechEngine, ControllersFourAndFiveOfChannel16) {
  Engine e({"ah", "iy", "oh", "uh"});
  e.send({0xBE, 4, 70, 0xB0, 4, 3, 0xBE, 5, 0});  // other channels: nothing
  EXPECT_EQ(e.synth->speech.ticksPerStep, 3);
  EXPECT_EQ(e.synth->speech.formantScale, 1.0f);
  EXPECT_EQ(e.st().cursor, e.texts[0]);
  e.send({0xBF, 4, 70});
  EXPECT_EQ(e.synth->speech.ticksPerStep, 7);
  EXPECT_EQ(e.synth->channelControls[15].controller[4], 70);
  e.send({0xBF, 4, 63});
  EXPECT_EQ(e.synth->speech.ticksPerStep, 7);
  e.send({0xBF, 4, 3});
  EXPECT_EQ(e.st().cursor, e.texts[3]);
  e.send({0xB0 | 15, 5, 127});
  EXPECT_NEAR(e.synth->speech.formantScale, 1.4066f, 1e-4f);
}

TEST(SpeechEngine, TheSequencerStepsEveryBlockWithoutVoicesButTheVoiceStandsStill) {
  Engine e({"ahiy"});
  FilterSet current = e.st().current;
  auto out = e.blocks(30);  // ah is 18 blocks; iy starts at block 18
  EXPECT_EQ(e.st().currentRow, 17);
  EXPECT_EQ(std::memcmp(&current, &e.st().current, sizeof current), 0);
  EXPECT_EQ(e.st().noiseSeed, 0u);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(SpeechEngine, OnlyChannel16IsFilteredByTheFormantVoice) {
  // The empty text holds the silence frame: channel 16 is nearly mute, channel 15 is not.
  auto peak = [](const std::vector<float>& x) {
    double p = 0;
    for (float v : x) p = std::max(p, double(std::fabs(v)));
    return p;
  };
  Engine on16({});
  on16.send({0xCF, 0, 0x9F, 55, 100});
  double p16 = peak(on16.blocks(100));
  EXPECT_GT(on16.st().noiseSeed, 0u);  // the voice ran
  Engine on15({});
  on15.send({0xCE, 0, 0x9E, 55, 100});
  double p15 = peak(on15.blocks(100));
  EXPECT_EQ(on15.st().noiseSeed, 0u);
  EXPECT_GT(p15, 0.05);
  EXPECT_LT(p16, 0.01 * p15);
}

// The done-when song: a saw (note 55, 98 Hz) held on channel 16 and text 1, "!ah_!iy_", chosen by
// controller 4. A tick is 128 frames (one block): the first note sounds from tick 4 to tick 344
// ("ah"), the second from tick 360 to tick 700 ("iy"). A "!" must already be read when its
// note-on comes, hence the first note at tick 4 and the gap of 16 ticks.
std::vector<uint8_t> ahIySong() {
  SongData s = test::basicSong({sawPatch()}, test::neutralGlobals());
  s.texts = {" ", "!ah_!iy_"};
  ChannelEvents& ch = s.channels[15];
  ch.programs.push_back({0, 0});
  ch.controllers[4 - 1].push_back({0, 1});
  ch.notes = {{4, 55, 100}, {344, 55, 0}, {360, 55, 100}, {700, 55, 0}};
  return test::buildImage(s);
}

constexpr double sawHz = 97.99886;  // note 55: 130.8128 Hz x 2^(-5/12)

TEST(SpeechEngine, RenderedSongShowsTheFormantsMovingFromAhToIy) {
  std::vector<float> frames = test::renderSong(ahIySong(), 100000);
  std::vector<float> left(frames.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) left[i] = frames[2 * i];
  for (float v : left) ASSERT_TRUE(std::isfinite(v));
  // Half a second from the middle of each note.
  test::expectAhThenIy(left, 11025, 46080 + 11025, 22050, sawHz, 44100.0);
}

TEST(SpeechEngine, KalidorRenderOfTheSongShowsTheFormantsMovingFromAhToIy) {
  std::string image = test::scratchPath("speech_ah_iy.kimg");
  std::string wav = test::scratchPath("speech_ah_iy.wav");
  std::vector<uint8_t> bytes = ahIySong();
  std::string error;
  ASSERT_TRUE(writeFile(image, bytes.data(), bytes.size(), error)) << error;
  std::string command = std::string(KALIDOR_BINARY_DIR) + "/bin/kalidor-render " + image + " -o " + wav + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[512];
  std::string out;
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_TRUE(readFile(wav, bytes, error)) << error;
  std::vector<float> samples;
  int channels = 0;
  uint32_t rate = 0;
  ASSERT_TRUE(parseWav(bytes, samples, channels, rate));
  ASSERT_EQ(channels, 2);
  ASSERT_EQ(rate, 44100u);
  std::vector<float> left(samples.size() / 2);
  ASSERT_GT(left.size(), 90000u);
  for (size_t i = 0; i < left.size(); ++i) left[i] = samples[2 * i];
  test::expectAhThenIy(left, 11025, 46080 + 11025, 22050, sawHz, 44100.0);
}

}  // namespace
}  // namespace kalidor
