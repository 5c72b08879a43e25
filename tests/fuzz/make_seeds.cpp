// Writes the hand-made seeds of the fuzz corpus: small song images built with the image writer (for
// the song_image and song_render targets), event streams (events) and speech texts (speech).
// Usage: fuzz-seeds DIR [SONGS] — files go to DIR/song_image, DIR/song_render, DIR/events,
// DIR/speech and DIR/midi; with SONGS (the folder of the built-in song sources) every songNN.ks
// there is compiled too, into builtin-NN seeds of the image, render, source and MIDI targets.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "player/song_writer.h"
#include "tools/lib/midi.h"
#include "tools/lib/song_compiler.h"
#include "tools/lib/song_decode.h"

namespace {

using namespace kalidor;

PatchDef neutral() {
  PatchDef p;
  auto& b = p.bytes;
  b.fill(0);
  b[0] = 64;
  b[1] = 64;
  for (int o = 0; o < 3; ++o) {
    b[2 + 6 * o + 2] = 64;
    b[2 + 6 * o + 3] = 64;
  }
  b[27] = 64;
  b[29] = 32;
  b[32] = 0; b[33] = 0; b[34] = 127; b[35] = 64; b[36] = 0; b[37] = 127;
  b[40] = 127; b[41] = 64;
  b[59] = 127;
  b[65] = 32;
  b[68] = 64;
  b[69] = 64;
  b[74] = 64;
  b[83] = 64;
  b[84] = 8;
  p.routes = {{7, 127, 59}, {0, 127, 37}};
  return p;
}

// A patch that switches on one mode of everything, chosen by k.
PatchDef busy(int k) {
  PatchDef p = neutral();
  auto& b = p.bytes;
  for (int o = 0; o < 3; ++o) {
    b[2 + 6 * o] = uint8_t((k + o) % 8);       // oscillator mode
    b[3 + 6 * o] = uint8_t((k >> o) & 1);      // ring
    b[4 + 6 * o] = uint8_t(40 + 12 * o + k);   // coarse
    b[6 + 6 * o] = uint8_t((20 * k + 30 * o) % 128);  // colour
    b[7 + 6 * o] = uint8_t(90 + 10 * o);       // level
  }
  b[20] = uint8_t(k % 8); b[21] = uint8_t(30 + 10 * k); b[22] = uint8_t(127 - 9 * k);
  b[23] = uint8_t((k + 3) % 8); b[24] = uint8_t(70 + k); b[25] = 100;
  b[26] = uint8_t(k % 3); b[27] = uint8_t(16 * k % 128);
  b[28] = uint8_t(k % 10); b[29] = uint8_t(40 + 8 * k); b[30] = 100; b[31] = uint8_t(60 + k);
  b[32] = uint8_t(5 * k); b[33] = 40; b[34] = 90; b[35] = uint8_t(20 * k % 128); b[36] = 50; b[37] = 120;
  b[38] = 30; b[39] = 60; b[40] = 70; b[41] = 64; b[42] = 40; b[43] = 127;
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < 7; ++i) b[44 + 7 * l + i] = uint8_t((17 * (k + 1) * (i + 1) + 31 * l) % 128);
  }
  b[58] = uint8_t(k & 1);
  b[60] = 60; b[61] = 50; b[62] = uint8_t(k % 4); b[63] = uint8_t(10 * k);
  b[64] = uint8_t((k + 5) % 10); b[65] = 50; b[66] = 90; b[67] = 70;
  b[68] = uint8_t(20 + 10 * k); b[69] = 100; b[70] = 30; b[71] = 45; b[72] = 40; b[73] = 60; b[74] = 90;
  b[75] = uint8_t(k % 4); b[76] = uint8_t(k & 1); b[77] = 1; b[78] = uint8_t(k * 3); b[79] = 40; b[80] = 100;
  b[81] = 20; b[82] = 60; b[83] = 70;
  b[84] = uint8_t(k % 2 ? 1 : 16);
  p.routes = {{7, 127, 59}, {0, 127, 37}, {8, 100, 21}, {9, 20, 6}, {10, 90, 5}, {11, 30, 70},
              {12, 80, 1}, {1, 127, 60}, {0, 0, 59}, {2, 10, 200}, {5, 127, 83}};
  return p;
}

std::vector<uint8_t> builtinGlobals() {
  return {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
}

SongData basic(std::vector<PatchDef> patches, std::vector<uint8_t> globals = builtinGlobals()) {
  SongData s;
  s.timeDivision = 128;
  s.tempos.push_back({0, 371519});
  s.globals = std::move(globals);
  s.patchMap = writePatchMap(patches);
  return s;
}

void note(SongData& s, int channel, uint32_t tick, uint8_t n, uint8_t v, uint32_t length) {
  s.channels[channel].notes.push_back({tick, n, v});
  s.channels[channel].notes.push_back({tick + length, n, 0});
}

bool write(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir / name).c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: fuzz-seeds DIR [SONGS]\n");
    return 2;
  }
  std::filesystem::path top = argv[1];
  std::vector<std::pair<std::string, SongData>> songs;

  {  // The smallest image: no tempo, no channel, empty blocks (88 bytes).
    SongData s;
    songs.push_back({"seed-empty", s});
  }
  {  // One sine note.
    SongData s = basic({neutral()});
    note(s, 0, 0, 60, 100, 200);
    songs.push_back({"seed-one-note", s});
  }
  {  // Every mode of every unit, on many channels, with the built-in globals.
    std::vector<PatchDef> patches;
    for (int k = 0; k < 10; ++k) patches.push_back(busy(k));
    SongData s = basic(patches);
    for (int c = 0; c < 10; ++c) {
      s.channels[c].programs.push_back({0, uint8_t(c)});
      for (int i = 0; i < 6; ++i) note(s, c, uint32_t(40 * i + 7 * c), uint8_t(36 + 5 * c + i), uint8_t(60 + 6 * i), 60);
    }
    songs.push_back({"seed-all-modes", s});
  }
  {  // Controllers, pitch bends and program changes on two patches.
    SongData s = basic({busy(1), busy(4)});
    for (int c = 0; c < 3; ++c) {
      s.channels[c].programs = {{0, 0}, {100, 1}, {100, 0}, {300, 1}};
      for (int k = 0; k < 7; ++k)
        for (uint32_t t = 0; t < 400; t += 50) s.channels[c].controllers[k].push_back({t + k, uint8_t((t / 3 + 17 * k) % 128)});
      for (uint32_t t = 0; t < 400; t += 25) s.channels[c].bends.push_back({t, uint8_t(t % 128), uint8_t(64)});
      for (uint32_t t = 0; t < 400; t += 20) note(s, c, t, uint8_t(48 + t / 20), 90, 30);
    }
    songs.push_back({"seed-controllers", s});
  }
  {  // Speech on channel 16 with three texts and controllers that select them.
    SongData s = basic({busy(2), neutral()});
    s.texts = {"!ah_ ", "hello world", "!kalidor_ #1 ~sing"};
    s.channels[15].programs.push_back({0, 1});
    for (uint32_t i = 0; i < 12; ++i) note(s, 15, 30 * i, uint8_t(50 + i), 100, 20);
    for (int k = 0; k < 7; ++k) s.channels[15].controllers[k].push_back({uint32_t(60 * k), uint8_t(k % 3)});
    songs.push_back({"seed-speech", s});
  }
  {  // Several tempo entries and an unusual time division.
    SongData s = basic({neutral(), busy(3)});
    s.timeDivision = 96;
    s.tempos = {{0, 600000, 3, 4, 8}, {48, 250000, 7, 8, 8}, {96, 1000, 4, 4, 8}, {200, 9739154, 4, 4, 8}, {201, 400000}};
    for (uint32_t t = 0; t < 300; t += 12) note(s, 3, t, uint8_t(40 + t % 30), 80, 6);
    songs.push_back({"seed-tempos", s});
  }
  {  // Every note at tick 0, polyphony 1 and 16: voice stealing across channels.
    SongData s = basic({busy(1), busy(2)});
    for (int c = 0; c < 8; ++c) {
      s.channels[c].programs.push_back({0, uint8_t(c & 1)});
      for (int i = 0; i < 10; ++i) s.channels[c].notes.push_back({0, uint8_t(30 + 7 * i + c), uint8_t(10 + 10 * i)});
    }
    songs.push_back({"seed-all-at-zero", s});
  }
  {  // Loud: full levels, distortion, feedback delays and a compressor on the master.
    PatchDef p = busy(5);
    p.bytes[59] = 127;
    p.bytes[69] = 127;
    std::vector<uint8_t> g = builtinGlobals();
    g[3] = 127; g[4] = 127; g[5] = 127; g[13] = 2; g[17] = 10; g[18] = 127;
    SongData s = basic({p, busy(6), busy(7)}, g);
    for (int c = 0; c < 4; ++c) {
      s.channels[c].programs.push_back({0, uint8_t(c % 3)});
      for (int i = 0; i < 8; ++i) note(s, c, uint32_t(16 * i), uint8_t(20 + 12 * i), 127, 100);
    }
    songs.push_back({"seed-loud", s});
  }

  int failures = 0;
  for (const auto& [name, song] : songs) {
    std::vector<uint8_t> image;
    std::string error;
    if (!writeSongImage(song, image, &error)) {
      std::fprintf(stderr, "fuzz-seeds: %s: %s\n", name.c_str(), error.c_str());
      ++failures;
      continue;
    }
    for (const char* target : {"song_image", "song_render"})
      if (!write(top / target, name, image)) ++failures;
    if (!write(top / "midi", name + ".mid", writeMidiFile(song, name))) ++failures;
  }

  // A type 0 file by hand: running status, note-off 0x80, a sysex, meta events, pressure.
  std::vector<uint8_t> track = {
      0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,        // tempo 500 000
      0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,  // 3/4
      0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7,              // sysex
      0x00, 0xC0, 0x02, 0x00, 0xB0, 0x07, 0x64, 0x00, 0x01, 0x20,
      0x00, 0x90, 0x3C, 0x64, 0x60, 0x3E, 0x50, 0x81, 0x00, 0x80, 0x3C, 0x00, 0x00, 0x90, 0x3E, 0x00,
      0x00, 0xE0, 0x00, 0x50, 0x10, 0xA0, 0x3C, 0x10, 0x00, 0xD0, 0x20,
      0x00, 0x99, 0x24, 0x7F, 0x30, 0x24, 0x00, 0x00, 0xFF, 0x01, 0x03, 'h', 'e', 'y',
      0x00, 0xFF, 0x2F, 0x00};
  std::vector<uint8_t> type0 = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                                uint8_t(track.size())};
  type0.insert(type0.end(), track.begin(), track.end());
  if (!write(top / "midi", "seed-type0.mid", type0)) ++failures;

  // The built-in songs, compiled from their sources.
  if (argc == 3) {
    for (int n = 1; n <= 10; ++n) {
      char file[32];
      std::snprintf(file, sizeof file, "song%02d.ks", n);
      std::filesystem::path src = std::filesystem::path(argv[2]) / file;
      if (!std::filesystem::exists(src)) continue;
      std::vector<uint8_t> image;
      std::string error;
      if (!compileSongFile(src.string(), image, error)) {
        std::fprintf(stderr, "fuzz-seeds: %s\n", error.c_str());
        ++failures;
        continue;
      }
      char name[32];
      std::snprintf(name, sizeof name, "builtin-%02d", n);
      for (const char* target : {"song_image", "song_render"})
        if (!write(top / target, name, image)) ++failures;
      SongData decoded;
      if (!decodeSongImage(image.data(), image.size(), decoded, error) ||
          !write(top / "midi", std::string(name) + ".mid", writeMidiFile(decoded, name)))
        ++failures;
      std::filesystem::create_directories(top / "song_source");
      std::filesystem::copy_file(src, top / "song_source" / (std::string(name) + ".ks"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // Event streams: passes ended by 0xFD, each followed by a count of blocks to render.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> streams = {
      {"seed-notes", {0xC0, 0, 0x90, 60, 100, 64, 90, 0xFD, 3, 0x80, 60, 0, 0xFD, 2, 0x90, 64, 0, 0xFD, 5}},
      {"seed-running-status", {0x92, 61, 100, 0xFD, 1, 62, 90, 63, 80, 0xFD, 2, 0xB2, 123, 0, 0xFD, 4}},
      {"seed-controllers", {0xC1, 1, 0x91, 40, 127, 0xB1, 1, 100, 2, 50, 7, 30, 0xFD, 2, 0xB1, 120, 0, 0xFD, 1,
                            0xE1, 0, 64, 0xD1, 5, 0xA1, 40, 3, 0xFD, 1}},
      {"seed-speech", {0xCF, 0, 0x9F, 60, 100, 0xBF, 1, 1, 0xFD, 7, 0x9F, 60, 0, 0xFD, 3, 0x9F, 62, 80, 0xFD, 7}},
      {"seed-reset", {0x90, 60, 100, 0xFD, 2, 0xFF, 61, 0xFD, 1, 0x90, 60, 100, 0xF3, 5, 0xFD, 1}},
      {"seed-steal", {0xC1, 1, 0x91, 30, 1, 31, 2, 32, 3, 33, 4, 34, 5, 35, 6, 36, 7, 37, 8, 38, 9, 39, 10,
                      40, 11, 41, 12, 42, 13, 43, 14, 44, 15, 45, 16, 46, 17, 47, 18, 0x90, 30, 1, 31, 2, 32, 3,
                      33, 4, 34, 5, 35, 6, 36, 7, 37, 8, 38, 9, 39, 10, 40, 11, 41, 12, 0xFD, 7}},
  };
  {  // A patch of the input's own (0xFE, 85 bytes, route count, routes), then notes.
    PatchDef p = busy(8);
    std::vector<uint8_t> s{0xFE};
    s.insert(s.end(), p.bytes.begin(), p.bytes.end());
    s.push_back(uint8_t(p.routes.size()));
    for (const auto& r : p.routes) s.insert(s.end(), {r.source, r.amount, r.destination});
    s.insert(s.end(), {0xC2, 2, 0x92, 60, 100, 67, 100, 0xFD, 7, 0x92, 60, 0, 0xFD, 4});
    streams.push_back({"seed-own-patch", s});
  }
  for (const auto& [name, bytes] : streams)
    if (!write(top / "events", name, bytes)) ++failures;

  // Speech: a count of texts, the texts ended by NUL, then operations (0 note-on, 1 note-off,
  // 2 controller n v, 3 block, 4 blocks n, 5 select text, 6 reset, 7 note held for n blocks).
  auto speechSeed = [](std::vector<std::string> texts, std::vector<uint8_t> ops) {
    std::vector<uint8_t> s{uint8_t(texts.size())};
    for (const auto& t : texts) {
      s.insert(s.end(), t.begin(), t.end());
      s.push_back(0);
    }
    s.insert(s.end(), ops.begin(), ops.end());
    return s;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> speech = {
      {"seed-word", speechSeed({"!h eh l ow_ "}, {7, 40, 4, 30, 7, 60, 4, 63})},
      {"seed-durations", speechSeed({"!3ah2m_ !12s4iy_ ", "kalidor"}, {0, 4, 50, 1, 4, 20, 2, 4, 1, 0, 4, 63})},
      {"seed-every-phoneme", speechSeed({"sil ng th sh dh zh ch ih eh ae ah oh uh ax iy er aa ao uw ey ay oy aw ow "
                                         "ia ea ua ll wh ix el rx h p t k b d g m n f s v z l r w q y j"},
                                        {4, 63, 4, 63, 4, 63, 4, 63})},
      {"seed-select", speechSeed({"!ah_", "!oh_", "", "  "}, {2, 4, 1, 7, 10, 2, 4, 2, 7, 10, 2, 4, 3, 4, 9, 2, 5, 9,
                                                            2, 4, 62, 4, 5, 6, 4, 4})},
      {"seed-empty", speechSeed({}, {0, 3, 1, 3})},
  };
  for (const auto& [name, bytes] : speech)
    if (!write(top / "speech", name, bytes)) ++failures;
  return failures == 0 ? 0 : 1;
}
