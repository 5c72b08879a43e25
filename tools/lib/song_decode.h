// The inverse of the image writer: a song image back to absolute-tick event lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "player/song_writer.h"

namespace kalidor {

// Reads the image with readSongImage and accumulates every column into absolute ticks and values.
// The result written again with writeSongImage gives the same bytes for any image the writer made.
bool decodeSongImage(const uint8_t* image, size_t size, SongData& song, std::string& error);

}  // namespace kalidor
