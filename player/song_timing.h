// Song time without rendering: the last event's tick and the frame at which a tick is reached,
// computed with the sequencer's own frame arithmetic.
#pragma once
#include <cstdint>

#include "player/song_image.h"

namespace kalidor {

// The tick of the last event of any column (tempo entries included) of an accepted image.
uint32_t songLastEventTick(const uint8_t* image, const SongIndex& index);
// Frames from tick 0 to the given tick at 44 100 Hz, as the sequencer counts them.
uint64_t songFramesAtTick(const uint8_t* image, const SongIndex& index, uint32_t tick);

}  // namespace kalidor
