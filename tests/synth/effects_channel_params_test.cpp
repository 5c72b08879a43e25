// Channel parameters: the patch bytes converted with the clamp above 127, and Channel::updateParams,
// which skips setParams for a repeat of the last call, against a channel that sets every block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "player/song_writer.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Every field Channel::setParams writes, equal bit for bit.
void expectSameSettings(const Channel& a, const Channel& b, const char* step) {
  auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  EXPECT_TRUE(same(a.volumeGain, b.volumeGain)) << step;
  EXPECT_TRUE(same(a.reverbSendGain, b.reverbSendGain)) << step;
  EXPECT_TRUE(same(a.delaySendGain, b.delaySendGain)) << step;
  EXPECT_EQ(a.effectOrder, b.effectOrder) << step;
  const BassBoost &ba = a.bassBoost, &bb = b.bassBoost;
  EXPECT_EQ(ba.enabled, bb.enabled) << step;
  EXPECT_TRUE(same(ba.a1, bb.a1) && same(ba.a2, bb.a2) && same(ba.b0, bb.b0) && same(ba.b1, bb.b1) &&
              same(ba.b2, bb.b2))
      << step;
  const Distortion &da = a.distortion, &db = b.distortion;
  EXPECT_EQ(da.type, db.type) << step;
  EXPECT_TRUE(same(da.gain, db.gain) && same(da.outputScale, db.outputScale) && same(da.bias, db.bias) &&
              same(da.crushScale, db.crushScale))
      << step;
  EXPECT_EQ(da.crushStep, db.crushStep) << step;
  EXPECT_EQ(da.crushMask, db.crushMask) << step;
  EXPECT_EQ(da.holdStep, db.holdStep) << step;
  EXPECT_EQ(da.filterA.mode, db.filterA.mode) << step;
  EXPECT_TRUE(same(da.filterA.cutoff, db.filterA.cutoff) && same(da.filterA.damping, db.filterA.damping)) << step;
  EXPECT_TRUE(same(da.filterB.cutoff, db.filterB.cutoff) && same(da.filterB.damping, db.filterB.damping)) << step;
  const ModDelay &ma = a.modDelay, &mb = b.modDelay;
  EXPECT_TRUE(same(ma.wet, mb.wet) && same(ma.dry, mb.dry) && same(ma.feedback, mb.feedback)) << step;
  EXPECT_EQ(ma.delayLeft, mb.delayLeft) << step;
  EXPECT_EQ(ma.delayRight, mb.delayRight) << step;
  EXPECT_EQ(ma.rate, mb.rate) << step;
  EXPECT_EQ(ma.depth, mb.depth) << step;
  EXPECT_EQ(ma.phaseOffset, mb.phaseOffset) << step;
  const Compressor &ka = a.compressor, &kb = b.compressor;
  EXPECT_EQ(ka.mode, kb.mode) << step;
  EXPECT_EQ(ka.previousMode, kb.previousMode) << step;
  EXPECT_EQ(ka.lookahead, kb.lookahead) << step;
  EXPECT_TRUE(same(ka.detectorScale, kb.detectorScale) && same(ka.ratio, kb.ratio) &&
              same(ka.outputGain, kb.outputGain) && same(ka.attack, kb.attack) && same(ka.release, kb.release))
      << step;
}

// A channel with every unit on: compressor peak linked with lookahead, bass boost, crush, chorus.
std::vector<float> busyParams() {
  std::vector<float> p(channelParamCount);
  const float values[channelParamCount] = {100, 40, 30, 0,                       // volume, sends, order
                                           90,                                    // bass boost
                                           3, 40, 20, 1,                          // crush
                                           96, 90, 10, 20, 64, 40, 96,            // chorus
                                           1, 1, 1, 20, 30, 64, 20, 40, 70};      // compressor
  for (int j = 0; j < channelParamCount; ++j) p[j] = values[j];
  return p;
}

struct Pair {
  std::unique_ptr<Channel> updated = std::make_unique<Channel>();  // updateParams
  std::unique_ptr<Channel> direct = std::make_unique<Channel>();   // setParams every block
  std::vector<float> lines[4];
  explicit Pair(int lineLength) { attach(lineLength); }
  void attach(int lineLength) {
    for (auto& l : lines) l.assign(lineLength, 0.0f);
    updated->modDelay.attach(lines[0].data(), lines[1].data(), lineLength - 1);
    direct->modDelay.attach(lines[2].data(), lines[3].data(), lineLength - 1);
  }
};

TEST(EffectsChannelParams, UpdateParamsMatchesSettingEveryBlock) {
  const std::vector<float> base = busyParams();
  std::vector<float> rmsSides = base;
  rmsSides[16] = 4;  // detector 3 (RMS per side): a change of mode resets the detector
  std::vector<float> ulp = base;
  ulp[13] = std::nextafter(ulp[13], 128.0f);  // chorus rate one float step up
  std::vector<float> negativeZero = base;
  negativeZero[3] = -0.0f;  // the same order, other bits
  SynthRates r44{}, r48{};
  r48.setSampleRate(48000);
  enum Action { Set, Init, Attach4096 };
  struct Step {
    const char* name;
    Action action;
    const std::vector<float>* params;
    const SynthRates* rates;
  } steps[] = {
      {"first", Set, &base, &r44},
      {"repeat", Set, &base, &r44},
      {"mode change", Set, &rmsSides, &r44},
      {"repeat after mode change", Set, &rmsSides, &r44},
      {"mode back", Set, &base, &r44},
      {"one float step", Set, &ulp, &r44},
      {"negative zero", Set, &negativeZero, &r44},
      {"negative zero repeated", Set, &negativeZero, &r44},
      {"rate change", Set, &base, &r48},
      {"repeat at the new rate", Set, &base, &r48},
      {"rate back", Set, &base, &r44},
      {"init", Init, nullptr, nullptr},
      {"same after init", Set, &base, &r44},
      {"longer lines", Attach4096, nullptr, nullptr},
      {"same on the longer lines", Set, &base, &r44},
      {"repeat on the longer lines", Set, &base, &r44},
  };
  Pair pair(channelDelayLength);
  for (Channel* ch : {pair.updated.get(), pair.direct.get()}) {
    std::memset(static_cast<void*>(ch), 0, sizeof(Channel));
  }
  pair.attach(channelDelayLength);
  pair.updated->init();
  pair.direct->init();
  const int n = 128;
  std::vector<float> scratch(2 * maxBlockLength);
  int block = 0;
  for (const Step& s : steps) {
    if (s.action == Init) {
      pair.updated->init();
      pair.direct->init();
      continue;
    }
    if (s.action == Attach4096) {
      pair.attach(4096);
      pair.updated->init();
      pair.direct->init();
      continue;
    }
    pair.updated->updateParams(s.params->data(), *s.rates);
    pair.direct->setParams(s.params->data(), *s.rates);
    expectSameSettings(*pair.updated, *pair.direct, s.name);
    std::vector<float> in(2 * n);
    for (int i = 0; i < n; ++i) {
      in[2 * i] = 0.8f * std::sin(0.031f * float(i + n * block));
      in[2 * i + 1] = 0.7f * std::cos(0.047f * float(i + n * block));
    }
    std::vector<float> out[2], master[2], reverb[2], delay[2];
    Channel* channels[2] = {pair.updated.get(), pair.direct.get()};
    for (int k = 0; k < 2; ++k) {
      out[k] = in;
      master[k].assign(2 * n, 0.0f);
      reverb[k].assign(n, 0.0f);
      delay[k].assign(n, 0.0f);
      channels[k]->render(out[k].data(), master[k].data(), reverb[k].data(), delay[k].data(), scratch.data(), n);
    }
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0) << s.name;
    EXPECT_EQ(std::memcmp(master[0].data(), master[1].data(), master[0].size() * sizeof(float)), 0) << s.name;
    EXPECT_EQ(std::memcmp(reverb[0].data(), reverb[1].data(), reverb[0].size() * sizeof(float)), 0) << s.name;
    EXPECT_EQ(std::memcmp(delay[0].data(), delay[1].data(), delay[0].size() * sizeof(float)), 0) << s.name;
    ++block;
  }
  // The chorus ran on every block.
  EXPECT_NE(pair.updated->modDelay.writeIndex, 0);
}

// A patch map written by hand: one program whose channel bytes run through values on both sides
// of 127 (a byte above counts as 127), with the given routes.
std::vector<uint8_t> channelBytesMap(int shift, const std::vector<ModRouteDef>& routes) {
  PatchDef p = test::sinePatch();
  const uint8_t values[] = {0, 1, 63, 64, 126, 127, 128, 129, 200, 254, 255};
  for (int j = 0; j < patchChannelBytes; ++j) p.bytes[patchVoiceBytes + j] = values[(j + shift) % 11];
  p.routes = routes;
  return writePatchMap({p});
}

TEST(EffectsChannelParams, ChannelBytesConvertWithTheClampAtEveryPosition) {
  for (int shift = 0; shift < 11; ++shift) {
    std::vector<uint8_t> map = channelBytesMap(shift, {});
    auto synth = std::make_unique<Synth>();
    synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
    synth->evaluateChannelParams(0);
    const uint8_t* bytes = map.data() + 4 + patchVoiceBytes;
    for (int j = 0; j < patchChannelBytes; ++j) {
      const float expected = bytes[j] > 127 ? 127.0f : float(bytes[j]);
      EXPECT_EQ(synth->channelParams[0][j], expected) << shift << " " << j;
    }
  }
}

// The engine's channels against channels set every block from the same parameters, while
// controllers change, a route feeds the reverb send back into itself and the program changes.
TEST(EffectsChannelParams, EngineChannelsMatchSettingEveryBlock) {
  PatchDef a = test::sinePatch();
  const std::vector<float> busy = busyParams();
  for (int j = 0; j < patchChannelBytes; ++j) a.bytes[patchVoiceBytes + j] = uint8_t(busy[j]);
  // Controller 1 to the compressor mode, controller 7 to the volume, the channel's own reverb send
  // gain (source 0) to the reverb send.
  a.routes = {{1, 127, 75}, {7, 20, 59}, {0, 127, 60}};
  PatchDef b = a;
  b.bytes[patchVoiceBytes + 9] = 64;  // chorus off
  b.routes = {{2, 0, 72}};             // controller 2 lowers the chorus rate
  std::vector<uint8_t> map = writePatchMap({a, b});
  auto synth = std::make_unique<Synth>();
  synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  std::vector<std::unique_ptr<Channel>> direct;
  std::vector<std::vector<float>> lines;
  for (int c = 0; c < channelCount; ++c) {
    direct.push_back(std::make_unique<Channel>());
    std::memset(static_cast<void*>(direct[c].get()), 0, sizeof(Channel));
    lines.emplace_back(channelDelayLength);
    lines.emplace_back(channelDelayLength);
    direct[c]->modDelay.attach(lines[2 * c].data(), lines[2 * c + 1].data(), channelDelayLength - 1);
    direct[c]->init();
  }
  struct Event {
    int block;
    std::vector<uint8_t> bytes;
  } events[] = {
      {3, {0xB0, 1, 40}},          // compressor mode up
      {6, {0xB0, 7, 20}},          // volume down
      {9, {0xC0, 1}},              // program 1 on channel 0
      {12, {0xB0, 2, 90}},         // chorus rate
      {15, {0xC0, 0, 0xB1, 1, 5}},  // back to program 0; channel 1 controller 1
  };
  const char* changed = "";
  for (int block = 0; block < 20; ++block) {
    for (const Event& e : events) {
      if (e.block != block) continue;
      std::vector<uint8_t> bytes = e.bytes;
      bytes.push_back(0xFD);
      synth->processEvents(bytes.data(), bytes.data() + bytes.size());
      changed = "after an event";
    }
    synth->updateBlock();
    for (int c = 0; c < channelCount; ++c) {
      direct[c]->setParams(synth->channelParams[c], synth->rates);
      expectSameSettings(synth->channels[c], *direct[c], changed);
      if (::testing::Test::HasFailure()) FAIL() << "block " << block << " channel " << c;
    }
    changed = "repeat";
  }
  // The routes did reach the channel: controller 7 lowers the volume below the patch byte.
  EXPECT_LT(synth->channelParams[0][0], 100.0f);
}

}  // namespace
}  // namespace kalidor
