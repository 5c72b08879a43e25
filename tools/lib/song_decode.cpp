/*
 * Turns a song image's delta columns into event lists at absolute ticks. readSongImage runs first,
 * and the positions and counts it puts in the index steer each later read. Channel events go
 * through readColumn; tempos are unpacked inline, since their values are stored whole.
 */
#include "tools/lib/song_decode.h"

#include "player/song_image.h"

namespace kalidor {

namespace {

// A planar column of n events: 3 delta planes then the value planes, each accumulating from 0.
template <typename Make>
void readColumn(const uint8_t* image, const ColumnInfo& c, int valuePlanes, Make make) {
  uint32_t n = c.count;
  const uint8_t* p = image + c.position;
  uint32_t tick = 0;
  uint8_t acc[2] = {0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    // Planes lie n apart: with n = 4, event 1 takes p[1], p[5] and p[9], low byte first.
    tick += p[i] | (uint32_t(p[n + i]) << 8) | (uint32_t(p[2 * n + i]) << 16);
    // Wraps modulo 256, so a stored 255 steps down by one: 60 becomes 59.
    for (int j = 0; j < valuePlanes; ++j) acc[j] = static_cast<uint8_t>(acc[j] + p[(3 + j) * n + i]);
    make(tick, acc);
  }
}

}  // namespace

bool decodeSongImage(const uint8_t* image, size_t size, SongData& song, std::string& error) {
  SongIndex index{};
  ReadError readError;
  if (!readSongImage(image, size, index, &readError)) {
    error = readError.message;
    return false;
  }
  // Reset after the read succeeds, so a failed one leaves song unchanged.
  song = SongData{};
  song.timeDivision = index.timeDivision;
  song.endTick = index.endTick;
  {
    uint32_t n = index.tempoCount;
    const uint8_t* t = image + index.tempoPosition;
    uint32_t tick = 0;
    for (uint32_t i = 0; i < n; ++i) {
      tick += t[i] | (uint32_t(t[n + i]) << 8) | (uint32_t(t[2 * n + i]) << 16);
      // Four-byte words fill 3n to 7n, then come three byte planes.
      song.tempos.push_back(TempoEvent{tick, readU32(t + 3 * n + 4 * i), t[7 * n + i], t[8 * n + i], t[9 * n + i]});
    }
  }
  for (int c = 0; c < songChannels; ++c) {
    const ChannelIndex& ci = index.channels[c];
    ChannelEvents& ch = song.channels[c];
    // A channel without notes stays empty; its other columns are not read.
    if (ci.notes.count == 0) continue;
    readColumn(image, ci.notes, 2, [&](uint32_t t, const uint8_t* v) { ch.notes.push_back(NoteEvent{t, v[0], v[1]}); });
    readColumn(image, ci.programs, 1, [&](uint32_t t, const uint8_t* v) { ch.programs.push_back(ValueEvent{t, v[0]}); });
    readColumn(image, ci.bends, 2, [&](uint32_t t, const uint8_t* v) { ch.bends.push_back(BendEvent{t, v[0], v[1]}); });
    for (int k = 0; k < controllerTracks; ++k)
      readColumn(image, ci.controllers[k], 1, [&](uint32_t t, const uint8_t* v) { ch.controllers[k].push_back(ValueEvent{t, v[0]}); });
  }
  song.globals.assign(image + index.globalsPosition, image + index.globalsPosition + index.globalsSize);
  song.patchMap.assign(image + index.patchMapPosition, image + index.patchMapPosition + index.patchMapSize);
  for (uint32_t i = 0; i < index.speechTextCount; ++i) song.texts.push_back(index.texts[i]);
  return true;
}

}  // namespace kalidor
