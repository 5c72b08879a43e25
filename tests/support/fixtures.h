// Small song images for tests, built from event lists with the image writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song_writer.h"
#include "synth/synth.h"

namespace kalidor::test {

// The global parameter block of the built-in songs (reverb, stereo delay, tone filter, no compressor).
std::vector<uint8_t> builtinGlobals();
// A neutral global block: no reverb input, delay off, tone filter wide open (low cut 0 is the
// smallest low cut, high cut bypassed), compressor off.
std::vector<uint8_t> neutralGlobals();

// A patch whose every byte is its neutral value: oscillators, filters and effects off, pan centre,
// transpose 0, envelope 1 at attack 0 / decay 0 / sustain 127 / slope 64 / release 0 / level 127,
// delay mix 64, volume 127 and no routes, polyphony 8.
PatchDef neutralPatch();
// neutralPatch with oscillator 1 a sine at full level.
PatchDef sinePatch();

// A song at 128 ticks per quarter and 371 519 us per quarter with the given patches and globals.
SongData basicSong(const std::vector<PatchDef>& patches, const std::vector<uint8_t>& globals);

// Writes the image; fails the calling test on an error.
std::vector<uint8_t> buildImage(const SongData& song);

// Renders frames of a loaded and played song into interleaved floats.
std::vector<float> renderSong(const std::vector<uint8_t>& image, uint32_t frames);

// The same bits, or NaN on both sides: where two NaNs meet in an operation, which one comes out
// depends on the order of the operands the compiler chose, in a scalar form as in vector lanes.
bool sameOrBothNaN(const float* a, const float* b, size_t count);

// Two engines on one patch map and global block at one rate: kept runs as the engine does, fresh
// evaluates every parameter again every block (recomputeAllParams), so that what the kept engine
// carries from block to block can be checked against it.
struct KeptAndFresh {
  std::unique_ptr<Synth> kept, fresh;
};
KeptAndFresh keptAndFreshEngines(const std::vector<uint8_t>& map, const std::vector<uint8_t>& globals, int rate);

// Where a patch map's first patch starts (its first four bytes, little-endian).
uint32_t firstPatchOffset(const std::vector<uint8_t>& map);

}  // namespace kalidor::test
