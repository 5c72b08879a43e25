// What the song toolchain commands share: loading a song given as a built-in number, an image file
// or a song source (.ks, compiled on the fly).
#pragma once
#include <string>

#include "player/song_writer.h"

namespace kalidor {

bool loadSongEvents(const std::string& arg, SongData& song, std::string& title, std::string& error);

}  // namespace kalidor
