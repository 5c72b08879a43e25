// The song compiler: the documented example, the meaning of the statements, and clear errors for
// bad sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "player/song_image.h"
#include "synth/patch.h"
#include "tests/support/fixtures.h"
#include "tests/support/scratch.h"
#include "tools/lib/song_compiler.h"
#include "tools/lib/song_decode.h"

namespace kalidor {
namespace {

// Compiles small song sources and checks the result at three levels: decoded events, raw patch
// bytes and the text of error messages. Sources that should compile go through compileOk, which
// compiles to an image and decodes it again, so those tests exercise the decoder as well; sources
// that should fail go through compileError, which returns the message. Many sources start with the
// shared minimal preamble, and the positions in the expected errors count its lines.
// documentedExample cuts the song between the example markers out of the format document, which
// ties the compiler to its documentation.
std::string documentedExample() {
  std::ifstream f(std::string(KALIDOR_SOURCE_DIR) + "/docs/song-format.md");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t a = s.find("<!-- example begin -->"), b = s.find("<!-- example end -->");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  // The fence positions below are relative to this block, not to the whole document. Limiting the
  // search to it keeps other code blocks from being picked up.
  std::string block = s.substr(a, b - a);
  size_t open = block.find("```\n");
  size_t close = block.rfind("```");
  return block.substr(open + 4, close - open - 4);
}

// Failures here are recorded without stopping the caller. If compilation leaves the image empty,
// decoding is skipped and a default SongData comes back, so callers that index into the result
// check sizes with ASSERT first where it matters.
SongData compileOk(const std::string& text, const std::string& path = "test.ks") {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(compileSongText(text, path, image, error)) << error;
  SongData song;
  if (!image.empty()) {
    EXPECT_TRUE(decodeSongImage(image.data(), image.size(), song, error)) << error;
  }
  return song;
}

// The path given here is what the expected messages start with, as in bad.ks:1:11.
std::string compileError(const std::string& text) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(compileSongText(text, "bad.ks", image, error)) << text;
  return error;
}

const char* minimal = "patch p { }\nchannel 1 a { program p }\n";

TEST(SongCompiler, DocumentedExampleCompilesDeterministicallyAndRenders) {
  std::string text = documentedExample();
  std::vector<uint8_t> a, b;
  std::string error;
  ASSERT_TRUE(compileSongText(text, "example.ks", a, error)) << error;
  // Compiling the same text twice must give identical bytes, so nothing that varies between runs
  // of the compiler, such as the order of a hash table keyed by address, may reach the image.
  ASSERT_TRUE(compileSongText(text, "example.ks", b, error)) << error;
  EXPECT_EQ(a, b);
  SongIndex index{};
  ASSERT_TRUE(readSongImage(a.data(), a.size(), index));
  EXPECT_EQ(index.timeDivision, 128u);
  // Channel indexes start at 0, so these are channels 1, 2, 10 and 16 of the source.
  EXPECT_GT(index.channels[0].notes.count, 0u);
  EXPECT_GT(index.channels[1].notes.count, 0u);
  EXPECT_GT(index.channels[9].notes.count, 0u);
  EXPECT_GT(index.channels[15].notes.count, 0u);
  EXPECT_EQ(index.speechTextCount, 1u);
  EXPECT_STREQ(index.texts[0], "!h eh l ow_ ");
  std::vector<float> out = test::renderSong(a, 44100);
  // ASSERT stops at the first NaN or infinity instead of reporting a failure for many thousands of
  // samples.
  for (float s : out) ASSERT_TRUE(std::isfinite(s));
}

TEST(SongCompiler, PatchDefaultsAndDefaultRoutes) {
  SongData s = compileOk(std::string(minimal) + "patch q { volume 100; env1Level 90; osc2Coarse -12; filter1Mode lowpass; route lfo1 -> osc1Fine +8 }\n"
                         "pattern n { notes C4 }\nsection s { a: n }\narrange s\n");
  PatchMap map{s.patchMap.data(), static_cast<uint32_t>(s.patchMap.size())};
  ASSERT_EQ(map.programCount(), 2u);
  // The offsets are the patch's stored layout: byte 84 is the polyphony, byte 85 the route count,
  // and from byte 86 each route takes three bytes for source, amount and destination. Changing the
  // layout means changing these numbers too.
  const uint8_t* p = map.patch(0);
  EXPECT_EQ(p[2], 1);    // osc1 triangle
  EXPECT_EQ(p[7], 100);  // level
  EXPECT_EQ(p[37], 0);   // env1Level 0 with the velocity route
  EXPECT_EQ(p[59], 0);   // volume 0 with the cc7 route
  EXPECT_EQ(p[84], 8);
  ASSERT_EQ(p[85], 2);
  // Route amounts are stored with 64 added, so the full amount of +63 becomes 127. The destination
  // is the byte offset of the parameter: 59 is the volume checked above.
  EXPECT_EQ(p[86], 7); EXPECT_EQ(p[87], 127); EXPECT_EQ(p[88], 59);
  EXPECT_EQ(p[89], 0); EXPECT_EQ(p[90], 127); EXPECT_EQ(p[91], 37);
  const uint8_t* q = map.patch(1);
  EXPECT_EQ(q[59], 100);
  EXPECT_EQ(q[37], 90);
  // Centred parameters are stored with 64 added as well, so -12 becomes 52; the route amount +8
  // below becomes 72 in the same way.
  EXPECT_EQ(q[10], 52);
  EXPECT_EQ(q[20], 1);
  ASSERT_EQ(q[85], 1);  // no default routes: the patch sets volume and env1Level
  EXPECT_EQ(q[86], 10); EXPECT_EQ(q[87], 72); EXPECT_EQ(q[88], 5);
  EXPECT_EQ(s.globals, test::builtinGlobals());
}

TEST(SongCompiler, PatchFromBaseKeepsItsValuesAndAddsRoutes) {
  SongData s = compileOk(std::string(minimal) +
                         "patch b from p { osc1Mode pulse; route cc1 -> filter1Cutoff +63; polyphony 1 }\n"
                         "patch c from b { nodefaults }\npattern n { notes C4 }\nsection s { a: n }\narrange s\n");
  PatchMap map{s.patchMap.data(), static_cast<uint32_t>(s.patchMap.size())};
  const uint8_t* b = map.patch(1);
  EXPECT_EQ(b[2], 2);
  EXPECT_EQ(b[84], 1);
  ASSERT_EQ(b[85], 3);
  // The patch's own route comes after the two inherited default routes: 86 + 2 * 3 = 92. Its
  // amount +63 is stored as 127.
  EXPECT_EQ(b[92], 1); EXPECT_EQ(b[93], 127); EXPECT_EQ(b[94], 21);
  const uint8_t* c = map.patch(2);
  // nodefaults drops the two default routes but keeps the cc1 route inherited from b, which
  // therefore moves up to the first slot at byte 86.
  ASSERT_EQ(c[85], 1);
  EXPECT_EQ(c[86], 1);
}

TEST(SongCompiler, NotesStepsChordsAndTriplets) {
  SongData s = compileOk(std::string(minimal) +
                         "alias kick C2\n"
                         "pattern n 1 bar {\n  notes C4/8 D4 [E4 G4]/4@90 r/12 A4/12 B4@127\n  steps kick x-.X 9... |x...\n}\n"
                         "section s { a: n }\narrange s\n");
  const auto& notes = s.channels[0].notes;
  // Looks for an exact event anywhere in the list, so the checks do not depend on how simultaneous
  // events are ordered. Velocity 0 stands for a note-off.
  auto at = [&](uint32_t tick, int note, int vel) {
    for (const auto& e : notes)
      if (e.tick == tick && e.note == note && e.velocity == vel) return true;
    return false;
  };
  EXPECT_TRUE(at(0, 60, 100));
  EXPECT_TRUE(at(64, 60, 0));
  // D4 gives no length and takes over the /8 before it, 64 ticks at 128 per quarter. Velocity does
  // not carry over in this way: A4 is back at 100 after the chord at 90.
  EXPECT_TRUE(at(64, 62, 100));
  EXPECT_TRUE(at(128, 64, 90));
  EXPECT_TRUE(at(128, 67, 90));
  EXPECT_TRUE(at(256, 67, 0));
  // Positions are rounded from the exact sum, not added up from rounded lengths. Three lengths of
  // 43 ticks would put B4 at 342 and the end at 385 instead of 341 and 384.
  EXPECT_TRUE(at(299, 69, 100));  // 256 + 128/3 rounded
  EXPECT_TRUE(at(341, 71, 127));  // 256 + 2·128/3
  EXPECT_TRUE(at(384, 71, 0));
  EXPECT_TRUE(at(0, 36, 100));
  EXPECT_TRUE(at(64, 36, 0));     // x- holds two sixteenths
  EXPECT_TRUE(at(96, 36, 127));   // X
  EXPECT_TRUE(at(128, 36, 127));  // 9
  EXPECT_TRUE(at(256, 36, 100));  // | is not a step
  // at one tick the note-offs come first
  for (size_t i = 1; i < notes.size(); ++i)
    if (notes[i].tick == notes[i - 1].tick) {
      // A note-off placed after a note-on of the same key would cut the new note short. The kick
      // needs this at tick 128, where the X step ends and the 9 step begins.
      EXPECT_FALSE(notes[i - 1].velocity != 0 && notes[i].velocity == 0);
    }
}

TEST(SongCompiler, SectionsRepeatsTranspositionVelocityAndArrangement) {
  SongData s = compileOk(std::string(minimal) +
                         "pattern n /4 { notes C4/8@100 }\n"
                         "section s { a: n x2 n +12 @50% rest /4 n -1 @200% }\n"
                         "section t 2 bars { a: n }\narrange s t x2\n");
  std::vector<std::pair<uint32_t, int>> ons;
  // Packs note and velocity into one number so that a whole event compares at once: 72050 is note
  // 72 at velocity 50.
  for (const auto& e : s.channels[0].notes)
    if (e.velocity) ons.push_back({e.tick, e.note * 1000 + e.velocity});
  // The third n starts at 256, and the quarter rest moves the last one to 512. Transposition and
  // scaling apply to one item: the last note is 60 - 1 = 59, and 100 at 200% is held at 127.
  // Section s ends at tick 640 but fills its second bar, so t starts at 1024; t lasts two bars, so
  // its repeat starts at 2048.
  std::vector<std::pair<uint32_t, int>> expected = {{0, 60100}, {128, 60100}, {256, 72050}, {512, 59127},
                                                    {1024, 60100}, {2048, 60100}};
  EXPECT_EQ(ons, expected);
}

TEST(SongCompiler, ControllerRampsBendsProgramsAndTempo) {
  SongData s = compileOk(std::string(minimal) + "patch q { }\ntime 3/4\ntempo 161.5\n"
                         "pattern n 1 bar {\n  notes C4/2.\n  cc1 0 -> 3 over 3 beats\n  at 1:3\n  program q\n  bend -8192\n  bend 0 -> 100 over :2\n}\n"
                         "section s { a: n; tempo 371519us at 2:1 }\narrange s x2\n");
  const auto& ch = s.channels[0];
  std::vector<std::pair<uint32_t, int>> cc;
  for (const auto& e : ch.controllers[0]) cc.push_back({e.tick, e.value});
  // 384 ticks from 0 to 3: a change at the middle of each step
  std::vector<std::pair<uint32_t, int>> expected = {{0, 0}, {64, 1}, {192, 2}, {320, 3}, {384, 0}, {448, 1}, {576, 2}, {704, 3}};
  EXPECT_EQ(cc, expected);
  ASSERT_EQ(ch.programs.size(), 3u);  // the channel block's, then one per pass of the pattern
  // Beat 3 of bar 1 is two quarters in, 2 * 128 = 256.
  EXPECT_EQ(ch.programs[1].tick, 256u);
  EXPECT_EQ(ch.programs[1].value, 1);
  ASSERT_GE(ch.bends.size(), 3u);
  // A bend is stored as value + 8192 split into two 7-bit halves, the low one first. -8192 gives 0
  // and 0, and the centre gives 8192 = 64 * 128, which is 0 and 64.
  EXPECT_EQ(ch.bends[0].first, 0);
  EXPECT_EQ(ch.bends[0].second, 0);
  EXPECT_EQ(ch.bends[1].tick, 256u);
  EXPECT_EQ(ch.bends[1].second, 64);
  ASSERT_EQ(s.tempos.size(), 3u);  // tick 0, then bar 2 of each pass of the 1-bar section
  EXPECT_EQ(s.tempos[0].microsecondsPerQuarter, 371517u);  // 60 000 000 / 161.5
  EXPECT_EQ(s.tempos[0].numerator, 3);
  EXPECT_EQ(s.tempos[1].tick, 384u);
  EXPECT_EQ(s.tempos[2].tick, 768u);
  EXPECT_EQ(s.tempos[2].microsecondsPerQuarter, 371519u);
}

TEST(SongCompiler, SpeechTextsAndChannelWithoutNotes) {
  SongData s = compileOk(std::string(minimal) + "channel 3 quiet { program p; cc7 10 }\nchannel 16 v { program p }\n"
                         "text a \"!h eh_ \"\ntext b \"!l ow_ \"\n"
                         "pattern w { say b; speechstep 4; notes C4 }\nsection s { v: w }\narrange s\n");
  ASSERT_EQ(s.texts.size(), 2u);
  EXPECT_EQ(s.texts[1], "!l ow_ ");
  // Both statements write to the same controller list, and source order is kept: say b first, as
  // the text's index 1, then speechstep 4 as 67.
  ASSERT_EQ(s.channels[15].controllers[3].size(), 2u);
  EXPECT_EQ(s.channels[15].controllers[3][0].value, 1);
  EXPECT_EQ(s.channels[15].controllers[3][1].value, 67);
  EXPECT_TRUE(s.channels[2].programs.empty());  // no notes: left out
}

TEST(SongCompiler, IncludesAreRelativeAndReadOnce) {
  namespace fs = std::filesystem;
  fs::path dir = test::scratchDir() / "include";
  fs::create_directories(dir / "lib");
  // The path b.kpl resolves against lib, where this file lies, not against the song's directory.
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // compiler reads it.
  std::ofstream(dir / "lib" / "a.kpl") << "include \"b.kpl\"\npatch first { }\nalias kick C2\n";
  std::ofstream(dir / "lib" / "b.kpl") << "patch zero { osc1Mode sine }\n";
  std::ofstream(dir / "song.ks") << "include \"lib/a.kpl\"\ninclude \"lib/b.kpl\"\nchannel 1 a { program first }\n"
                                     "pattern n { steps kick x }\nsection s { a: n }\narrange s\n";
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(compileSongFile((dir / "song.ks").string(), image, error)) << error;
  std::vector<std::string> names;
  ASSERT_TRUE(listPatchNames((dir / "song.ks").string(), names, error)) << error;
  // zero comes first because a.kpl includes b.kpl before defining its own patch. The song's second
  // include of b.kpl must add nothing, since a patch defined twice is an error.
  EXPECT_EQ(names, (std::vector<std::string>{"zero", "first"}));
  // Now a.kpl and b.kpl include each other.
  std::ofstream(dir / "lib" / "b.kpl") << "include \"a.kpl\"\n";
  EXPECT_FALSE(compileSongFile((dir / "song.ks").string(), image, error));
  EXPECT_NE(error.find("include cycle"), std::string::npos) << error;
  EXPECT_FALSE(compileSongFile((dir / "missing.ks").string(), image, error));
  EXPECT_NE(error.find("missing.ks"), std::string::npos) << error;
  fs::remove_all(dir);
}

TEST(SongCompiler, ErrorsNameFileLineColumnAndWhat) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // A std::string, because two string literals or char pointers cannot be joined with +.
  std::string m = minimal;
  const Case cases[] = {
      {"patch a { filterCutof 3 }\n", "bad.ks:1:11: unknown voice or channel parameter \"filterCutof\" (did you mean filter1Cutoff?)"},
      {"patch a { osc1Mode saww }\n", "bad.ks:1:20: unknown value \"saww\" for osc1Mode"},
      {"patch a {\n  pan 200\n}\n", "bad.ks:2:7: pan 200 is outside 0..127"},
      {"patch a { osc1Level +3 }\n", "bad.ks:1:21: osc1Level is not a centred parameter"},
      {"patch a { route lfo1 -> volume +3 }\n", "bad.ks:1:17: a route from lfo1 to the channel parameter volume has no effect"},
      {"patch a { route lfo1 -> osc1Fine 90 }\n", "bad.ks:1:34: the route amount 90 is outside -64..63"},
      {"patch a { route wobble -> osc1Fine 9 }\n", "bad.ks:1:17: unknown route source \"wobble\""},
      {"patch a { polyphony 0 }\n", "bad.ks:1:21: polyphony 0 is outside 1..32"},
      {m + "pattern p { notes C4/3x }\n", "bad.ks:3:23: unexpected \"x\" in a duration"},
      {m + "pattern p { notes H4 }\n", "bad.ks:3:19: \"H4\" is not a pitch or an alias"},
      {m + "pattern p { notes C4@0 }\n", "bad.ks:3:21: velocity 0 is outside 1..127"},
      {m + "pattern p { steps C2 x..y }\n", "bad.ks:3:25: unknown step character 'y'"},
      {m + "pattern p { steps C2 -x }\n", "bad.ks:3:22: a - holds the hit before it, but there is none"},
      {m + "pattern p { cc1 0 -> 200 }\n", "bad.ks:3:22: the controller value 200 is outside 0..127"},
      {m + "pattern p { at 2:5 }\n", "bad.ks:3:18: a bar has beats 1..4 in 4/4"},
      {m + "pattern p { notes G9 }\nsection s { a: p +1 }\narrange s\n", "bad.ks:4:16: pattern \"p\" transposed by +1 puts the note G9"},
      {m + "section s { bas: p }\narrange s\n", "bad.ks:3:13: channel \"bas\" is not declared (channel NUMBER NAME) (did you mean a?)"},
      {m + "section s { a: riff }\narrange s\n", "bad.ks:3:16: pattern \"riff\" is not defined"},
      {m + "pattern p { notes C4 }\narrange s\n", "bad.ks:4:9: section \"s\" is not defined"},
      {m + "pattern p { notes C4 }\nsection s { a: p }\n", "bad.ks:1:1: the song has no arrange statement"},
      {m + "text t \"!a\"\npattern p { say t }\nsection s { a: p }\narrange s\n", "bad.ks:5:16: pattern \"p\" selects speech"},
      {m + "channel 1 b { }\n", "bad.ks:3:9: channel 1 is already declared"},
      {"patch a { }\npatch a { }\n", "bad.ks:2:7: patch \"a\" is already defined at bad.ks:1:7"},
      {"patch a from b { }\npatch b from a { }\n" + m, "bad.ks:2:14: patch \"a\" is built from itself"},
      {"tempo 3\n", "bad.ks:1:7: a tempo of 3 BPM is outside 7..60000"},
      {"time 4/3\n", "bad.ks:1:8: the meter's denominator must be 1, 2, 4, 8, 16, 32 or 64"},
      {"songg \"x\"\n", "bad.ks:1:1: unknown statement \"songg\""},
      {"patch a {\n", "bad.ks:1:9: this { has no closing }"},
      {"title \"abc\n", "bad.ks:1:7: this string has no closing \""},
      {m + "pattern p { notes C4 }\nsection s { a: p }\narrange s\nglobals { reverbTme 3 }\n", "bad.ks:6:11: unknown global parameter \"reverbTme\" (did you mean reverbTime?)"},
  };
  for (const Case& c : cases) {
    std::string e = compileError(c.source);
    // Compares the beginning of the message, so an expected text may stop early where the rest
    // does not matter. The source is printed because the cases share this one assertion.
    EXPECT_EQ(e.substr(0, c.expected.size()), c.expected) << "source:\n" << c.source;
  }
}

TEST(SongCompiler, ImagesStayWithinTheFormatsLimits) {
  // a long gap between two notes of one channel does not fit the 24-bit delta
  std::string e = compileError(std::string(minimal) + "pattern p { notes C4 }\nsection s { a: p }\nsection gap 40000 bars { }\narrange s gap x4 s\n");
  EXPECT_NE(e.find("does not fit 24 bits"), std::string::npos) << e;
}

}  // namespace
}  // namespace kalidor

namespace kalidor {
namespace {

TEST(SongCompiler, ExampleFileIsTheDocumentedExample) {
  std::ifstream f(std::string(KALIDOR_SOURCE_DIR) + "/docs/example.ks");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The two copies must match byte for byte, so an edit to the document's example has to be made
  // in the file as well.
  EXPECT_EQ(s, documentedExample());
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(compileSongFile(std::string(KALIDOR_SOURCE_DIR) + "/docs/example.ks", image, error)) << error;
}

}  // namespace
}  // namespace kalidor
