// Whole songs through the channel effects and the global stages: the reverb tail after a short
// note, the stereo echo distances of the global delay, and a channel without sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "player/song_player.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// One tick is 128 frames at 128 ticks per quarter and 371 519 us per quarter.
struct Rendered {
  std::vector<float> frames;  // interleaved
  int voiceEnd = -1;          // first block start at which no voice is active any more
};

Rendered renderNote(float reverbSend, float delaySend, const std::vector<uint8_t>& globals, int frames) {
  PatchDef p = test::sinePatch();
  p.bytes[60] = uint8_t(reverbSend);
  p.bytes[61] = uint8_t(delaySend);
  SongData s = test::basicSong({p}, globals);
  s.channels[0].notes = {{0, 60, 100}, {32, 60, 0}};  // 4096 frames
  auto image = test::buildImage(s);
  auto player = std::make_unique<SongPlayer>();
  ReadError err;
  EXPECT_TRUE(player->load(image.data(), image.size(), &err)) << err.message;
  player->play();
  Rendered r;
  r.frames.resize(2 * size_t(frames));
  for (int i = 0; i < frames; i += 128) {
    player->render(reinterpret_cast<StereoFrame*>(r.frames.data() + 2 * i), uint32_t(std::min(128, frames - i)));
    int32_t usage[17];
    player->synth().getVoiceUsage(usage);
    if (usage[16] == 0 && r.voiceEnd < 0) r.voiceEnd = i + 128;
  }
  return r;
}

double energy(const std::vector<float>& s, int from, int to) {
  double e = 0;
  for (int i = from; i < to; ++i) e += double(s[2 * i]) * s[2 * i] + double(s[2 * i + 1]) * s[2 * i + 1];
  return e;
}

// First frame of a side at which two renders differ, or -1.
int firstDifference(const std::vector<float>& a, const std::vector<float>& b, int side, int from = 0) {
  for (size_t i = from; i < a.size() / 2; ++i)
    if (a[2 * i + side] != b[2 * i + side]) return int(i);
  return -1;
}

int firstNonzero(const std::vector<float>& a, int side) {
  for (size_t i = 0; i < a.size() / 2; ++i)
    if (a[2 * i + side] != 0.0f) return int(i);
  return -1;
}

TEST(EffectsRender, ReverbTailOutlastsTheVoice) {
  const int frames = 44100 * 4;
  auto g = test::builtinGlobals();
  g[4] = 64;  // global delay off: only the reverb differs
  auto wet = renderNote(127, 0, g, frames);
  auto dry = renderNote(0, 0, g, frames);
  ASSERT_EQ(wet.voiceEnd, dry.voiceEnd);
  ASSERT_GT(wet.voiceEnd, 4096);
  ASSERT_LT(wet.voiceEnd, 4096 + 1024);
  const int end = wet.voiceEnd, second = 44100;
  // The send reaches the reverb, whose first output comes with the shortest comb.
  EXPECT_EQ(firstDifference(wet.frames, dry.frames, 0), firstNonzero(dry.frames, 0) + 1309);
  EXPECT_EQ(firstDifference(wet.frames, dry.frames, 1), firstNonzero(dry.frames, 1) + 1327);
  // After the voice: the dry render holds only the tone filter's low-cut residue, the wet one a
  // tail that falls second by second.
  double previous = energy(wet.frames, end, end + second / 4);
  EXPECT_GT(previous, 100.0);
  EXPECT_LT(energy(dry.frames, end + 128, end + second / 4), 1e-2);
  for (int t = end + second / 4; t + second / 2 <= frames; t += second / 2) {
    double e = energy(wet.frames, t, t + second / 2);
    EXPECT_LT(e, previous) << t;
    EXPECT_GT(e, 1000 * energy(dry.frames, t, t + second / 2)) << t;
    previous = e;
  }
  // About 60 dB in 2.7 s at low frequencies: more than 30 dB from the first to the third second.
  double first = energy(wet.frames, end, end + second), third = energy(wet.frames, end + 2 * second, end + 3 * second);
  EXPECT_GT(10 * std::log10(first / third), 30.0);
}

TEST(EffectsRender, GlobalDelayEchoesAtTheBuiltInDistances) {
  // Delay mix 100 (wet 0.5625), feedback 80 (0.25), times 62 and 66 at 248 samples per step:
  // delayLeft = 15376 with its tap one sample nearer, delayRight = 16368.
  const int frames = 44100 * 3 / 2 + 16384;
  auto g = test::builtinGlobals();
  g[3] = 0;  // no reverb input
  auto echo = renderNote(0, 127, g, frames);
  auto dry = renderNote(0, 0, g, frames);
  const int startL = firstNonzero(dry.frames, 0), startR = firstNonzero(dry.frames, 1);
  ASSERT_GE(startL, 0);
  EXPECT_EQ(firstDifference(echo.frames, dry.frames, 0) - startL, 15375);
  EXPECT_EQ(firstDifference(echo.frames, dry.frames, 1) - startR, 16368);
  // The second echo, a quarter of the first, one delay later.
  auto peak = [&](int side, int from, int length) {
    double m = 0;
    for (int i = from; i < from + length; ++i)
      m = std::max(m, double(std::fabs(echo.frames[2 * i + side] - dry.frames[2 * i + side])));
    return m;
  };
  double dryPeak = 0;
  for (int i = startL; i < startL + 4096; ++i) dryPeak = std::max(dryPeak, double(std::fabs(dry.frames[2 * i])));
  const double firstL = peak(0, startL + 15375, 4096), secondL = peak(0, startL + 2 * 15375, 4096);
  const double firstR = peak(1, startR + 16368, 4096), secondR = peak(1, startR + 2 * 16368, 4096);
  // send = (L + R) × 0.6 × volume: twice the dry level, times the wet 0.5625.
  EXPECT_NEAR(firstL / dryPeak, 2 * 0.6 * 0.5625, 0.1);
  EXPECT_NEAR(firstR / dryPeak, 2 * 0.6 * 0.5625, 0.1);
  EXPECT_NEAR(secondL / firstL, 0.25, 0.03);
  EXPECT_NEAR(secondR / firstR, 0.25, 0.03);
  // Between the echoes the difference is only the tone filter's residue.
  EXPECT_LT(peak(0, startL + 15375 + 6000, 8000), 0.01 * firstL);
}

TEST(EffectsRender, WithoutSendsTheChannelFeedsOnlyTheMaster) {
  std::vector<uint8_t> map = writePatchMap({test::sinePatch()});
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  auto g = test::builtinGlobals();
  synth->setGlobals(g.data());
  const uint8_t on[] = {0x90, 60, 100, 0xFD};
  synth->processEvents(on, on + sizeof on);
  std::vector<float> out(2 * 128);
  double master = 0;
  for (int b = 0; b < 40; ++b) {
    synth->render(out.data(), 128);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(synth->reverbSendBuffer[i], 0.0f) << b;
      ASSERT_EQ(synth->delaySendBuffer[i], 0.0f) << b;
      master += std::fabs(out[2 * i]) + std::fabs(out[2 * i + 1]);
    }
  }
  EXPECT_GT(master, 100.0);
  // And so the output does not depend on the reverb or the delay settings at all.
  const int frames = 44100;
  auto plain = renderNote(0, 0, g, frames);
  auto other = g;
  other[0] = 100;
  other[3] = 127;  // reverb input at full gain
  other[4] = 0;    // delay wet -1
  other[5] = 127;
  auto same = renderNote(0, 0, other, frames);
  EXPECT_EQ(firstDifference(plain.frames, same.frames, 0), -1);
  EXPECT_EQ(firstDifference(plain.frames, same.frames, 1), -1);
  // With the sends on, both buses carry the channel.
  PatchDef p = test::sinePatch();
  p.bytes[60] = 64;
  p.bytes[61] = 64;
  map = writePatchMap({p});
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  synth->setGlobals(g.data());
  synth->processEvents(on, on + sizeof on);
  double reverb = 0, delay = 0;
  for (int b = 0; b < 10; ++b) {
    synth->render(out.data(), 128);
    for (int i = 0; i < 128; ++i) {
      reverb += std::fabs(synth->reverbSendBuffer[i]);
      delay += std::fabs(synth->delaySendBuffer[i]);
    }
  }
  EXPECT_GT(reverb, 10.0);
  EXPECT_EQ(reverb, delay);  // equal send values give equal gains
}

TEST(EffectsRender, AChannelWithoutVoicesFreezesItsEffects) {
  PatchDef p = test::sinePatch();
  p.bytes[68] = 100;  // chorus on
  p.bytes[70] = 20;
  p.bytes[71] = 30;
  p.bytes[72] = 64;
  p.bytes[73] = 40;
  p.bytes[75] = 1;    // compressor: peak, linked
  p.bytes[79] = 20;
  std::vector<uint8_t> map = writePatchMap({p});
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  auto g = test::builtinGlobals();
  synth->setGlobals(g.data());
  const uint8_t on[] = {0x90, 60, 100, 0xFD}, off[] = {0x90, 60, 0, 0xFD};
  std::vector<float> out(2 * 128);
  synth->processEvents(on, on + sizeof on);
  for (int b = 0; b < 20; ++b) synth->render(out.data(), 128);
  synth->processEvents(off, off + sizeof off);
  int32_t usage[17];
  for (int b = 0; b < 20; ++b) {
    synth->render(out.data(), 128);
    synth->getVoiceUsage(usage);
    if (usage[0] == 0) break;
  }
  ASSERT_EQ(usage[0], 0);
  synth->render(out.data(), 128);  // the block after the last voice's
  const Channel& ch = synth->channels[0];
  const int32_t w = ch.modDelay.writeIndex;
  const uint32_t phase = ch.modDelay.phase;
  const float gain = ch.compressor.gainLeft, peak = ch.compressor.peakLeft;
  const std::vector<float> line(synth->channelDelayLines[0][0], synth->channelDelayLines[0][0] + channelDelayLength);
  for (int b = 0; b < 50; ++b) synth->render(out.data(), 128);
  EXPECT_EQ(ch.modDelay.writeIndex, w);
  EXPECT_EQ(ch.modDelay.phase, phase);
  EXPECT_EQ(ch.compressor.gainLeft, gain);
  EXPECT_EQ(ch.compressor.peakLeft, peak);
  EXPECT_TRUE(std::equal(line.begin(), line.end(), synth->channelDelayLines[0][0]));
  // A new note resumes from there.
  synth->processEvents(on, on + sizeof on);
  synth->render(out.data(), 128);
  EXPECT_EQ(ch.modDelay.writeIndex, (w + 128) & (channelDelayLength - 1));
  EXPECT_EQ(ch.modDelay.phase, phase + 128 * ch.modDelay.rate);
}

}  // namespace
}  // namespace kalidor
