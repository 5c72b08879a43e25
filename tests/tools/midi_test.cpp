// MIDI export and import against each other and against a small MIDI file made by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/lib/midi.h"
#include "tools/lib/song_compiler.h"
#include "tools/lib/song_decode.h"

namespace kalidor {
namespace {

namespace fs = std::filesystem;

// Checks MIDI conversion by taking songs through the whole tool chain inside a temporary
// directory. Source text is compiled to an image and decoded to SongData, which can be exported as
// MIDI bytes; importing such bytes gives new source text that is compiled and decoded the same
// way, so both ends are compared as events. The patch library must be written to the directory
// before an import, since the importer takes its patch names from there and the generated source
// is compiled beside it. The directory lasts as long as its TempDir object.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates test processes running at the same time, and the counter separates
    // directories within one process.
    path = fs::temp_directory_path() / ("kalidor-midi-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

// The function returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
// After a failed compile that leaves the image empty, decoding is skipped and the caller gets an
// empty song.
SongData compileFile(const fs::path& p) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(compileSongFile(p.string(), image, error)) << error;
  SongData s;
  if (!image.empty()) {
    EXPECT_TRUE(decodeSongImage(image.data(), image.size(), s, error)) << error;
  }
  return s;
}

// Imports bytes with the library's patches, writes the source beside it and compiles it.
SongData importAndCompile(const TempDir& dir, const std::vector<uint8_t>& midi, MidiImport& result) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(listPatchNames((dir.path / "lib.kpl").string(), names, error)) << error;
  EXPECT_TRUE(importMidi(midi, names, "lib.kpl", "imported", result, error)) << error;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the compiler opens it.
  std::ofstream(dir.path / "imported.ks") << result.source;
  return compileFile(dir.path / "imported.ks");
}

// Events are compared by index, so the order of events on the same tick counts too. The size
// checks are ASSERTs because the loops index both lists; a failure there leaves this function, but
// the calling test goes on. Texts and patches are not compared.
void expectSameEvents(const SongData& a, const SongData& b) {
  ASSERT_EQ(a.tempos.size(), b.tempos.size());
  for (size_t i = 0; i < a.tempos.size(); ++i) {
    EXPECT_EQ(a.tempos[i].tick, b.tempos[i].tick);
    EXPECT_EQ(a.tempos[i].microsecondsPerQuarter, b.tempos[i].microsecondsPerQuarter);
    EXPECT_EQ(a.tempos[i].numerator, b.tempos[i].numerator);
    EXPECT_EQ(a.tempos[i].denominator, b.tempos[i].denominator);
  }
  for (int c = 0; c < 16; ++c) {
    const ChannelEvents &x = a.channels[c], &y = b.channels[c];
    ASSERT_EQ(x.notes.size(), y.notes.size()) << "channel " << c + 1;
    for (size_t i = 0; i < x.notes.size(); ++i) {
      EXPECT_EQ(x.notes[i].tick, y.notes[i].tick) << "channel " << c + 1 << " note event " << i;
      EXPECT_EQ(x.notes[i].note, y.notes[i].note) << "channel " << c + 1 << " note event " << i;
      EXPECT_EQ(x.notes[i].velocity, y.notes[i].velocity) << "channel " << c + 1 << " note event " << i;
    }
    ASSERT_EQ(x.programs.size(), y.programs.size()) << "channel " << c + 1;
    for (size_t i = 0; i < x.programs.size(); ++i) {
      EXPECT_EQ(x.programs[i].tick, y.programs[i].tick);
      EXPECT_EQ(x.programs[i].value, y.programs[i].value);
    }
    ASSERT_EQ(x.bends.size(), y.bends.size()) << "channel " << c + 1;
    for (size_t i = 0; i < x.bends.size(); ++i) {
      EXPECT_EQ(x.bends[i].tick, y.bends[i].tick);
      EXPECT_EQ(x.bends[i].first, y.bends[i].first);
      EXPECT_EQ(x.bends[i].second, y.bends[i].second);
    }
    // Index k holds controller k + 1, so controllers[0] is cc1.
    for (int k = 0; k < 7; ++k) {
      ASSERT_EQ(x.controllers[k].size(), y.controllers[k].size()) << "channel " << c + 1 << " cc" << k + 1;
      for (size_t i = 0; i < x.controllers[k].size(); ++i) {
        EXPECT_EQ(x.controllers[k][i].tick, y.controllers[k][i].tick);
        EXPECT_EQ(x.controllers[k][i].value, y.controllers[k][i].value);
      }
    }
  }
}

// The order of the patches matters: counted from 0, keys is number 1, which the hand-made file
// selects with program change 1.
const char* library =
    "patch bass { osc1Mode pulse; polyphony 1 }\n"
    "patch keys { polyphony 8 }\n"
    "patch kit { osc1Mode noise }\n"
    "alias kick C2\n";

// The chords pattern places two program changes at the same position, so the round trip must keep
// their order. Three channels are in use, which fixes the track count checked below.
const char* song =
    "include \"lib.kpl\"\n"
    "time 3/4\ntempo 140\n"
    "channel 1 bass { program bass; cc7 100 }\n"
    "channel 3 keys { program keys }\n"
    "channel 10 drums { program kit }\n"
    "pattern line 1 bar { notes C2/8 C2 Eb2/4 G1/12 A1 B1 }\n"
    "pattern chords 2 bars {\n  gate 90%\n  notes [C4 E4 G4]/2.@80 [D4 F4 A4]/4 C4/8 C4 C4/8.@127 C4/16\n"
    "  at 1:1+/32\n  notes E5/1*2\n  cc1 0 -> 127 over 2 bars\n  bend 0 -> 4000 over /4\n  at 2:1\n  program bass\n  program keys\n}\n"
    "pattern beat 1 bar { steps kick x.x x-x x3X }\n"
    "section a { bass: line x2; keys: chords; drums: beat x2; tempo 120 at 2:1 }\n"
    "arrange a a\n";

TEST(Midi, ExportThenImportGivesTheSameEvents) {
  TempDir dir;
  std::ofstream(dir.path / "lib.kpl") << library;
  std::ofstream(dir.path / "song.ks") << song;
  SongData original = compileFile(dir.path / "song.ks");
  std::vector<uint8_t> midi = writeMidiFile(original, "song");
  ASSERT_GT(midi.size(), 14u);
  EXPECT_EQ(std::string(midi.begin(), midi.begin() + 4), "MThd");
  // Header fields are big-endian 16-bit numbers, so bytes 9, 11 and 13 are the low halves of type,
  // track count and ticks per quarter.
  EXPECT_EQ(midi[9], 1);   // type 1
  EXPECT_EQ(midi[11], 4);  // conductor track and three channel tracks
  EXPECT_EQ(midi[13], 128);
  MidiImport result;
  SongData back = importAndCompile(dir, midi, result);
  // The message is evaluated only when the check fails, that is when the list has a front element.
  EXPECT_TRUE(result.messages.empty()) << result.messages.front();
  expectSameEvents(original, back);
  // and once more: the imported song exports to the same file
  EXPECT_EQ(writeMidiFile(back, "song"), midi);
}

// Writes a MIDI variable-length number: seven bits per byte, highest group first, with the top bit
// set on every byte but the last. For example, 200 becomes 81 48, and 0 still gives one byte.
void putVar(std::vector<uint8_t>& v, uint32_t x) {
  std::vector<uint8_t> b = {uint8_t(x & 0x7F)};
  while (x >>= 7) b.insert(b.begin(), uint8_t(0x80 | (x & 0x7F)));
  v.insert(v.end(), b.begin(), b.end());
}

TEST(Midi, ImportsAHandMadeFile) {
  // Type 0, 96 ticks per quarter: tempo 600 000 us, 6/8, program 1 on channel 2, a note with
  // running status and a note-on of velocity 0 as its end, a second note ended by 0x80, cc1 and
  // cc10 (dropped), a pitch bend, a sysex (dropped) and key pressure (dropped).
  std::vector<uint8_t> t;
  auto ev = [&](uint32_t delta, std::initializer_list<uint8_t> bytes) {
    putVar(t, delta);
    t.insert(t.end(), bytes);
  };
  ev(0, {0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0});         // 600 000
  // The denominator is stored as a power of two, so 3 means 8.
  ev(0, {0xFF, 0x58, 0x04, 6, 3, 24, 8});              // 6/8
  ev(0, {0xFF, 0x03, 0x04, 'T', 'e', 's', 't'});      // a track name: nothing to report
  ev(0, {0xC1, 0x01});                                 // keys on channel 2
  ev(0, {0x91, 60, 100});
  ev(48, {64, 90});                                    // running status: E4 at 48
  ev(48, {60, 0});                                     // C4 ends at 96 (velocity 0)
  ev(0, {0xB1, 1, 33});
  ev(0, {0xB1, 10, 64});                               // pan: cannot be carried
  ev(0, {0xE1, 0x00, 0x50});                           // bend
  ev(0, {0xF0, 0x03, 0x7E, 0x01, 0xF7});               // sysex
  ev(0, {0xA1, 64, 20});                               // key pressure
  ev(96, {0x81, 64, 40});                              // E4 ends at 192
  ev(0, {0xFF, 0x2F, 0x00});
  std::vector<uint8_t> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
  uint32_t n = static_cast<uint32_t>(t.size());
  // The track length is known only once the events are complete; it goes in as four bytes, highest
  // first.
  midi.insert(midi.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  midi.insert(midi.end(), t.begin(), t.end());

  TempDir dir;
  std::ofstream(dir.path / "lib.kpl") << library;
  MidiImport result;
  SongData s = importAndCompile(dir, midi, result);
  ASSERT_EQ(s.tempos.size(), 1u);
  EXPECT_EQ(s.tempos[0].microsecondsPerQuarter, 600000u);
  EXPECT_EQ(s.tempos[0].numerator, 6);
  EXPECT_EQ(s.tempos[0].denominator, 8);
  const ChannelEvents& ch = s.channels[1];
  ASSERT_EQ(ch.notes.size(), 4u);
  EXPECT_EQ(ch.notes[0].tick, 0u);   EXPECT_EQ(ch.notes[0].note, 60); EXPECT_EQ(ch.notes[0].velocity, 100);
  // Ticks are rescaled from 96 to 128 per quarter: 48 becomes 64, 96 becomes 128 and 192 becomes
  // 256. Both kinds of note end arrive as velocity 0, so the release velocity 40 is gone.
  EXPECT_EQ(ch.notes[1].tick, 64u);  EXPECT_EQ(ch.notes[1].note, 64); EXPECT_EQ(ch.notes[1].velocity, 90);
  EXPECT_EQ(ch.notes[2].tick, 128u); EXPECT_EQ(ch.notes[2].note, 60); EXPECT_EQ(ch.notes[2].velocity, 0);
  EXPECT_EQ(ch.notes[3].tick, 256u); EXPECT_EQ(ch.notes[3].note, 64); EXPECT_EQ(ch.notes[3].velocity, 0);
  ASSERT_EQ(ch.programs.size(), 1u);
  EXPECT_EQ(ch.programs[0].value, 1);
  ASSERT_EQ(ch.controllers[0].size(), 1u);
  EXPECT_EQ(ch.controllers[0][0].tick, 128u);
  EXPECT_EQ(ch.controllers[0][0].value, 33);
  ASSERT_EQ(ch.bends.size(), 1u);
  EXPECT_EQ(ch.bends[0].first, 0x00);
  EXPECT_EQ(ch.bends[0].second, 0x50);
  EXPECT_NE(result.source.find("program keys"), std::string::npos);
  std::string all;
  for (const auto& m : result.messages) all += m + "\n";
  EXPECT_NE(all.find("controller 10"), std::string::npos) << all;
  EXPECT_NE(all.find("system exclusive"), std::string::npos) << all;
  EXPECT_NE(all.find("key pressure"), std::string::npos) << all;
  // Exactly one message per dropped event; the track name must not add a fourth.
  EXPECT_EQ(result.messages.size(), 3u) << all;
}

TEST(Midi, RefusesWhatItCannotRead) {
  MidiImport result;
  std::string error;
  std::vector<uint8_t> type2 = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 2, 0, 0, 0, 96};
  EXPECT_FALSE(importMidi(type2, {"p"}, "lib.kpl", "x", result, error));
  EXPECT_NE(error.find("type 2"), std::string::npos);
  // A set top bit in the division selects SMPTE time: 0xE7 is -25, for 25 frames per second, and
  // 0x28 is 40 ticks per frame.
  std::vector<uint8_t> smpte = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 0, 0xE7, 0x28};
  EXPECT_FALSE(importMidi(smpte, {"p"}, "lib.kpl", "x", result, error));
  EXPECT_NE(error.find("SMPTE"), std::string::npos);
  std::vector<uint8_t> junk = {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 1, 0, 0, 0, 96};
  EXPECT_FALSE(importMidi(junk, {"p"}, "lib.kpl", "x", result, error));
  // The track header announces 9 bytes but only 2 follow.
  std::vector<uint8_t> cut = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 9, 0, 0x90};
  EXPECT_FALSE(importMidi(cut, {"p"}, "lib.kpl", "x", result, error));
}

}  // namespace
}  // namespace kalidor
