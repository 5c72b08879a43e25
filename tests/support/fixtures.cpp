/*
 * Builds the inputs that several tests share and runs them through the player or the synth.
 * Patches start from neutral bytes, basicSong packs them with a global block into a SongData,
 * buildImage turns that into image bytes, and renderSong loads, plays and renders those bytes.
 * keptAndFreshEngines skips the song and sets up two synths straight from a patch map. Failures
 * are recorded in the calling test without stopping it, so each helper still returns a value.
 */
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "player/song_player.h"

namespace kalidor::test {

std::vector<uint8_t> builtinGlobals() {
  return {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64};
}

std::vector<uint8_t> neutralGlobals() {
  return {42, 112, 32, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 0, 0, 0, 0, 64};
}

PatchDef neutralPatch() {
  PatchDef p;
  auto& b = p.bytes;
  b.fill(0);
  b[0] = 64;  // pan centre
  b[1] = 64;  // transpose 0
  // Each oscillator takes six bytes from byte 2 on, so for o = 1 coarse is byte 10 and fine is
  // byte 11.
  for (int o = 0; o < 3; ++o) {
    b[2 + 6 * o + 2] = 64;  // coarse
    b[2 + 6 * o + 3] = 64;  // fine
  }
  b[27] = 64;              // filter balance
  b[29] = 32;              // distortion gain 1
  // envelope 1: attack 0, decay 0, sustain 127, slope 64, release 0, level 127
  b[32] = 0; b[33] = 0; b[34] = 127; b[35] = 64; b[36] = 0; b[37] = 127;
  // The next six bytes follow envelope 1's layout, but end in 0 where envelope 1 has 127.
  b[38] = 0; b[39] = 0; b[40] = 127; b[41] = 64; b[42] = 0; b[43] = 0;
  b[59] = 127;             // volume
  b[65] = 32;              // channel distortion gain 1
  b[68] = 64;              // delay mix 64: off
  b[69] = 64;              // feedback 0
  b[74] = 64;              // stereo phase 0
  b[83] = 64;              // compressor output gain 1
  b[84] = 8;               // polyphony
  return p;
}

PatchDef sinePatch() {
  PatchDef p = neutralPatch();
  p.bytes[2] = 3;    // osc1 sine
  // Byte 7 is 2 + 6 * 0 + 5, the last of oscillator 1's six.
  p.bytes[7] = 128 - 1;  // level 127
  return p;
}

SongData basicSong(const std::vector<PatchDef>& patches, const std::vector<uint8_t>& globals) {
  SongData s;
  s.timeDivision = 128;
  s.tempos.push_back({0, 371519});
  s.globals = globals;
  s.patchMap = writePatchMap(patches);
  return s;
}

std::vector<uint8_t> buildImage(const SongData& song) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(writeSongImage(song, image, &error)) << error;
  return image;
}

std::vector<float> renderSong(const std::vector<uint8_t>& image, uint32_t frames) {
  auto player = std::make_unique<SongPlayer>();
  ReadError err;
  EXPECT_TRUE(player->load(image.data(), image.size(), &err)) << err.message;
  player->play();
  // Two floats per frame; the cast below relies on StereoFrame being exactly a left and right
  // float.
  std::vector<float> out(size_t(frames) * 2);
  player->render(reinterpret_cast<StereoFrame*>(out.data()), frames);
  return out;
}

bool sameOrBothNaN(const float* a, const float* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      if (!(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    } else if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

KeptAndFresh keptAndFreshEngines(const std::vector<uint8_t>& map, const std::vector<uint8_t>& globals, int rate) {
  KeptAndFresh e{std::make_unique<Synth>(), std::make_unique<Synth>()};
  e.fresh->recomputeAllParams = true;
  for (Synth* s : {e.kept.get(), e.fresh.get()}) {
    s->init(PatchMap{map.data(), uint32_t(map.size())}, rate);
    s->setGlobals(globals.data());
  }
  return e;
}

uint32_t firstPatchOffset(const std::vector<uint8_t>& map) {
  if (map.size() < 4) {
    ADD_FAILURE() << "patch map of " << map.size() << " bytes";
    return 0;
  }
  // Widening before the shift keeps a top byte of 128 or more out of int's sign bit. Bytes 16, 1,
  // 0, 0 give 272.
  return uint32_t(map[0]) | (uint32_t(map[1]) << 8) | (uint32_t(map[2]) << 16) | (uint32_t(map[3]) << 24);
}

}  // namespace kalidor::test
