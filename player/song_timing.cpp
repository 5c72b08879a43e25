/*
 * Measures a song straight from its planar columns, without rendering it. One function sums the
 * stored deltas for the last tick; the other walks the tempo entries for a frame count. Both need
 * an accepted image and its filled index, since they check no bounds.
 */
#include "player/song_timing.h"

#include <algorithm>

namespace kalidor {

namespace {
uint32_t columnLastTick(const uint8_t* image, const ColumnInfo& column) {
  uint32_t tick = 0;
  const uint8_t* p = image + column.position;
  uint32_t n = column.count;
  // The low, middle and high delta bytes lie n bytes apart; an empty column gives 0.
  for (uint32_t i = 0; i < n; ++i) tick += p[i] | (p[n + i] << 8) | (p[2 * n + i] << 16);
  return tick;
}
}  // namespace

uint32_t songLastEventTick(const uint8_t* image, const SongIndex& index) {
  uint32_t last = 0;
  if (index.tempoCount > 0) {
    ColumnInfo tempo{index.tempoCount, index.tempoPosition};
    last = columnLastTick(image, tempo);
  }
  for (const ChannelIndex& ch : index.channels) {
    if (ch.notes.count == 0) continue;
    last = std::max(last, columnLastTick(image, ch.notes));
    last = std::max(last, columnLastTick(image, ch.programs));
    last = std::max(last, columnLastTick(image, ch.bends));
    for (const ColumnInfo& c : ch.controllers) last = std::max(last, columnLastTick(image, c));
  }
  return last;
}

uint64_t songFramesAtTick(const uint8_t* image, const SongIndex& index, uint32_t tick) {
  // The sequencer carries the remainder from interval to interval, so the frame of a tick is the
  // floor of the summed tick × factor products over the divisor.
  unsigned __int128 sum = 0;
  uint32_t factor = 220500000u;
  uint32_t at = 0;
  const uint8_t* t = image + index.tempoPosition;
  uint32_t n = index.tempoCount;
  uint32_t entryTick = 0;
  for (uint32_t i = 0; i < n; ++i) {
    entryTick += t[i] | (t[n + i] << 8) | (t[2 * n + i] << 16);
    // An entry due at the asked tick or later has no effect on the frames before it.
    if (entryTick >= tick) break;
    sum += static_cast<unsigned __int128>(entryTick - at) * factor;
    at = entryTick;
    factor = readU32(t + 3 * n + 4 * i) * 441u;
  }
  sum += static_cast<unsigned __int128>(tick - at) * factor;
  // With division 128, 128 ticks at the starting factor give 128 × 220500000 / 1280000 = 22050
  // frames.
  return static_cast<uint64_t>(sum / index.timingDivisor);
}

}  // namespace kalidor
