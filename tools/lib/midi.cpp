/*
 * Converts songs to Standard MIDI Files and MIDI files to song source text. Export turns the event
 * lists of a song into timed messages, sorts them per track and encodes the gaps between them.
 * Import goes the other way: it parses the tracks into one list, sorts that by time, rescales it
 * to 128 ticks per quarter note, pairs note-ons with note-offs and prints the result as patterns.
 * Events it cannot carry over are counted by description and reported with the source, so they do
 * not stop the import.
 */
#include "tools/lib/midi.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "tools/lib/song_source.h"

namespace kalidor {

namespace {

// Writes 7 bits per byte, highest group first, with the top bit set on all but the last. The
// groups come out lowest first, so they are collected in buf and then reversed: 200 gives 48 and
// 81 hex, written as 81 48. Five bytes are enough for any 32-bit value.
void putVarLen(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t buf[5];
  int n = 0;
  buf[n++] = v & 0x7F;
  while ((v >>= 7) != 0) buf[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
  while (n > 0) out.push_back(buf[--n]);
}

void put32be(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

struct TrackEvent {
  uint32_t tick;
  int order;  // within a tick: programs, controllers 1..7, bend, notes (the sequencer's pass order)
  // Breaks ties, so events equal in tick and order stay as they were added.
  size_t sequence;
  std::vector<uint8_t> bytes;
};

// Takes the events by value because it sorts them. Each is stored with its distance from the one
// before, so ticks 0, 96, 96 are written as 0, 96, 0. The sort has to come first, since the
// unsigned subtraction would wrap on a tick that goes back.
std::vector<uint8_t> trackChunk(std::vector<TrackEvent> events) {
  std::stable_sort(events.begin(), events.end(), [](const TrackEvent& a, const TrackEvent& b) {
    return std::tie(a.tick, a.order, a.sequence) < std::tie(b.tick, b.order, b.sequence);
  });
  std::vector<uint8_t> body;
  uint32_t last = 0;
  for (const TrackEvent& e : events) {
    putVarLen(body, e.tick - last);
    last = e.tick;
    body.insert(body.end(), e.bytes.begin(), e.bytes.end());
  }
  // The end-of-track event is mandatory in MIDI. It follows the last event at once and is counted
  // in the chunk length, unlike the 8 bytes of id and length.
  putVarLen(body, 0);
  body.insert(body.end(), {0xFF, 0x2F, 0x00});
  std::vector<uint8_t> chunk = {'M', 'T', 'r', 'k'};
  put32be(chunk, static_cast<uint32_t>(body.size()));
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

std::vector<uint8_t> metaText(uint8_t type, const std::string& s) {
  std::vector<uint8_t> v = {0xFF, type};
  putVarLen(v, static_cast<uint32_t>(s.size()));
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

// MIDI stores the lower number of a meter as a power of two: 4 gives 2 and 8 gives 3. Values
// between powers round down, and 0 or 1 gives 0.
int log2Of(int d) {
  int n = 0;
  while (d > 1) {
    d >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

// Builds a type 1 file: the first track holds title, tempos and meters, and each channel with
// notes gets a track of its own. A channel without notes is left out together with its programs,
// controllers and bends.
std::vector<uint8_t> writeMidiFile(const SongData& song, const std::string& title) {
  std::vector<std::vector<uint8_t>> tracks;
  {
    std::vector<TrackEvent> t;
    size_t seq = 0;
    if (!title.empty()) t.push_back({0, 0, seq++, metaText(0x03, title)});
    for (const TempoEvent& e : song.tempos) {
      // The tempo event has three data bytes, so the value is cut to 24 bits; 500000 is stored as
      // 07 A1 20.
      uint32_t us = e.microsecondsPerQuarter & 0xFFFFFF;
      t.push_back({e.tick, 1, seq++, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}});
      t.push_back({e.tick, 2, seq++, {0xFF, 0x58, 0x04, e.numerator, uint8_t(log2Of(e.denominator)), 24, e.third}});
    }
    tracks.push_back(trackChunk(t));
  }
  for (int c = 0; c < 16; ++c) {
    const ChannelEvents& ch = song.channels[c];
    if (ch.notes.empty()) continue;
    std::vector<TrackEvent> t;
    size_t seq = 0;
    // Order -1 puts the track name ahead of the other events at tick 0.
    t.push_back({0, -1, seq++, metaText(0x03, "Channel " + std::to_string(c + 1))});
    uint8_t ch8 = static_cast<uint8_t>(c);
    for (const ValueEvent& e : ch.programs) t.push_back({e.tick, 0, seq++, {uint8_t(0xC0 | ch8), e.value}});
    for (int k = 0; k < 7; ++k)
      for (const ValueEvent& e : ch.controllers[k]) t.push_back({e.tick, 1 + k, seq++, {uint8_t(0xB0 | ch8), uint8_t(k + 1), e.value}});
    for (const BendEvent& e : ch.bends) t.push_back({e.tick, 8, seq++, {uint8_t(0xE0 | ch8), e.first, e.second}});
    for (const NoteEvent& e : ch.notes) {
      // Velocity 0 marks the end of a note in the song's lists and is written as a true note-off.
      if (e.velocity == 0) t.push_back({e.tick, 9, seq++, {uint8_t(0x80 | ch8), e.note, 0}});
      else t.push_back({e.tick, 9, seq++, {uint8_t(0x90 | ch8), e.note, e.velocity}});
    }
    tracks.push_back(trackChunk(t));
  }
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
  out.push_back(static_cast<uint8_t>(tracks.size() >> 8));
  out.push_back(static_cast<uint8_t>(tracks.size()));
  // The field has 15 usable bits, because the top bit would announce SMPTE time. A division of 0
  // is written as 128.
  uint32_t division = song.timeDivision == 0 ? 128 : std::min<uint32_t>(song.timeDivision, 0x7FFF);
  out.push_back(static_cast<uint8_t>(division >> 8));
  out.push_back(static_cast<uint8_t>(division));
  for (const auto& t : tracks) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Import

namespace {

struct RawEvent {
  uint64_t tick;  // in the file's division
  int track;
  // Counts on across all tracks, so it records the order in the file.
  size_t sequence;
  uint8_t status, d1, d2;
  bool meta = false;
  uint8_t metaType = 0;
  std::vector<uint8_t> data;
};

// A cursor over the file bytes. need checks that n bytes are left and writes the message if not;
// be does no check itself, so its callers must have made sure of the bytes first.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t p = 0;
  std::string* error;
  bool need(size_t n, const char* what) {
    if (p + n > b.size()) {
      *error = std::string("the MIDI file ends inside ") + what;
      return false;
    }
    return true;
  }
  uint32_t be(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[p++];
    return v;
  }
  // Stops at end, the end of the track, rather than at the end of the file. The bytes 81 48 give
  // (1 << 7) | 48 hex = 200. MIDI allows four bytes at most, so a fourth byte with its top bit set
  // is an error.
  bool varLen(size_t end, uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p >= end) {
        *error = "the MIDI file ends inside a variable-length number";
        return false;
      }
      uint8_t c = b[p++];
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) return true;
    }
    *error = "a variable-length number in the MIDI file is longer than four bytes";
    return false;
  }
};

// Rounds to the nearest tick: 5 at a division of 480 gives (640 + 240) / 480 = 1. It is applied to
// absolute ticks, so rounding errors do not add up from event to event.
uint32_t rescale(uint64_t tick, uint32_t division) { return static_cast<uint32_t>((tick * 128 + division / 2) / division); }

std::string signedText(int v) { return (v >= 0 ? "+" : "") + std::to_string(v); }

}  // namespace

bool importMidi(const std::vector<uint8_t>& bytes, const std::vector<std::string>& patchNames, const std::string& include,
                const std::string& title, MidiImport& result, std::string& error) {
  Reader r{bytes, 0, &error};
  if (!r.need(14, "its header")) return false;
  if (std::string(bytes.begin(), bytes.begin() + 4) != "MThd") {
    error = "not a Standard MIDI File (no MThd header)";
    return false;
  }
  r.p = 4;
  uint32_t headerLength = r.be(4);
  if (headerLength < 6 || !r.need(headerLength, "its header")) {
    // need may already have written a message, which is kept. This relies on the caller passing in
    // an empty error.
    if (error.empty()) error = "the MIDI header is too short";
    return false;
  }
  size_t headerEnd = r.p + headerLength;
  uint32_t format = r.be(2), trackCount = r.be(2), division = r.be(2);
  // Skips the extra bytes of a header longer than the standard 6.
  r.p = headerEnd;
  if (format > 1) {
    error = "MIDI files of type " + std::to_string(format) + " are not supported (only types 0 and 1)";
    return false;
  }
  if (division & 0x8000) {
    error = "SMPTE time division (frames per second) is not supported; save the file with ticks per quarter note";
    return false;
  }
  if (division == 0) {
    error = "the MIDI file's time division is 0";
    return false;
  }
  std::vector<RawEvent> events;
  size_t sequence = 0;
  std::map<std::string, int> dropped;  // description -> count
  for (uint32_t track = 0; track < trackCount; ++track) {
    // A file with too few tracks is still imported with what it holds; the shortfall becomes a
    // message.
    if (r.p + 8 > bytes.size()) {
      result.messages.push_back("the file announces " + std::to_string(trackCount) + " tracks but holds only " + std::to_string(track));
      break;
    }
    std::string id(bytes.begin() + r.p, bytes.begin() + r.p + 4);
    r.p += 4;
    uint32_t length = r.be(4);
    if (!r.need(length, "a track")) return false;
    size_t end = r.p + length;
    // Chunks of another kind are stepped over by their length.
    if (id != "MTrk") {
      r.p = end;
      continue;
    }
    uint64_t tick = 0;
    uint8_t running = 0;
    while (r.p < end) {
      uint32_t delta;
      if (!r.varLen(end, delta)) return false;
      tick += delta;
      if (r.p >= end) {
        error = "a MIDI track ends inside an event";
        return false;
      }
      uint8_t status = bytes[r.p];
      if (status == 0xFF) {
        ++r.p;
        if (r.p >= end) {
          error = "a MIDI track ends inside a meta event";
          return false;
        }
        uint8_t type = bytes[r.p++];
        uint32_t len;
        if (!r.varLen(end, len)) return false;
        if (r.p + len > end) {
          error = "a meta event runs past the end of its track";
          return false;
        }
        RawEvent e{tick, static_cast<int>(track), sequence++, 0xFF, 0, 0, true, type,
                   std::vector<uint8_t>(bytes.begin() + r.p, bytes.begin() + r.p + len)};
        r.p += len;
        // Nothing after the end-of-track event is read, and its own tick is not recorded, so
        // silence at the end does not lengthen the song.
        if (type == 0x2F) break;
        events.push_back(std::move(e));
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        ++r.p;
        uint32_t len;
        if (!r.varLen(end, len)) return false;
        if (r.p + len > end) {
          error = "a system exclusive message runs past the end of its track";
          return false;
        }
        r.p += len;
        ++dropped["system exclusive messages"];
        running = 0;
        continue;
      }
      // Running status: a byte without the top bit is already data and reuses the last status.
      // After 90 3C 64, a distance followed by 40 64 is another note-on.
      if (status & 0x80) {
        running = status;
        ++r.p;
      } else if (running == 0) {
        error = "a MIDI data byte without a status byte at byte " + std::to_string(r.p);
        return false;
      }
      status = running;
      int kind = status & 0xF0;
      // Program changes and channel pressure carry one data byte, the other channel messages two.
      int dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
      if (status >= 0xF0) {
        error = "an unexpected system message in a MIDI track";
        return false;
      }
      if (r.p + dataBytes > end) {
        error = "a MIDI track ends inside a channel message";
        return false;
      }
      uint8_t d1 = bytes[r.p] & 0x7F, d2 = dataBytes == 2 ? bytes[r.p + 1] & 0x7F : 0;
      r.p += dataBytes;
      events.push_back(RawEvent{tick, static_cast<int>(track), sequence++, status, d1, d2, false, 0, {}});
    }
    r.p = end;
  }
  // Merges the tracks into one timeline. At equal ticks the lower track comes first, so tempos and
  // meters in the first track precede the notes of later ones.
  std::stable_sort(events.begin(), events.end(), [](const RawEvent& a, const RawEvent& b) {
    return std::tie(a.tick, a.track, a.sequence) < std::tie(b.tick, b.track, b.sequence);
  });

  // song events at 128 ticks per quarter
  SongData song;
  // Keyed by the rescaled tick, so of several tempos that fall on one tick the last one stays.
  std::map<uint32_t, uint32_t> tempos;
  int meterN = 4, meterD = 4;
  bool meterSeen = false;
  // Holds indices rather than pointers because the note vectors grow while notes are open.
  std::map<std::pair<int, int>, std::vector<size_t>> open;  // (channel, note) -> indices of note-ons
  struct Note {
    // off stays at UINT32_MAX while the note is still sounding.
    uint32_t on, off;
    int note, velocity;
  };
  std::array<std::vector<Note>, 16> notes;
  uint32_t lastTick = 0;
  auto what = [&](int channel, const std::string& s) { ++dropped["channel " + std::to_string(channel + 1) + ": " + s]; };
  for (const RawEvent& e : events) {
    uint32_t t = rescale(e.tick, division);
    lastTick = std::max(lastTick, t);
    if (e.meta) {
      if (e.metaType == 0x51 && e.data.size() == 3) {
        tempos[t] = (uint32_t(e.data[0]) << 16) | (uint32_t(e.data[1]) << 8) | e.data[2];
      } else if (e.metaType == 0x58 && e.data.size() >= 2) {
        // The second byte is a power of two: 06 03 is 6/8. Capping it at 6 keeps the lower number
        // at 64 or below.
        int n = e.data[0], d = 1 << std::min<int>(e.data[1], 6);
        // The first time signature sets the meter of the whole song wherever it stands; later ones
        // are compared with it and counted if they differ.
        if (!meterSeen) {
          meterSeen = true;
          if (n >= 1 && n <= 32) {
            meterN = n;
            meterD = d;
          } else {
            ++dropped["time signatures with more than 32 beats"];
          }
          if (t != 0) ++dropped["a first time signature after the start (used for the whole song)"];
        } else if (n != meterN || d != meterD) {
          ++dropped["time signature changes (the song keeps one meter)"];
        }
      }
      continue;
    }
    int c = e.status & 0x0F, kind = e.status & 0xF0;
    ChannelEvents& ch = song.channels[c];
    // A note-on with velocity 0 is a note-off by MIDI convention and falls through to the next
    // branch.
    if (kind == 0x90 && e.d2 > 0) {
      open[{c, e.d1}].push_back(notes[c].size());
      notes[c].push_back(Note{t, UINT32_MAX, e.d1, e.d2});
    } else if (kind == 0x80 || kind == 0x90) {
      auto& stack = open[{c, e.d1}];
      if (stack.empty()) {
        what(c, "note-offs without a note-on");
        continue;
      }
      // The oldest open note of this pitch ends first: when a key is struck twice, the first
      // note-off closes the first strike.
      Note& n = notes[c][stack.front()];
      stack.erase(stack.begin());
      // Rounding can put start and end on the same tick, so a note is kept at least one tick long.
      n.off = std::max(t, n.on + 1);
    } else if (kind == 0xB0) {
      if (e.d1 >= 1 && e.d1 <= 7) ch.controllers[e.d1 - 1].push_back(ValueEvent{t, e.d2});
      else what(c, "controller " + std::to_string(e.d1) + " events (only controllers 1 to 7 are carried)");
    } else if (kind == 0xC0) {
      uint8_t program = e.d1;
      if (program >= patchNames.size()) {
        what(c, "program changes to " + std::to_string(program) + ", which the library lacks (" + std::to_string(patchNames.size()) + " patches); program 0 instead");
        // Program 0 replaces a number beyond the library, so the channel still gets a program
        // change.
        program = 0;
      }
      ch.programs.push_back(ValueEvent{t, program});
    } else if (kind == 0xE0) {
      ch.bends.push_back(BendEvent{t, e.d1, e.d2});
    } else if (kind == 0xA0) {
      what(c, "key pressure events");
    } else if (kind == 0xD0) {
      what(c, "channel pressure events");
    }
  }
  if (lastTick > 0xFFFFFF) {
    error = "the file's last event lies " + std::to_string(lastTick) + " ticks (at 128 per quarter note) after its start; a song image carries at most 16777215 ticks between two events";
    return false;
  }
  for (int c = 0; c < 16; ++c)
    for (Note& n : notes[c])
      if (n.off == UINT32_MAX) {
        // A hanging note ends at the last event, or one tick after its start if it began there.
        n.off = std::max(lastTick, n.on + 1);
        what(c, "notes never ended (ended at the last event)");
      }

  // the source
  std::string s;
  auto line = [&](const std::string& text) { s += text + "\n"; };
  line("# Imported from a MIDI file by kalidor-song import-midi (ticks rescaled from " + std::to_string(division) + " to 128 per quarter note).");
  for (const auto& [text, count] : dropped) result.messages.push_back(text + ": " + std::to_string(count) + " not carried over");
  // Only messages gathered so far become comments in the source; those added below reach the
  // caller through result.messages alone.
  for (const std::string& m : result.messages) line("# not carried over: " + m);
  line("title \"" + title + "\"");
  line("time " + std::to_string(meterN) + "/" + std::to_string(meterD));
  // A MIDI file without a tempo at its start plays at 120 quarter notes per minute, which is
  // 500000 us each.
  if (!tempos.count(0)) tempos[0] = 500000;
  for (const auto& [tick, us] : tempos) {
    uint32_t v = std::clamp<uint32_t>(us, 1000, 9739154);
    if (v != us) result.messages.push_back("a tempo of " + std::to_string(us) + " us per quarter note was clamped to " + std::to_string(v));
    line("tempo " + std::to_string(v) + "us" + (tick == 0 ? "" : " at tick " + std::to_string(tick)));
  }
  line("include \"" + include + "\"");
  line("");
  auto programText = [&](int p) { return p < static_cast<int>(patchNames.size()) ? patchNames[p] : std::to_string(p); };
  std::vector<int> used;
  for (int c = 0; c < 16; ++c) {
    const ChannelEvents& ch = song.channels[c];
    bool other = !ch.programs.empty() || !ch.bends.empty();
    for (const auto& k : ch.controllers) other = other || !k.empty();
    if (notes[c].empty()) {
      if (other) result.messages.push_back("channel " + std::to_string(c + 1) + " has no notes: its programs, controllers and bends are left out");
      continue;
    }
    // The pattern and section output below both walk this list, so each part named in the section
    // has a pattern.
    used.push_back(c);
    line("channel " + std::to_string(c + 1) + " ch" + std::to_string(c + 1));
  }
  line("");
  for (int c : used) {
    const ChannelEvents& ch = song.channels[c];
    // The length is one tick more than the last event, so an event on lastTick still lies inside
    // the pattern.
    line("pattern ch" + std::to_string(c + 1) + "-part :" + std::to_string(lastTick + 1) + " {");
    // programs, controllers and bends by tick, in the sequencer's order within a tick
    std::map<uint32_t, std::vector<std::string>> at;
    for (const ValueEvent& e : ch.programs) at[e.tick].push_back("program " + programText(e.value));
    for (int k = 0; k < 7; ++k)
      for (const ValueEvent& e : ch.controllers[k]) at[e.tick].push_back("cc" + std::to_string(k + 1) + " " + std::to_string(e.value));
    // The two data bytes form a 14-bit value centred on 8192: first 0 and second 96 give 12288 -
    // 8192 = +4096.
    for (const BendEvent& e : ch.bends) at[e.tick].push_back("bend " + signedText((e.second << 7 | e.first) - 8192));
    for (const auto& [tick, statements] : at) {
      line("  at tick " + std::to_string(tick));
      for (const auto& st : statements) line("  " + st);
    }
    // notes in lines that do not overlap; notes of one start, length and velocity as chords
    std::vector<Note> ns = notes[c];
    std::stable_sort(ns.begin(), ns.end(), [](const Note& a, const Note& b) { return std::tie(a.on, a.note) < std::tie(b.on, b.note); });
    struct Line {
      uint32_t start, end;
      std::vector<std::string> items;
    };
    std::vector<Line> lines;
    for (size_t i = 0; i < ns.size();) {
      // Collects neighbours with equal start, end and velocity into one chord. The sort by start
      // and pitch brings the candidates together, but a note in between with another length or
      // velocity splits the group.
      size_t j = i + 1;
      while (j < ns.size() && ns[j].on == ns[i].on && ns[j].off == ns[i].off && ns[j].velocity == ns[i].velocity) ++j;
      std::string item;
      if (j - i == 1) {
        item = pitchName(ns[i].note);
      } else {
        item = "[";
        for (size_t k = i; k < j; ++k) item += (k > i ? " " : "") + pitchName(ns[k].note);
        item += "]";
      }
      item += durationText(ns[i].off - ns[i].on);
      // Velocity 100 is written without a suffix.
      if (ns[i].velocity != 100) item += "@" + std::to_string(ns[i].velocity);
      Line* target = nullptr;
      // Takes the first line that is free by the start of the note. Notes at 0-128, 64-192 and
      // 128-256 need two lines: the third follows the first, since ending at 128 leaves 128 free.
      for (Line& l : lines)
        if (l.end <= ns[i].on) {
          target = &l;
          break;
        }
      if (target == nullptr) {
        lines.push_back(Line{ns[i].on, ns[i].on, {}});
        // The pointer is taken after push_back, which may move the lines, and is used only within
        // this round.
        target = &lines.back();
      }
      // Items follow each other without a position, so a gap has to be filled with a rest. A new
      // line starts at its first note and needs none.
      if (ns[i].on > target->end) target->items.push_back("r" + durationText(ns[i].on - target->end));
      target->items.push_back(item);
      target->end = ns[i].off;
      i = j;
    }
    for (const Line& l : lines) {
      line("  at tick " + std::to_string(l.start));
      // At most 12 items go on one text line; the next "notes" line continues where it stopped.
      for (size_t k = 0; k < l.items.size(); k += 12) {
        std::string text = "  notes";
        for (size_t m = k; m < std::min(l.items.size(), k + 12); ++m) text += " " + l.items[m];
        line(text);
      }
    }
    line("}");
    line("");
  }
  // One section names the parts of all used channels, and the arrangement consists of that section
  // alone.
  line("section song {");
  for (int c : used) line("  ch" + std::to_string(c + 1) + ": ch" + std::to_string(c + 1) + "-part");
  line("}");
  line("arrange song");
  result.source = s;
  return true;
}

}  // namespace kalidor
