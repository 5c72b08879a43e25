// The ten built-in songs as the music disk needs them: each is built in and readable, runs at the
// disk's one tempo, ends near its playlist time, carries 10..14 patches that follow cc7 and allowed
// polyphonies, sings exactly one text on channel 16, and shares the global effect block.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "data/builtin.h"
#include "data/playlist.h"
#include "player/song_image.h"
#include "player/song_timing.h"

namespace kalidor {
namespace {

// Seconds of each song's last event, from the playlist table: every song rings out for three to four
// seconds before the next one starts.
constexpr std::array<double, playlistSize> lastEventSeconds = {155.2, 235.3, 215.3, 265.9, 223.6,
                                                               177.9, 147.2, 248.2, 310.2, 157.1};
// The global block of the built-in songs; one song has a delay mix of 63 at index 4.
constexpr std::array<uint8_t, 22> builtinGlobals = {42, 112, 32, 63, 100, 80, 62, 66, 0,  0,  64,
                                                    0,  121, 0,  0,  1,   2,  90, 32, 20, 64, 64};

struct Song {
  BuiltinBlob blob;
  SongIndex index;
};

Song readBuiltin(int number) {
  Song s{builtinSongImage(number), {}};
  ReadError err;
  EXPECT_GT(s.blob.size, 0u) << "song " << number << " is not built in";
  if (s.blob.size > 0) {
    EXPECT_TRUE(readSongImage(s.blob.data, s.blob.size, s.index, &err))
        << "song " << number << ": " << err.message;
  }
  return s;
}

class BuiltinSong : public ::testing::TestWithParam<int> {};

TEST_P(BuiltinSong, RunsAtTheDiskTempoAndEndsNearItsPlaylistTime) {
  const int n = GetParam();
  Song s = readBuiltin(n);
  ASSERT_GT(s.blob.size, 0u);
  EXPECT_EQ(s.index.timeDivision, 128u);
  ASSERT_EQ(s.index.tempoCount, 1u);
  const uint8_t* tempo = s.blob.data + s.index.tempoPosition;
  // One planar tempo entry: three bytes of time delta, microseconds per quarter, then the meter.
  EXPECT_EQ(tempo[0] | tempo[1] << 8 | tempo[2] << 16, 0);
  EXPECT_EQ(readU32(tempo + 3), 371519u);
  EXPECT_EQ(tempo[7], 4);
  const uint32_t lastTick = songLastEventTick(s.blob.data, s.index);
  const double seconds = double(songFramesAtTick(s.blob.data, s.index, lastTick)) / 44100.0;
  EXPECT_NEAR(seconds, lastEventSeconds[n - 1], 1.0) << "song " << n;
  // The stored length leaves the ring-out after the last event.
  EXPECT_LT(seconds, double(playlist[n - 1].lengthSeconds));
}

TEST_P(BuiltinSong, PatchesFollowControllerSevenWithAllowedPolyphony) {
  const int n = GetParam();
  Song s = readBuiltin(n);
  ASSERT_GT(s.blob.size, 0u);
  const uint8_t* map = s.blob.data + s.index.patchMapPosition;
  const uint32_t programs = readU32(map) / 4;
  EXPECT_GE(programs, 10u) << "song " << n;
  EXPECT_LE(programs, 14u) << "song " << n;
  const std::set<int> polyphonies = {1, 2, 3, 4, 6, 8, 16};
  int velocityRoutes = 0;
  for (uint32_t p = 0; p < programs; ++p) {
    const uint32_t offset = readU32(map + 4 * p);
    ASSERT_LT(offset + 86, s.index.patchMapSize) << "song " << n << " program " << p;
    const uint8_t* patch = map + offset;
    for (int b = 0; b < 84; ++b) EXPECT_LE(patch[b], 127) << "song " << n << " program " << p << " byte " << b;
    EXPECT_EQ(patch[59], 0) << "song " << n << " program " << p << ": volume comes from cc7";
    EXPECT_TRUE(polyphonies.count(patch[84])) << "song " << n << " program " << p << " polyphony "
                                              << int(patch[84]);
    const int routes = patch[85];
    ASSERT_LE(offset + 86 + 3u * routes, s.index.patchMapSize);
    bool volumeRoute = false, velocityRoute = false;
    for (int r = 0; r < routes; ++r) {
      const uint8_t* route = patch + 86 + 3 * r;
      EXPECT_LE(route[1], 127);
      EXPECT_LE(route[2], 83) << "song " << n << " program " << p << " route " << r;
      if (route[0] == 7 && route[2] == 59 && route[1] > 64) volumeRoute = true;
      if (route[0] == 0 && route[2] == 37 && route[1] > 64) velocityRoute = true;
    }
    EXPECT_TRUE(volumeRoute) << "song " << n << " program " << p << " has no cc7 -> volume route";
    velocityRoutes += velocityRoute;
  }
  EXPECT_GT(2 * velocityRoutes, int(programs)) << "song " << n << ": most patches follow the velocity";
}

TEST_P(BuiltinSong, SingsExactlyOneTextOnChannelSixteen) {
  const int n = GetParam();
  Song s = readBuiltin(n);
  ASSERT_GT(s.blob.size, 0u);
  EXPECT_EQ(s.index.speechTextCount, 1u) << "song " << n;
  const ChannelIndex& singer = s.index.channels[15];
  EXPECT_GT(singer.notes.count, 0u) << "song " << n << ": no notes on channel 16";
  EXPECT_GT(singer.controllers[3].count, 0u) << "song " << n << ": no controller 4 on channel 16";
  ASSERT_NE(s.index.texts[0], nullptr);
  bool waitsForNotes = false;
  for (const char* c = s.index.texts[0]; *c; ++c) waitsForNotes |= (*c == '!');
  EXPECT_TRUE(waitsForNotes) << "song " << n << ": the text does not follow the notes";
}

TEST_P(BuiltinSong, IsDenseEnoughToBeMusic) {
  const int n = GetParam();
  Song s = readBuiltin(n);
  ASSERT_GT(s.blob.size, 0u);
  uint32_t notes = 0;
  int channels = 0;
  for (const ChannelIndex& c : s.index.channels) {
    notes += c.notes.count;
    channels += c.notes.count > 0;
  }
  EXPECT_GE(notes, 2000u) << "song " << n;
  EXPECT_GE(channels, 8) << "song " << n;
}

INSTANTIATE_TEST_SUITE_P(Disk, BuiltinSong, ::testing::Range(1, playlistSize + 1));

TEST(BuiltinSongs, ShareTheGlobalBlockWithOneQuieterDelay) {
  int quieterDelay = 0;
  for (int n = 1; n <= playlistSize; ++n) {
    Song s = readBuiltin(n);
    ASSERT_GT(s.blob.size, 0u);
    ASSERT_EQ(s.index.globalsSize, builtinGlobals.size()) << "song " << n;
    const uint8_t* g = s.blob.data + s.index.globalsPosition;
    for (size_t i = 0; i < builtinGlobals.size(); ++i) {
      if (i == 4 && g[i] == 63) {
        ++quieterDelay;
        continue;
      }
      EXPECT_EQ(g[i], builtinGlobals[i]) << "song " << n << " global " << i;
    }
  }
  EXPECT_EQ(quieterDelay, 1);
}

}  // namespace
}  // namespace kalidor
