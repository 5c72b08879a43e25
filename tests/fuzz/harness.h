// The bodies of the fuzz targets: each takes any bytes, drives one part of the program with them and
// checks what must hold for every input. The libFuzzer entry points (fuzz_*.cpp) and the replay of
// the saved corpus in the ordinary test build (fuzz_regression_test.cpp) both call these.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/pcm.h"
#include "player/song_image.h"
#include "player/song_player.h"
#include "player/song_timing.h"
#include "player/song_writer.h"
#include "synth/synth.h"
#include "tools/lib/midi.h"
#include "tools/lib/song_decode.h"

namespace kalidor::fuzz {

// Ends the run with a message: libFuzzer (and ctest) see a crash and keep the input.
[[noreturn]] inline void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const char* what, const char* detail = "") {
  if (!ok) fail(what, detail);
}

// The float mix must stay finite; KALIDOR_FUZZ_ALLOW_NONFINITE=1 turns the check off, so that a
// known fault of the mix does not hide everything else while it waits for its fix.
inline bool requireFinite() {
  static const bool on = [] {
    const char* v = std::getenv("KALIDOR_FUZZ_ALLOW_NONFINITE");
    return v == nullptr || std::strcmp(v, "1") != 0;
  }();
  return on;
}

// A small deterministic generator seeded from the input, for choices the input does not spell out
// (render request sizes): the same input always takes the same path.
struct Choice {
  uint64_t state;
  explicit Choice(const uint8_t* data, size_t size) : state(0x9E3779B97F4A7C15ull ^ size) {
    for (size_t i = 0; i < size; i += 1 + size / 64) state = (state ^ data[i]) * 0x100000001B3ull;
  }
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Checks frames of rendered floats: finite (unless allowed otherwise) and, through the output's
// conversion, always within ±32 600 (NaN to 0).
inline void checkFrames(const float* samples, size_t count, const char* where) {
  int16_t pcm[512];
  for (size_t start = 0; start < count; start += 512) {
    size_t n = count - start < 512 ? count - start : 512;
    if (requireFinite()) {
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(samples[start + i])) {
          char detail[96];
          std::snprintf(detail, sizeof detail, "(sample %zu of %zu is %g)", start + i, count,
                        static_cast<double>(samples[start + i]));
          fail(where, detail);
        }
      }
    }
    convertToPcm16(samples + start, pcm, n, 32768.0f);
    for (size_t i = 0; i < n; ++i) check(pcm[i] >= -pcmLimit && pcm[i] <= pcmLimit, "pcm16 out of range");
  }
  // NaN and the infinities convert to defined values.
  const float special[3] = {NAN, INFINITY, -INFINITY};
  convertToPcm16(special, pcm, 3, 32768.0f);
  check(pcm[0] == 0 && pcm[1] == pcmLimit && pcm[2] == -pcmLimit, "pcm16 of NaN/inf");
}

// The accepted index must point inside the image only.
inline void checkIndex(const uint8_t* data, size_t size, const SongIndex& ix) {
  auto inside = [&](uint64_t position, uint64_t bytes, const char* what) {
    check(position <= size && bytes <= size - position, "index outside the image:", what);
  };
  check(ix.timeDivision >= 1 && ix.timingDivisor == ix.timeDivision * 10000u, "time division");
  inside(ix.tempoPosition, 10ull * ix.tempoCount, "tempo table");
  for (uint32_t i = 0; i < ix.tempoCount; ++i) {
    uint32_t tempo = readU32(data + ix.tempoPosition + 3ull * ix.tempoCount + 4ull * i);
    check(uint64_t(tempo) * 441u <= 0xFFFFFFFFull, "tempo factor overflows");
  }
  for (const ChannelIndex& ch : ix.channels) {
    if (ch.notes.count == 0) continue;
    inside(ch.notes.position, 5ull * ch.notes.count, "notes");
    inside(ch.programs.position, 4ull * ch.programs.count, "programs");
    inside(ch.bends.position, 5ull * ch.bends.count, "bends");
    for (const ColumnInfo& c : ch.controllers) inside(c.position, 4ull * c.count, "controllers");
  }
  inside(ix.globalsPosition, ix.globalsSize, "globals");
  inside(ix.patchMapPosition, ix.patchMapSize, "patch map");
  PatchMap map{data + ix.patchMapPosition, ix.patchMapSize};
  for (uint32_t p = 0; p < 256; ++p) {
    const uint8_t* patch = map.patch(p);
    if (patch == nullptr) continue;
    uint64_t at = static_cast<uint64_t>(patch - data);
    inside(at, patchHeaderBytes + 3ull * patch[patchRouteCountByte], "patch");
  }
  for (uint32_t i = 0; i < ix.speechTextCount; ++i) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(ix.texts[i]);
    check(t >= data && t < data + size, "speech text outside the image");
    check(std::memchr(t, 0, static_cast<size_t>(data + size - t)) != nullptr, "speech text without NUL");
  }
}

// Target song_image: the reader on any bytes; an accepted image has an index inside the image, and
// the tools' song-time helpers, image decoder and MIDI export run on it. A decoded image that the
// writer takes back must be accepted again.
inline int songImage(const uint8_t* data, size_t size) {
  SongIndex ix{};
  ReadError err;
  if (!readSongImage(data, size, ix, &err)) {
    check(!err.message.empty(), "a rejection without a message");
    return 0;
  }
  checkIndex(data, size, ix);
  uint32_t last = songLastEventTick(data, ix);
  (void)songFramesAtTick(data, ix, last);
  SongData song;
  std::string error;
  check(decodeSongImage(data, size, song, error), "the decoder fails on an accepted image:", error.c_str());
  std::vector<uint8_t> midi = writeMidiFile(song, "fuzz");
  check(midi.size() >= 14, "MIDI export without a header");
  std::vector<uint8_t> again;
  if (writeSongImage(song, again, &error)) {
    SongIndex jx{};
    if (!readSongImage(again.data(), again.size(), jx, &err)) fail("a rewritten image is rejected:", err.message.c_str());
  }
  return 0;
}

// Target song_render: reader, sequencer and engine on any accepted image. Renders two
// seconds in requests of varying size as the output thread makes them, sometimes with a stop and a
// restart, and checks every frame.
inline int songRender(const uint8_t* data, size_t size, uint32_t seconds = 2) {
  // A fresh player each time: its noise seeds then start alike, and an input replays alone.
  auto player = std::make_unique<SongPlayer>();
  if (!player->load(data, size)) return 0;
  checkIndex(data, size, player->index());
  Choice choice(data, size);
  const uint32_t total = seconds * 44100u;
  std::vector<float> buffer(2 * 16384);
  player->play();
  bool restart = choice.below(4) == 0;
  uint32_t restartAt = choice.below(total);
  for (uint32_t done = 0; done < total;) {
    // The output thread asks for multiples of 8 frames up to a ring; now and then 1 or 0.
    uint32_t pick = choice.below(16);
    uint32_t count = pick == 0 ? choice.below(2) : pick < 13 ? 8 * (1 + choice.below(160)) : 8 * (1 + choice.below(2048));
    if (count > total - done) count = total - done;
    player->render(reinterpret_cast<StereoFrame*>(buffer.data()), count);
    checkFrames(buffer.data(), 2 * size_t(count), "non-finite sample in the float mix");
    done += count == 0 ? 1 : count;
    if (restart && done >= restartAt) {
      restart = false;
      player->stop();
      player->render(reinterpret_cast<StereoFrame*>(buffer.data()), 512);
      for (uint32_t i = 0; i < 1024; ++i) check(buffer[i] == 0.0f, "stopped player renders non-zero");
      player->play();
    }
  }
  player->stop();
  return 0;
}

// The patches the event fuzzer plays with when the input gives none: a sine, a noisy pulse through
// filters, distortion and chorus, and a patch with a route from every source.
inline std::vector<PatchDef> eventPatches(const uint8_t* data, size_t size, size_t& used) {
  PatchDef sine;
  auto& b = sine.bytes;
  b.fill(0);
  b[0] = 64; b[1] = 64;
  for (int o = 0; o < 3; ++o) { b[2 + 6 * o + 2] = 64; b[2 + 6 * o + 3] = 64; }
  b[2] = 3; b[7] = 127;
  b[27] = 64; b[29] = 32;
  b[32] = 10; b[33] = 20; b[34] = 100; b[35] = 64; b[36] = 30; b[37] = 127;
  b[59] = 127; b[60] = 40; b[61] = 40; b[65] = 32; b[68] = 64; b[69] = 64; b[74] = 64; b[83] = 64;
  b[84] = 4;
  sine.routes = {{7, 127, 59}, {0, 127, 37}};
  PatchDef busy = sine;
  auto& c = busy.bytes;
  c[2] = 2; c[6] = 40; c[8] = 4; c[13] = 90; c[14] = 5; c[19] = 60;
  c[20] = 1; c[21] = 80; c[22] = 100; c[23] = 3; c[24] = 60; c[25] = 20; c[26] = 2;
  c[28] = 1; c[29] = 70; c[30] = 100; c[31] = 80;
  c[44] = 1; c[45] = 60; c[51] = 4; c[52] = 90;
  c[62] = 1; c[63] = 60; c[64] = 3; c[68] = 90; c[69] = 100; c[75] = 1; c[76] = 40;
  c[84] = 16;
  busy.routes = {{8, 100, 21}, {9, 20, 4}, {10, 90, 2 + 6 + 3}, {11, 30, 70}, {12, 80, 1}, {1, 127, 60}, {0, 0, 59}};
  std::vector<PatchDef> patches{sine, busy};
  // An input that starts with 0xFE carries a patch of its own (85 bytes and up to 16 routes).
  used = 0;
  if (size >= 1 + 85 + 1 && data[0] == 0xFE) {
    PatchDef own;
    std::memcpy(own.bytes.data(), data + 1, 85);
    uint32_t routes = data[86] % 17;
    used = 87;
    for (uint32_t r = 0; r < routes && used + 3 <= size; ++r, used += 3)
      own.routes.push_back({data[used], data[used + 1], data[used + 2]});
    patches.push_back(own);
  }
  return patches;
}

// Target events: the engine's dispatch on any byte stream. The stream is cut into passes at 0xFD
// as the sequencer hands them over; after each pass the byte behind the 0xFD says how many blocks
// to render (0..7, in requests that do not line up with the block grid).
inline int events(const uint8_t* data, size_t size) {
  auto synth = std::make_unique<Synth>();
  size_t used = 0;
  std::vector<PatchDef> patches = eventPatches(data, size, used);
  std::vector<uint8_t> map = writePatchMap(patches);
  synth->init(PatchMap{map.data(), static_cast<uint32_t>(map.size())}, 44100);
  const uint8_t globals[22] = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
  synth->setGlobals(globals);
  static const char* const texts[speechSlots] = {"!ah_ ", "hello"};
  synth->speech.setTexts(texts);
  std::vector<float> buffer(2 * 8 * 128 + 2 * 77);
  const uint8_t* p = data + used;
  const uint8_t* end = data + size;
  while (p < end) {
    const uint8_t* pass = p;
    while (p < end && *p != 0xFD) ++p;
    synth->processEvents(pass, p < end ? p + 1 : end);
    if (p < end) ++p;  // the 0xFD
    uint32_t frames = 77;
    if (p < end && !(*p & 0x80)) frames += 128u * (*p++ & 7);
    synth->render(buffer.data(), static_cast<int32_t>(frames));
    checkFrames(buffer.data(), 2 * size_t(frames), "non-finite sample after events");
    int32_t usage[17];
    synth->getVoiceUsage(usage);
    check(usage[16] >= 0 && usage[16] <= voiceCount, "voice usage");
  }
  // Let the tails ring for a quarter second.
  for (int i = 0; i < 10; ++i) {
    synth->render(buffer.data(), 1024);
    checkFrames(buffer.data(), 2048, "non-finite sample in the tail");
  }
  return 0;
}

}  // namespace kalidor::fuzz
