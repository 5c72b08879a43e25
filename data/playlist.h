// The fixed playlist of the music disk: ten songs with their titles and stored lengths.
#pragma once

namespace kalidor {

struct PlaylistEntry {
  const char* title;
  int lengthSeconds;  // the application moves on at length + 2 seconds
};

constexpr int playlistSize = 10;
// Rows 1..10 of the playlist; entry 0 of this array is song 1.
extern const PlaylistEntry playlist[playlistSize];

}  // namespace kalidor
