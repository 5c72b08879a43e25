// Standard MIDI Files: export of a song's events (type 1, one track per channel with notes) and
// import of type 0 and 1 files into a song source.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "player/song_writer.h"

namespace kalidor {

// Track 0 holds the tempo and time signature entries, then one track per channel that has notes:
// program changes, controllers 1..7, pitch bends and notes, at the song's time division.
std::vector<uint8_t> writeMidiFile(const SongData& song, const std::string& title);

struct MidiImport {
  std::string source;                 // a song source (docs/song-format.md)
  std::vector<std::string> messages;  // what could not be carried over
};

// bytes: the MIDI file. patchNames: the patches of the library, in program order; include: how the
// source names the library. title: for the source's title statement. False with error when the file
// cannot be read as a Standard MIDI File of type 0 or 1 with a metrical time division.
bool importMidi(const std::vector<uint8_t>& bytes, const std::vector<std::string>& patchNames,
                const std::string& include, const std::string& title, MidiImport& result, std::string& error);

}  // namespace kalidor
