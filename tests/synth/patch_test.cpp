// Patch evaluation: base values, modulation routes and the clamp after every route.
#include <gtest/gtest.h>

#include <memory>

#include "player/song_writer.h"
#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// The synth is given a pointer into map, so the bytes are kept beside it; declared first, they are
// also destroyed last.
struct Engine {
  std::vector<uint8_t> map;
  std::unique_ptr<Synth> synth = std::make_unique<Synth>();
  explicit Engine(const PatchDef& patch) {
    map = writePatchMap({patch});
    synth->init(PatchMap{map.data(), uint32_t(map.size())}, 44100);
  }
  void send(std::vector<uint8_t> bytes) { synth->processEvents(bytes.data(), bytes.data() + bytes.size()); }
};

// Replaces the sine patch's own routes, so that only those of the test act.
PatchDef patchWith(std::vector<ModRouteDef> routes) {
  PatchDef p = test::sinePatch();
  p.routes = routes;
  return p;
}

TEST(Patch, NoRoutesGiveThePatchBytes) {
  PatchDef p = patchWith({});
  // 37 is odd, so the 85 values all differ (0, 37, 74, 111, 20 and so on) and a parameter read
  // from the wrong byte shows.
  for (int i = 0; i < 85; ++i) p.bytes[i] = uint8_t((i * 37) % 128);
  p.bytes[84] = 4;
  Engine e(p);
  e.send({0x90, 60, 100, 0xFD});
  e.synth->evaluateVoiceParams(0);
  e.synth->evaluateChannelParams(0);
  for (int i = 0; i < 59; ++i) EXPECT_EQ(e.synth->voiceParams[0][i], float(p.bytes[i])) << i;
  for (int j = 0; j < 25; ++j) EXPECT_EQ(e.synth->channelParams[0][j], float(p.bytes[59 + j])) << j;
}

TEST(Patch, VoiceRoutes) {
  struct Case {
    const char* name;
    // Source, amount, destination. An amount counts as (amount - 64) / 64, so 127 is 0.984375 and
    // velocity 100 on a base of 10 gives 108.4375. In "clamp then route" 64 + 98.4375 is cut to
    // 128 before 100 is taken off, leaving 28; a single clamp at the end would give 62.4375.
    std::vector<ModRouteDef> routes;
    uint8_t base;
    int dest, note, velocity;
    float expected;
  } cases[] = {
      {"velocity", {{0, 127, 37}}, 10, 37, 60, 100, 108.4375f},
      {"velocity clamped", {{0, 127, 37}}, 10, 37, 60, 127, 128.0f},
      {"note 36 raises", {{12, 0, 1}}, 64, 1, 36, 100, 88.0f},
      {"note 60 lowers", {{12, 0, 1}}, 64, 1, 60, 100, 40.0f},
      {"amount 64 adds nothing", {{0, 64, 30}}, 100, 30, 60, 100, 100.0f},
      {"clamp then route", {{1, 127, 30}, {1, 0, 30}}, 64, 30, 60, 100, 28.0f},
      {"destination 84 and up", {{0, 127, 90}}, 64, 30, 60, 100, 64.0f},
  };
  for (const Case& c : cases) {
    PatchDef p = patchWith(c.routes);
    p.bytes[c.dest] = c.base;
    Engine e(p);
    // Sets controller 1, the source of "clamp then route", before the note starts.
    e.send({0xB0, 1, 100, 0xFD});
    e.send({0x90, uint8_t(c.note), uint8_t(c.velocity), 0xFD});
    e.synth->evaluateVoiceParams(0);  // now with the note and velocity of this note
    EXPECT_FLOAT_EQ(e.synth->voiceParams[0][c.dest], c.expected) << c.name;
  }
}

TEST(Patch, NegativeResultsClampToZero) {
  PatchDef p = patchWith({{0, 0, 30}});
  p.bytes[30] = 20;
  Engine e(p);
  e.send({0x90, 60, 100, 0xFD});
  e.synth->evaluateVoiceParams(0);
  EXPECT_EQ(e.synth->voiceParams[0][30], 0.0f);
  // EXPECT_EQ takes -0 for 0, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(e.synth->voiceParams[0][30]));
}

TEST(Patch, ChannelRoutes) {
  struct Case {
    const char* name;
    std::vector<ModRouteDef> routes;
    int param;
    // No event is sent, so 125.015625 is 127 * 0.984375: controller 7 stands at 127 after init.
    float expected;
  } cases[] = {
      {"controller 7 to volume", {{7, 127, 59}}, 0, 125.015625f},
      {"voice-only source skipped", {{8, 127, 83}}, 24, 64.0f},
      {"voice destination not in channel", {{7, 127, 20}}, 0, 0.0f},
  };
  for (const Case& c : cases) {
    PatchDef p = patchWith(c.routes);
    // With a base of 0 the volume is the route's share alone, and stays 0 if a voice destination
    // is rightly passed over.
    p.bytes[59] = 0;
    Engine e(p);
    e.synth->evaluateChannelParams(0);
    EXPECT_FLOAT_EQ(e.synth->channelParams[0][c.param], c.expected) << c.name;
  }
}

TEST(Patch, ChannelVelocityRouteReadsTheReverbSendGain) {
  PatchDef p = patchWith({{7, 127, 59}, {0, 127, 60}});
  p.bytes[59] = 0;
  p.bytes[60] = 10;
  Engine e(p);
  e.synth->evaluateChannelParams(0);  // first: the gain is 0 after init
  EXPECT_FLOAT_EQ(e.synth->channelParams[0][1], 10.0f);
  // Taken before the second evaluation, which reads this gain as its source and may then set it
  // anew.
  float gain = e.synth->channels[0].reverbSendGain;
  e.synth->evaluateChannelParams(0);
  EXPECT_FLOAT_EQ(e.synth->channelParams[0][1], 10.0f + gain * 0.984375f);
}

TEST(Patch, EnvelopeSourceTakesThePreviousBlock) {
  PatchDef p = patchWith({{8, 127, 30}});
  p.bytes[30] = 0;
  Engine e(p);
  e.send({0x90, 60, 100, 0xFD});
  // Written by hand after the note has started. The evaluation must read it as it stands; if it
  // ran the envelope first, the 50 would be lost.
  e.synth->voices[0].env[0].output = 50.0f;
  e.synth->evaluateVoiceParams(0);
  EXPECT_FLOAT_EQ(e.synth->voiceParams[0][30], 50.0f * 0.984375f);
}

}  // namespace
}  // namespace kalidor
