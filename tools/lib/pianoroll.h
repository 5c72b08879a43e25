// The piano roll picture of a song: every channel's notes over time in its own colour, with bar
// lines, octave lines and the speech marks of channel 16.
#pragma once
#include <string>

#include "player/song_writer.h"

namespace kalidor {

bool writePianoRoll(const SongData& song, const std::string& title, const std::string& path, std::string& error);

}  // namespace kalidor
