/*
 * Turns event lists into the bytes of a song image, appended strictly in the order they are read
 * back: header, tempo entries, sixteen channels, globals, patch map, speech block. Each channel
 * column passes through two steps, first sorted and checked into absolute ticks and value planes,
 * then delta-coded and split into byte planes. The patch map is built separately and handed in as
 * finished bytes. A failure stops at once and leaves the output partly filled, so it is usable
 * only when the writer returns true.
 */
#include "player/song_writer.h"

#include <algorithm>
#include <cstdio>

namespace kalidor {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 24));
}

// One column: absolute ticks and value bytes, written as planes of 24-bit time deltas and value
// deltas (each plane accumulates on its own from 0).
struct Column {
  std::vector<uint32_t> ticks;
  std::vector<std::vector<uint8_t>> values;  // one vector per value plane
};

// Takes the events by value so that sorting leaves the caller's song untouched. get(e, j) returns
// the byte of event e for plane j. Column is cleared first, which lets one object serve every
// column in turn.
template <typename Event, typename Get>
bool buildColumn(std::vector<Event> events, int planes, Get get, Column& column, const char* what,
                 std::string* error) {
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
  column.ticks.clear();
  column.values.assign(planes, {});
  for (const Event& e : events) {
    column.ticks.push_back(e.tick);
    for (int j = 0; j < planes; ++j) {
      uint8_t v = get(e, j);
      if (v > 127) {
        if (error) *error = std::string(what) + ": value " + std::to_string(v) + " at tick " + std::to_string(e.tick) + " is above 127";
        return false;
      }
      column.values[j].push_back(v);
    }
  }
  return true;
}

// Needs ticks in ascending order, as buildColumn leaves them. It writes no count: the caller puts
// that in front. An empty column adds no bytes.
bool writeColumn(std::vector<uint8_t>& out, const Column& column, const char* what, std::string* error) {
  size_t n = column.ticks.size();
  std::vector<uint32_t> deltas(n);
  uint32_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    // The first delta counts from tick 0, so a first event later than tick 16777215 is refused
    // too.
    uint32_t d = column.ticks[i] - previous;
    if (d > 0xFFFFFF) {
      if (error) *error = std::string(what) + ": a gap of " + std::to_string(d) + " ticks before tick " + std::to_string(column.ticks[i]) + " does not fit 24 bits";
      return false;
    }
    deltas[i] = d;
    previous = column.ticks[i];
  }
  // Ticks 0, 96, 400 have deltas 0, 96, 304 and give the planes 0 96 48, then 0 0 1, then 0 0 0.
  for (int shift = 0; shift < 24; shift += 8)
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(deltas[i] >> shift));
  for (const auto& plane : column.values) {
    uint8_t accumulated = 0;
    for (size_t i = 0; i < n; ++i) {
      // The difference wraps modulo 256, and so must the reader's sum: values 60, 64, 60 are
      // stored as 60, 4, 252.
      out.push_back(uint8_t(plane[i] - accumulated));
      accumulated = plane[i];
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> writePatchMap(const std::vector<PatchDef>& patches) {
  std::vector<uint8_t> map;
  uint32_t offset = static_cast<uint32_t>(4 * patches.size());
  for (const PatchDef& p : patches) {
    put32(map, offset);
    // A body is 85 fixed bytes, one route count and three bytes per route. Two patches, the first
    // with two routes, start at 8 and 8 + 92 = 100, counted from the start of the map.
    offset += static_cast<uint32_t>(86 + 3 * p.routes.size());
  }
  for (const PatchDef& p : patches) {
    map.insert(map.end(), p.bytes.begin(), p.bytes.end());
    map.push_back(static_cast<uint8_t>(p.routes.size()));
    for (const ModRouteDef& r : p.routes) {
      map.push_back(r.source);
      map.push_back(r.amount);
      map.push_back(r.destination);
    }
  }
  return map;
}

// Takes the maximum over all events, so the lists need not be sorted yet.
uint32_t lastEventTick(const SongData& song) {
  uint32_t last = 0;
  auto see = [&](uint32_t t) { last = std::max(last, t); };
  for (const auto& t : song.tempos) see(t.tick);
  for (const auto& ch : song.channels) {
    for (const auto& e : ch.notes) see(e.tick);
    for (const auto& e : ch.programs) see(e.tick);
    for (const auto& e : ch.bends) see(e.tick);
    for (const auto& track : ch.controllers)
      for (const auto& e : track) see(e.tick);
  }
  return last;
}

bool writeSongImage(const SongData& song, std::vector<uint8_t>& out, std::string* error) {
  out.clear();
  put32(out, song.timeDivision);
  put32(out, song.endTick != 0 ? song.endTick : lastEventTick(song));
  std::vector<TempoEvent> tempos = song.tempos;
  // Sorting keeps the deltas below from wrapping under zero; being stable, it leaves the
  // later-listed of two entries on one tick last, and so in force.
  std::stable_sort(tempos.begin(), tempos.end(), [](const TempoEvent& a, const TempoEvent& b) { return a.tick < b.tick; });
  put32(out, static_cast<uint32_t>(tempos.size()));
  {
    uint32_t previous = 0;
    std::vector<uint32_t> deltas;
    for (const auto& t : tempos) {
      uint32_t d = t.tick - previous;
      if (d > 0xFFFFFF) {
        if (error) *error = "tempo: a gap of " + std::to_string(d) + " ticks does not fit 24 bits";
        return false;
      }
      deltas.push_back(d);
      previous = t.tick;
    }
    // Tempo entries do not use Column: their ticks are delta planes, but the 32-bit tempos and the
    // three signature bytes are stored as plain values. With n entries the tempos therefore begin
    // 3n bytes in.
    for (int shift = 0; shift < 24; shift += 8)
      for (uint32_t d : deltas) out.push_back(uint8_t(d >> shift));
    for (const auto& t : tempos) put32(out, t.microsecondsPerQuarter);
    for (const auto& t : tempos) out.push_back(t.numerator);
    for (const auto& t : tempos) out.push_back(t.denominator);
    for (const auto& t : tempos) out.push_back(t.third);
  }

  for (int c = 0; c < 16; ++c) {
    const ChannelEvents& ch = song.channels[c];
    char what[48];
    if (ch.notes.empty()) {
      // A channel without notes is stored as a zero count alone, leaving no place for its other
      // columns. Events there are refused rather than silently dropped.
      bool other = !ch.programs.empty() || !ch.bends.empty();
      for (const auto& track : ch.controllers) other = other || !track.empty();
      if (other) {
        if (error) *error = "channel " + std::to_string(c + 1) + " has programs, bends or controllers but no notes";
        return false;
      }
      put32(out, 0);
      continue;
    }
    Column column;
    std::snprintf(what, sizeof what, "channel %d notes", c + 1);
    if (!buildColumn(ch.notes, 2, [](const NoteEvent& e, int j) { return j == 0 ? e.note : e.velocity; }, column, what, error)) return false;
    // buildColumn keeps one entry per event, so the list's size is also the column's count. The
    // other columns rely on this too.
    put32(out, static_cast<uint32_t>(ch.notes.size()));
    if (!writeColumn(out, column, what, error)) return false;
    std::snprintf(what, sizeof what, "channel %d programs", c + 1);
    if (!buildColumn(ch.programs, 1, [](const ValueEvent& e, int) { return e.value; }, column, what, error)) return false;
    put32(out, static_cast<uint32_t>(ch.programs.size()));
    if (!writeColumn(out, column, what, error)) return false;
    std::snprintf(what, sizeof what, "channel %d pitch bends", c + 1);
    if (!buildColumn(ch.bends, 2, [](const BendEvent& e, int j) { return j == 0 ? e.first : e.second; }, column, what, error)) return false;
    put32(out, static_cast<uint32_t>(ch.bends.size()));
    if (!writeColumn(out, column, what, error)) return false;
    // All seven counts are written even when a track is empty, because the columns are told apart
    // only by their order.
    for (int k = 0; k < 7; ++k) {
      std::snprintf(what, sizeof what, "channel %d controller %d", c + 1, k + 1);
      if (!buildColumn(ch.controllers[k], 1, [](const ValueEvent& e, int) { return e.value; }, column, what, error)) return false;
      put32(out, static_cast<uint32_t>(ch.controllers[k].size()));
      if (!writeColumn(out, column, what, error)) return false;
    }
  }

  put32(out, static_cast<uint32_t>(song.globals.size()));
  out.insert(out.end(), song.globals.begin(), song.globals.end());
  put32(out, static_cast<uint32_t>(song.patchMap.size()));
  out.insert(out.end(), song.patchMap.begin(), song.patchMap.end());

  if (song.texts.empty()) {
    put32(out, 0);
    return true;
  }
  // The block is assembled apart from the image because its size must come before it.
  std::vector<uint8_t> block;
  put32(block, static_cast<uint32_t>(song.texts.size()));
  // Offsets count from the start of the block, past the text count and the offset table. Texts
  // "ab" and "c" start at 12 and 15, each ending in a NUL, and the block takes 17 bytes.
  uint32_t offset = static_cast<uint32_t>(4 + 4 * song.texts.size());
  for (const auto& t : song.texts) {
    put32(block, offset);
    offset += static_cast<uint32_t>(t.size() + 1);
  }
  for (const auto& t : song.texts) {
    block.insert(block.end(), t.begin(), t.end());
    block.push_back(0);
  }
  if (song.texts.size() > 256 || block.size() >= 8192) {
    if (error) *error = "speech texts take " + std::to_string(block.size()) + " bytes; the speech block holds at most 8191 and 256 texts";
    return false;
  }
  put32(out, static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return true;
}

}  // namespace kalidor
