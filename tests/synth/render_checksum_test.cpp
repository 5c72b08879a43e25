// The engine's output bit for bit: the first seconds of every built-in song and of three test songs
// that use every oscillator mode, filter routing, distortion type, channel effect and speech, as
// FNV-1a checksums of the 32-bit float samples, compared with tests/data/render_checksums.txt.
// KALIDOR_UPDATE_CHECKSUMS=1 rewrites that file from this build instead (scripts/bench
// --update-checksums does it with the reference build).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data/builtin.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

const std::string checksumFile = std::string(KALIDOR_SOURCE_DIR) + "/tests/data/render_checksums.txt";
constexpr uint32_t songFrames = 8 * 44100;
constexpr uint32_t fixtureFrames = 4 * 44100;

uint64_t fnv1a(const void* data, size_t size, uint64_t hash = 0xCBF29CE484222325ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;
  return hash;
}

std::string hex(uint64_t v) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
  return s;
}

// Voice bytes: pan 0, transpose 1, oscillator k at 2 + 6k (mode, ring, coarse, fine, colour,
// level), filters at 20 and 23 (mode, cutoff, resonance), routing 26, balance 27, distortion 28..31,
// envelopes at 32 and 38, LFOs at 44 and 51, phase reset 58. Channel bytes from 59: volume, reverb
// send, delay send, effect order, bass boost, distortion 64..67, modulated delay 68..74, compressor
// 75..83.
PatchDef oscillatorPatch(int mode, int second, int ring) {
  PatchDef p = test::neutralPatch();
  auto& b = p.bytes;
  b[2] = static_cast<uint8_t>(mode);
  b[6] = 40;
  b[7] = 90;
  b[8] = static_cast<uint8_t>(second);
  b[9] = static_cast<uint8_t>(ring);
  b[10] = 76;  // an octave up
  b[11] = 70;
  b[12] = 20;
  b[13] = 80;
  b[14] = 4;   // noise
  b[18] = 100;
  b[19] = 20;
  b[0] = static_cast<uint8_t>(20 + 20 * mode);
  b[32] = 30;  // attack
  b[33] = 50;  // decay
  b[34] = 90;  // sustain
  b[36] = 70;  // release
  b[60] = 40;  // reverb send
  // LFO 1 (triangle) on oscillator 1's colour, envelope 2 on oscillator 2's level.
  b[44] = 1;
  b[47] = 80;
  b[50] = 30;
  p.routes = {{10, 96, 6}, {9, 80, 13}, {0, 90, 7}};
  b[38] = 10;
  b[39] = 60;
  b[40] = 40;
  b[43] = 127;
  return p;
}

PatchDef filterPatch(int routing, int mode1, int mode2, int distortion) {
  PatchDef p = oscillatorPatch(2, 1, 0);
  auto& b = p.bytes;
  b[20] = static_cast<uint8_t>(mode1);
  b[21] = 70;
  b[22] = 90;
  b[23] = static_cast<uint8_t>(mode2);
  b[24] = 85;
  b[25] = 60;
  b[26] = static_cast<uint8_t>(routing);
  b[27] = static_cast<uint8_t>(30 + 20 * routing);
  b[28] = static_cast<uint8_t>(distortion);
  b[29] = 50;
  b[30] = 70;
  b[31] = 50;
  // LFO 2 (sine) sweeps filter 1.
  b[51] = 3;
  b[54] = 70;
  b[57] = 40;
  p.routes.push_back({11, 100, 21});
  return p;
}

PatchDef effectPatch(int channelDistortion, int order, int compressorMode, int stereo) {
  PatchDef p = oscillatorPatch(1, 3, 0);
  auto& b = p.bytes;
  b[60] = 60;
  b[61] = 50;
  b[62] = static_cast<uint8_t>(order);
  b[63] = static_cast<uint8_t>(20 + 10 * channelDistortion);  // bass boost
  b[64] = static_cast<uint8_t>(channelDistortion);
  b[65] = 44;
  b[66] = 80;
  b[67] = 40;
  b[68] = 96;   // chorus mix
  b[69] = 80;   // feedback
  b[70] = 30;
  b[71] = 45;
  b[72] = 60;
  b[73] = 50;
  b[74] = 100;
  b[75] = static_cast<uint8_t>(compressorMode);
  b[76] = static_cast<uint8_t>(stereo);
  b[77] = 1;
  b[78] = 20;
  b[79] = 70;
  b[80] = 100;
  b[81] = 30;
  b[82] = 70;
  b[83] = 70;
  return p;
}

// Chords and runs on each used channel, so that voices start, steal and release.
void addNotes(SongData& s, int channels) {
  for (int c = 0; c < channels; ++c) {
    ChannelEvents& ch = s.channels[c];
    ch.programs.push_back({0, static_cast<uint8_t>(c)});
    for (int k = 0; k < 6; ++k) {
      uint32_t t = static_cast<uint32_t>(k * 96 + 8 * c);
      uint8_t note = static_cast<uint8_t>(36 + 5 * c + 7 * k % 24);
      ch.notes.push_back({t, note, static_cast<uint8_t>(60 + 10 * (k % 6))});
      ch.notes.push_back({t + 4, static_cast<uint8_t>(note + 4), 90});
      ch.notes.push_back({t + 80, note, 0});
      ch.notes.push_back({t + 90, static_cast<uint8_t>(note + 4), 0});
    }
    ch.controllers[0].push_back({100, static_cast<uint8_t>(10 * c)});
  }
}

std::vector<uint8_t> oscillatorSong() {
  std::vector<PatchDef> patches;
  for (int m = 1; m <= 5; ++m) patches.push_back(oscillatorPatch(m, 1 + m % 5, 0));
  for (int m = 1; m <= 5; ++m) patches.push_back(oscillatorPatch(m, 1 + (m + 2) % 5, 1));
  SongData s = test::basicSong(patches, test::builtinGlobals());
  addNotes(s, 10);
  return test::buildImage(s);
}

std::vector<uint8_t> filterSong() {
  std::vector<PatchDef> patches;
  for (int d = 0; d <= 9; ++d) patches.push_back(filterPatch(d % 3, 1 + d % 5, 1 + (d + 2) % 5, d));
  patches.push_back(filterPatch(2, 5, 4, 1));
  patches.push_back(filterPatch(1, 0, 3, 2));
  SongData s = test::basicSong(patches, test::builtinGlobals());
  addNotes(s, 12);
  return test::buildImage(s);
}

std::vector<uint8_t> effectSong() {
  std::vector<PatchDef> patches;
  for (int d = 0; d <= 9; ++d) patches.push_back(effectPatch(d, d & 1, 1 + (d & 1), (d >> 1) & 1));
  patches.push_back(effectPatch(0, 0, 0, 0));
  PatchDef speech = oscillatorPatch(2, 0, 0);
  for (int i = 0; i < 11; ++i) patches.push_back(i == 10 ? speech : effectPatch(i % 10, 1, 2, 1));
  SongData s = test::basicSong(patches, test::builtinGlobals());
  addNotes(s, 11);
  s.texts = {" ", "!ah_!iy_!oo_!eh_"};
  ChannelEvents& ch = s.channels[15];
  ch.programs.push_back({0, 21});
  ch.controllers[4 - 1].push_back({0, 1});
  for (int k = 0; k < 4; ++k) {
    ch.notes.push_back({static_cast<uint32_t>(4 + 120 * k), 55, 100});
    ch.notes.push_back({static_cast<uint32_t>(100 + 120 * k), 55, 0});
  }
  return test::buildImage(s);
}

struct Case {
  std::string name;
  std::vector<uint8_t> image;
  uint32_t frames;
};

std::vector<Case> cases() {
  std::vector<Case> list;
  list.push_back({"test-oscillators", oscillatorSong(), fixtureFrames});
  list.push_back({"test-filters", filterSong(), fixtureFrames});
  list.push_back({"test-effects", effectSong(), fixtureFrames});
  for (int n = 1; n <= 10; ++n) {
    BuiltinBlob b = builtinSongImage(n);
    if (b.size == 0) continue;
    char name[16];
    std::snprintf(name, sizeof name, "song%02d", n);
    list.push_back({name, std::vector<uint8_t>(b.data, b.data + b.size), songFrames});
  }
  return list;
}

struct Stored {
  std::string imageHash, renderHash;
};

std::map<std::string, Stored> readStored() {
  std::map<std::string, Stored> stored;
  std::ifstream in(checksumFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    Stored s;
    if (fields >> name >> s.imageHash >> s.renderHash) stored[name] = s;
  }
  return stored;
}

TEST(RenderChecksum, TheFirstSecondsOfEachSongAreBitForBitAsRecorded) {
  const bool update = std::getenv("KALIDOR_UPDATE_CHECKSUMS") != nullptr &&
                      std::strcmp(std::getenv("KALIDOR_UPDATE_CHECKSUMS"), "1") == 0;
  std::map<std::string, Stored> stored = readStored();
  std::ostringstream file;
  file << "# name, FNV-1a of the song image, FNV-1a of the float samples of its first seconds\n"
          "# (songs 8 s, test songs 4 s). Regenerate: scripts/bench --update-checksums\n";
  int compared = 0;
  for (const Case& c : cases()) {
    std::vector<float> frames = test::renderSong(c.image, c.frames);
    ASSERT_EQ(frames.size(), size_t(c.frames) * 2);
    double energy = 0;
    for (float v : frames) energy += double(v) * double(v);
    EXPECT_GT(energy, 1.0) << c.name << " renders silence: the checksum would guard nothing";
    const std::string imageHash = hex(fnv1a(c.image.data(), c.image.size()));
    const std::string renderHash = hex(fnv1a(frames.data(), frames.size() * sizeof(float)));
    file << c.name << ' ' << imageHash << ' ' << renderHash << '\n';
    if (update) continue;
    auto it = stored.find(c.name);
    const bool isFixture = c.name.rfind("test-", 0) == 0;
    if (it == stored.end() || it->second.imageHash != imageHash) {
      // A song that was composed or changed after the file was written has no recorded render;
      // the test songs are built here and must always be recorded.
      EXPECT_FALSE(isFixture) << c.name << " has no recorded checksum for this image";
      std::printf("%s: image changed or not recorded; regenerate with scripts/bench --update-checksums\n",
                  c.name.c_str());
      continue;
    }
    EXPECT_EQ(renderHash, it->second.renderHash) << c.name << " renders differently";
    ++compared;
  }
  if (update) {
    std::ofstream out(checksumFile);
    out << file.str();
    ASSERT_TRUE(out.good()) << "cannot write " << checksumFile;
    std::printf("wrote %s\n", checksumFile.c_str());
    return;
  }
  EXPECT_GE(compared, 3) << "the three test songs at least are compared";
}

}  // namespace
}  // namespace kalidor
