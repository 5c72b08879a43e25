// The song image reader: the accepted layouts, the documented limits and the bound checks.
#include <gtest/gtest.h>

#include <cstring>

#include "player/song_image.h"
#include "player/song_writer.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Feeds song images to readSongImage and checks the index it fills in or the error it reports.
// Images come from two sources: minimalImage lays out the fields by hand with put32, least
// significant byte first, so that a test can break a single one, while test::buildImage turns a
// whole SongData into a well-formed image. The last test turns to the writer and checks that it
// refuses songs the layout has no room for.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// time division, end tick, T = 0, 16 empty channels, then G, M, S with their blocks.
std::vector<uint8_t> minimalImage(uint32_t g, uint32_t m, uint32_t s, size_t gBytes = 0, size_t mBytes = 0,
                                  const std::vector<uint8_t>& speech = {}) {
  std::vector<uint8_t> v;
  put32(v, 128);
  put32(v, 0);
  put32(v, 0);
  for (int c = 0; c < 16; ++c) put32(v, 0);
  put32(v, g);
  v.insert(v.end(), gBytes, 0);
  put32(v, m);
  v.insert(v.end(), mBytes, 0);
  put32(v, s);
  v.insert(v.end(), speech.begin(), speech.end());
  return v;
}

TEST(SongImage, EmptySongIs88BytesAndGetsDefaultTexts) {
  auto v = minimalImage(0, 0, 0);
  // Three header words, sixteen channel counts and three block sizes make 22 x 4 = 88 bytes. A
  // channel without notes is a lone zero count.
  ASSERT_EQ(v.size(), 88u);
  SongIndex ix{};
  ASSERT_TRUE(readSongImage(v.data(), v.size(), ix));
  EXPECT_EQ(ix.timeDivision, 128u);
  // 128 ticks per quarter x 10000. With the factor 441 above the line this turns microseconds into
  // frames, since 44100 / 1000000 = 441 / 10000.
  EXPECT_EQ(ix.timingDivisor, 1280000u);
  for (int i = 0; i < speechSlots; ++i) EXPECT_STREQ(ix.texts[i], " ");
}

TEST(SongImage, BlockSizeLimits) {
  struct Case {
    uint32_t g, m;
    bool accepted;
  } cases[] = {
      {16384, 0, true}, {16385, 0, false}, {0xFFFFFFFFu, 0, false},
      {0, 1048576, true}, {0, 1048577, false}, {0, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    // Accepted sizes are backed by that many zero bytes. Rejected ones are only claimed in the
    // size field, which avoids building a block of 4 GiB for 0xFFFFFFFF.
    auto v = minimalImage(c.g, c.m, 0, c.accepted ? c.g : 0, c.accepted ? c.m : 0);
    SongIndex ix{};
    ReadError err;
    EXPECT_EQ(readSongImage(v.data(), v.size(), ix, &err), c.accepted) << c.g << " " << c.m << " " << err.message;
  }
}

TEST(SongImage, SpeechBlockSizes) {
  // S = 8191 is a speech block; 8192, 0 and negative give the default texts.
  std::vector<uint8_t> speech;
  // The block starts with the number of texts and then one offset per text, counted from the start
  // of the block. With a single text the characters begin at 4 + 4 = 8.
  put32(speech, 1);
  put32(speech, 8);
  speech.resize(8191, 'a');
  speech.back() = 0;
  auto v = minimalImage(0, 0, 8191, 0, 0, speech);
  SongIndex ix{};
  ASSERT_TRUE(readSongImage(v.data(), v.size(), ix));
  // Of the 8191 bytes, 8 go to the count and the offset and 1 to the closing NUL, which leaves
  // 8182 characters.
  EXPECT_EQ(std::strlen(ix.texts[0]), 8191u - 9u);
  // No speech bytes follow these sizes, yet the image is accepted: the reader doesn't ask for a
  // block it won't use.
  for (uint32_t s : {8192u, 0u, 0x80000000u}) {
    auto w = minimalImage(0, 0, s);
    SongIndex jx{};
    ASSERT_TRUE(readSongImage(w.data(), w.size(), jx)) << s;
    EXPECT_STREQ(jx.texts[0], " ");
    EXPECT_STREQ(jx.texts[255], " ");
  }
}

TEST(SongImage, ZeroTextsLeaveSlotsUntouched) {
  std::vector<uint8_t> speech;
  put32(speech, 0);
  auto v = minimalImage(0, 0, 4, 0, 0, speech);
  SongIndex ix{};
  const char* marker = "kept";
  // The slots are filled first, because a block that is present but holds no texts must leave them
  // alone, unlike a missing block, which writes the defaults. The checks below compare pointers,
  // not characters.
  for (auto& t : ix.texts) t = marker;
  ASSERT_TRUE(readSongImage(v.data(), v.size(), ix));
  EXPECT_EQ(ix.texts[0], marker);
  EXPECT_EQ(ix.texts[255], marker);
}

TEST(SongImage, ColumnsAndBlocksArePlacedAsWritten) {
  SongData s = test::basicSong({test::sinePatch(), test::neutralPatch()}, test::builtinGlobals());
  auto& ch = s.channels[6];
  ch.programs.push_back({0, 1});
  ch.notes.push_back({1, 45, 24});
  ch.notes.push_back({2205, 45, 0});
  ch.controllers[3].push_back({5, 9});
  s.texts = {"!hello_ "};
  auto image = test::buildImage(s);
  SongIndex ix{};
  ASSERT_TRUE(readSongImage(image.data(), image.size(), ix));
  EXPECT_EQ(ix.tempoCount, 1u);
  EXPECT_EQ(ix.channels[6].notes.count, 2u);
  EXPECT_EQ(ix.channels[6].programs.count, 1u);
  EXPECT_EQ(ix.channels[6].controllers[3].count, 1u);
  EXPECT_EQ(ix.channels[0].notes.count, 0u);
  // Plane layout of the note column: delta bytes, then note and velocity deltas.
  const uint8_t* notes = image.data() + ix.channels[6].notes.position;
  // Two events take 5 bytes each: two planes of low, middle and high delta bytes (0-5), then notes
  // (6-7) and velocities (8-9). The second delta is 2205 - 1 = 2204 = 0x089C, so byte 1 is 0x9C
  // and byte 3 is 8.
  EXPECT_EQ(notes[0], 1);                     // first delta, bits 0-7
  EXPECT_EQ(notes[1], 2204 & 0xFF);           // second delta, bits 0-7
  EXPECT_EQ(notes[3], 2204 >> 8);             // second delta, bits 8-15
  EXPECT_EQ(notes[6], 45);                    // note delta
  EXPECT_EQ(notes[8], 24);                    // velocity delta
  EXPECT_EQ(notes[9], 232);                   // back to 0: -24 mod 256
  EXPECT_EQ(ix.globalsSize, 22u);
  EXPECT_EQ(image[ix.globalsPosition], 42);
  // Count, offset and NUL take 9 bytes, and the text has 8 characters, its trailing space
  // included.
  EXPECT_EQ(ix.speechSize, 9u + 8u);
  EXPECT_STREQ(ix.texts[0], "!hello_ ");
  EXPECT_EQ(ix.speechTextCount, 1u);
}

// Every cut of a valid image is rejected with a message, never read past its end.
TEST(SongImage, TruncatedImagesAreRejected) {
  SongData s = test::basicSong({test::sinePatch()}, test::builtinGlobals());
  s.channels[2].programs.push_back({0, 0});
  s.channels[2].notes.push_back({0, 60, 100});
  s.channels[2].notes.push_back({128, 60, 0});
  s.channels[2].bends.push_back({10, 0, 64});
  s.texts = {"!ah_ "};
  auto image = test::buildImage(s);
  for (size_t cut = 0; cut < image.size(); ++cut) {
    // Each cut gets a vector of its own size, so that a memory checker can notice a read past the
    // end. The first is empty, and its data() may be null.
    std::vector<uint8_t> part(image.begin(), image.begin() + cut);
    SongIndex ix{};
    ReadError err;
    EXPECT_FALSE(readSongImage(part.data(), part.size(), ix, &err)) << cut;
    EXPECT_FALSE(err.message.empty()) << cut;
  }
}

TEST(SongImage, MalformedFieldsAreRejectedWithWhereTheyAre) {
  auto base = minimalImage(0, 0, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* words;
  };
  std::vector<Case> cases;
  {
    auto v = base;
    v[0] = v[1] = v[2] = v[3] = 0;
    cases.push_back({"division 0", v, "time division is 0"});
  }
  {
    auto v = base;
    // Offset 12 follows the three header words and holds the first channel's note count; messages
    // number channels from 1. At 5 bytes a note, 200 notes need 1000 bytes from offset 16, far
    // more than the 88-byte image has.
    v[12] = 200;  // channel 1 claims 200 notes
    cases.push_back({"note column", v, "channel 1: note column needs 1000 bytes at offset 16"});
  }
  {
    std::vector<uint8_t> speech;
    // More texts than there are slots; the claimed count alone is enough to be refused.
    put32(speech, 300);
    auto v = minimalImage(0, 0, 4, 0, 0, speech);
    cases.push_back({"too many texts", v, "300 texts"});
  }
  {
    std::vector<uint8_t> speech;
    put32(speech, 1);
    put32(speech, 8);
    speech.push_back('a');
    auto v = minimalImage(0, 0, 9, 0, 0, speech);
    cases.push_back({"no NUL", v, "no NUL"});
  }
  {
    std::vector<uint8_t> speech;
    put32(speech, 1);
    // The block is only 9 bytes long, so offset 50 points outside it.
    put32(speech, 50);
    speech.push_back(0);
    auto v = minimalImage(0, 0, 9, 0, 0, speech);
    cases.push_back({"text offset", v, "past the speech block"});
  }
  {
    std::vector<uint8_t> map;
    // Program 0's patch starts at offset 4, right after this word, which leaves 36 bytes for its
    // body.
    put32(map, 4);
    map.resize(40, 0);  // a patch body needs 86 bytes
    auto v = minimalImage(0, 40, 0, 0, 40);
    // The map sits just before the last four bytes, which hold the speech size.
    std::copy(map.begin(), map.end(), v.end() - 4 - 40);
    cases.push_back({"patch body", v, "patch map: program 0"});
  }
  {
    SongData s = test::basicSong({test::sinePatch()}, test::builtinGlobals());
    s.tempos[0].microsecondsPerQuarter = 9739156;
    s.channels[0].notes.push_back({0, 60, 1});
    auto v = test::buildImage(s);
    cases.push_back({"slow tempo", v, "too slow"});
  }
  for (const Case& c : cases) {
    SongIndex ix{};
    ReadError err;
    EXPECT_FALSE(readSongImage(c.image.data(), c.image.size(), ix, &err)) << c.name;
    // Only part of the message is matched, so the wording around it may change.
    EXPECT_NE(err.message.find(c.words), std::string::npos) << c.name << ": " << err.message;
  }
}

TEST(SongWriter, RejectsWhatTheFormatCannotHold) {
  SongData s = test::basicSong({test::sinePatch()}, test::builtinGlobals());
  std::vector<uint8_t> image;
  std::string error;
  s.channels[0].notes.push_back({0, 130, 1});
  EXPECT_FALSE(writeSongImage(s, image, &error));
  EXPECT_NE(error.find("above 127"), std::string::npos);
  // Replaces the bad note, so that the next error can't come from it. The gap 0x1000000 is one
  // more than three delta bytes can hold.
  s.channels[0].notes = {{0, 60, 1}, {0x1000000, 60, 0}};
  EXPECT_FALSE(writeSongImage(s, image, &error));
  EXPECT_NE(error.find("24 bits"), std::string::npos);
  // An empty channel is stored as just its zero note count, so the program change added next has
  // no place in the image.
  s.channels[0].notes.clear();
  s.channels[0].programs.push_back({0, 1});
  EXPECT_FALSE(writeSongImage(s, image, &error));
  EXPECT_NE(error.find("no notes"), std::string::npos);
}

}  // namespace
}  // namespace kalidor
