// Builds song images from event lists (absolute ticks and values): the inverse of the reader, used
// by the song compiler, the MIDI importer and the tests.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

struct TempoEvent {
  uint32_t tick;
  uint32_t microsecondsPerQuarter;
  uint8_t numerator = 4, denominator = 4, third = 8;
};
struct NoteEvent {
  uint32_t tick;
  uint8_t note;
  uint8_t velocity;  // 0 is a note-off
};
struct ValueEvent {  // program change or controller value
  uint32_t tick;
  uint8_t value;
};
struct BendEvent {
  uint32_t tick;
  uint8_t first, second;
};

struct ChannelEvents {
  std::vector<NoteEvent> notes;
  std::vector<ValueEvent> programs;
  std::vector<BendEvent> bends;
  std::array<std::vector<ValueEvent>, 7> controllers;  // controllers 1..7
};

struct ModRouteDef {
  uint8_t source, amount, destination;
};
struct PatchDef {
  std::array<uint8_t, 85> bytes{};  // voice 0..58, channel 59..83, polyphony 84
  std::vector<ModRouteDef> routes;
};

struct SongData {
  uint32_t timeDivision = 128;
  uint32_t endTick = 0;  // 0: the writer uses the last event's tick
  std::vector<TempoEvent> tempos;
  std::array<ChannelEvents, 16> channels;
  std::vector<uint8_t> globals;   // usually 22 bytes
  std::vector<uint8_t> patchMap;  // see writePatchMap
  std::vector<std::string> texts; // speech texts; none: no speech block
};

// Patch map bytes: the offset table followed by the bodies in program order.
std::vector<uint8_t> writePatchMap(const std::vector<PatchDef>& patches);

// Events of one column are sorted by tick (stable, so the given order holds within a tick).
// Fails (returns false with a message) when a gap between events does not fit 24 bits or a value
// is above 127.
bool writeSongImage(const SongData& song, std::vector<uint8_t>& image, std::string* error = nullptr);

// The last tick of any event in the song.
uint32_t lastEventTick(const SongData& song);

}  // namespace kalidor
