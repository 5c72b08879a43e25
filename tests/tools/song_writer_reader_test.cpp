// The image writer against the reader: event lists written and decoded again come back equal, and
// images written again from their decoded events keep their bytes.
#include <gtest/gtest.h>

#include <random>

#include "player/song_image.h"
#include "player/song_writer.h"
#include "tests/support/fixtures.h"
#include "tools/lib/song_decode.h"

namespace kalidor {
namespace {

// Builds songs from seeded random events and sends them through the writer, the reader and the
// decoder, then compares events and bytes. randomSong keeps its values within what the format can
// hold, so a failed write or read points at the code and not at the input. expectSameEvents
// compares the event lists, while the caller checks globals, patches, texts and the end tick
// itself. The last test goes the other way and gives the writer events it must refuse.
SongData randomSong(uint32_t seed) {
  std::mt19937 rng(seed);
  auto value = [&]() { return static_cast<uint8_t>(rng() % 128); };
  SongData s = test::basicSong({test::sinePatch(), test::neutralPatch()}, test::builtinGlobals());
  // Braced initialisers are evaluated from left to right, so the order of the random draws is
  // fixed and a seed gives the same song on each run.
  s.tempos.push_back({static_cast<uint32_t>(1000 + rng() % 5000), static_cast<uint32_t>(400000 + rng() % 100000), 3, 4, 8});
  for (int c = 0; c < 16; ++c) {
    if (rng() % 3 == 0) continue;
    ChannelEvents& ch = s.channels[c];
    uint32_t t = 0;
    for (int i = 0; i < 200; ++i) {
      // The step can be 0, so several events may share a tick, but ticks never go backwards.
      t += rng() % 300;
      ch.notes.push_back({t, value(), static_cast<uint8_t>(rng() % 2 ? value() : 0)});
    }
    // Programs stay at 0 or 1 because the song has two patches.
    ch.programs.push_back({0, static_cast<uint8_t>(rng() % 2)});
    for (int i = 0; i < 5; ++i) ch.bends.push_back({static_cast<uint32_t>(rng() % 20000), value(), value()});
    // These ticks are drawn independently, unlike the running sums used for notes and controllers,
    // so they need sorting into time order.
    std::sort(ch.bends.begin(), ch.bends.end(), [](const BendEvent& a, const BendEvent& b) { return a.tick < b.tick; });
    for (int k = 0; k < 7; ++k) {
      uint32_t u = 0;
      int n = rng() % 20;
      // Gaps reach 131071 ticks, too large for 16 bits but well within the 24-bit limit.
      for (int i = 0; i < n; ++i) ch.controllers[k].push_back({u += rng() % 0x20000, value()});
    }
  }
  s.texts = {"!h eh l ow_ ", "", "!b ay_ "};
  return s;
}

void expectSameEvents(const SongData& a, const SongData& b) {
  // Sizes are asserted before the elements are compared, because the loops index both lists by the
  // length of the first.
  ASSERT_EQ(a.tempos.size(), b.tempos.size());
  for (size_t i = 0; i < a.tempos.size(); ++i) {
    EXPECT_EQ(a.tempos[i].tick, b.tempos[i].tick);
    EXPECT_EQ(a.tempos[i].microsecondsPerQuarter, b.tempos[i].microsecondsPerQuarter);
    EXPECT_EQ(a.tempos[i].numerator, b.tempos[i].numerator);
    EXPECT_EQ(a.tempos[i].denominator, b.tempos[i].denominator);
    EXPECT_EQ(a.tempos[i].third, b.tempos[i].third);
  }
  for (int c = 0; c < 16; ++c) {
    const ChannelEvents &x = a.channels[c], &y = b.channels[c];
    ASSERT_EQ(x.notes.size(), y.notes.size()) << "channel " << c + 1;
    for (size_t i = 0; i < x.notes.size(); ++i) {
      EXPECT_EQ(x.notes[i].tick, y.notes[i].tick);
      EXPECT_EQ(x.notes[i].note, y.notes[i].note);
      EXPECT_EQ(x.notes[i].velocity, y.notes[i].velocity);
    }
    ASSERT_EQ(x.programs.size(), y.programs.size());
    for (size_t i = 0; i < x.programs.size(); ++i) EXPECT_EQ(x.programs[i].value, y.programs[i].value);
    ASSERT_EQ(x.bends.size(), y.bends.size());
    for (size_t i = 0; i < x.bends.size(); ++i) {
      EXPECT_EQ(x.bends[i].tick, y.bends[i].tick);
      EXPECT_EQ(x.bends[i].first, y.bends[i].first);
      EXPECT_EQ(x.bends[i].second, y.bends[i].second);
    }
    for (int k = 0; k < 7; ++k) {
      ASSERT_EQ(x.controllers[k].size(), y.controllers[k].size());
      for (size_t i = 0; i < x.controllers[k].size(); ++i) {
        EXPECT_EQ(x.controllers[k][i].tick, y.controllers[k][i].tick);
        EXPECT_EQ(x.controllers[k][i].value, y.controllers[k][i].value);
      }
    }
  }
}

TEST(SongWriterReader, EventsComeBackFromTheReader) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SongData s = randomSong(seed);
    std::vector<uint8_t> image = test::buildImage(s);
    SongIndex index{};
    ReadError err;
    ASSERT_TRUE(readSongImage(image.data(), image.size(), index, &err)) << err.message;
    EXPECT_EQ(index.imageSize, image.size());
    SongData back;
    std::string error;
    ASSERT_TRUE(decodeSongImage(image.data(), image.size(), back, error)) << error;
    expectSameEvents(s, back);
    EXPECT_EQ(back.globals, s.globals);
    EXPECT_EQ(back.patchMap, s.patchMap);
    EXPECT_EQ(back.texts, s.texts);
    EXPECT_EQ(back.endTick, lastEventTick(s));
    std::vector<uint8_t> again = test::buildImage(back);
    // Equal events are not enough: writing the decoded song again must also reproduce the bytes,
    // so the writer may not depend on anything the decoder drops.
    EXPECT_EQ(again, image);
  }
}

TEST(SongWriterReader, WriterRefusesWhatTheReaderCouldNotCarry) {
  SongData s = test::basicSong({test::sinePatch()}, test::builtinGlobals());
  std::vector<uint8_t> image;
  std::string error;
  // Velocity is a 7-bit value, so 128 is the first one out of range.
  s.channels[0].notes.push_back({0, 60, 128});
  EXPECT_FALSE(writeSongImage(s, image, &error));
  // Replacing the list removes the bad velocity, leaving the gap as the reason to refuse:
  // 0x1000000 is one more than 24 bits can hold.
  s.channels[0].notes = {{0, 60, 100}, {0x1000000, 60, 0}};
  EXPECT_FALSE(writeSongImage(s, image, &error));
  EXPECT_NE(error.find("24 bits"), std::string::npos);
  s.channels[0].notes = {};
  // The song has one patch, so program 1 names a patch that does not exist. The notes are cleared
  // first so that the old gap cannot cause the refusal.
  s.channels[1].programs.push_back({0, 1});
  EXPECT_FALSE(writeSongImage(s, image, &error));
}

}  // namespace
}  // namespace kalidor
