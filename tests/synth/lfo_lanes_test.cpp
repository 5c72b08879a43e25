// The sine in vector lanes (fastSinMany) against fastSin, and the control-rate step of many voices
// together (tickVoices) against each voice's own updateBlock.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "synth/engine_math.h"
#include "synth/voice.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

using test::sameOrBothNaN;

// fastSinMany over x in pieces of varied length (so that eight-lane groups, four-lane groups and
// single arguments all occur), compared bit for bit (NaN matching NaN) with fastSin.
void expectSameSines(const std::vector<float>& x) {
  std::vector<float> lanes(x.size()), plain(x.size());
  const int pieces[] = {1, 3, 4, 7, 8, 9, 15, 16, 64, 1021, 4096};
  size_t at = 0;
  for (int k = 0; at < x.size(); ++k) {
    size_t n = static_cast<size_t>(pieces[k % 11]);
    if (n > x.size() - at) n = x.size() - at;
    fastSinMany(x.data() + at, lanes.data() + at, static_cast<int>(n));
    at += n;
  }
  for (size_t i = 0; i < x.size(); ++i) plain[i] = fastSin(x[i]);
  for (size_t i = 0; i < x.size(); ++i) {
    if (!sameOrBothNaN(&lanes[i], &plain[i], 1)) {
      ADD_FAILURE() << "x = " << x[i] << " (bits " << std::hex << floatBits(x[i]) << "): " << lanes[i] << " vs "
                    << plain[i];
      return;
    }
  }
}

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(SineLanes, EveryLfoPhase) {
  // The LFO's arguments: frac23(phase) × 2π for each of the 2^23 phases it tells apart.
  std::vector<float> x(1u << 23);
  for (uint32_t k = 0; k < (1u << 23); ++k) x[k] = frac23(k << 9) * twoPi;
  expectSameSines(x);
}

TEST(SineLanes, EveryFloatOfTheReflectedRangeAndAroundIt) {
  // Every float from 0.5 to below 2π (the reflection π - r covers (π/2, 3π/2]), and every 61st
  // float below 0.5, zero included.
  std::vector<float> x;
  for (uint32_t b = 0; b < floatBits(0.5f); b += 61) x.push_back(fromBits(b));
  for (uint32_t b = floatBits(0.5f); b < floatBits(twoPi); ++b) x.push_back(fromBits(b));
  expectSameSines(x);
}

TEST(SineLanes, ArgumentsOutsideTakeTheRemainder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x;
  const float odd[] = {-0.0f, -1e-30f, -1.0f, twoPi, 6.2831855f, 7.0f, 100.0f, 1e20f, -inf, inf, nan,
                       fromBits(0x00000001u), fromBits(0x80000001u), 3.0f * twoPi + 1.0f, -twoPi};
  // Each odd argument alone among ordinary ones, at every lane position of an eight-lane group.
  for (float o : odd) {
    for (int lane = 0; lane < 8; ++lane) {
      for (int k = 0; k < 8; ++k) x.push_back(k == lane ? o : 0.7f * static_cast<float>(k) + 0.01f);
    }
  }
  for (float o : odd) x.push_back(o);
  expectSameSines(x);
}

// A voice with its envelopes and LFOs set from a seed: all five waves and the unused ones (5..7,
// and numbers above 7 that wrap), random phases, gates and envelope stages.
void makeVoice(Voice& v, uint32_t seed) {
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  uint32_t s = seed * 2654435761u + 1u;
  auto next = [&s](uint32_t range) {
    s = nextRandom(s);
    return (s >> 8) % range;
  };
  for (Envelope& e : v.env) {
    const float p[6] = {static_cast<float>(next(129)), static_cast<float>(next(129)),
                        static_cast<float>(next(129)), static_cast<float>(next(129)),
                        static_cast<float>(next(129)), static_cast<float>(next(129))};
    e.setParams(p);
    e.stage = static_cast<int32_t>(next(6));
    e.level = static_cast<float>(next(129));
  }
  for (Lfo& l : v.lfo) {
    const float wave = next(3) == 0 ? static_cast<float>(next(16)) : 3.0f;  // sine most often
    const float p[7] = {wave, static_cast<float>(next(2)), static_cast<float>(next(2)),
                        static_cast<float>(next(129)), static_cast<float>(next(129)),
                        static_cast<float>(next(3)), static_cast<float>(next(129))};
    l.setParams(p);
    s = nextRandom(s);
    l.phase = s;
    l.randomState = nextRandom(s);
    l.previousPhase = s ^ 0x80000000u;
  }
  v.gate = static_cast<int32_t>(next(2));
  v.amplitude = static_cast<float>(next(100)) / 128.0f;
}

TEST(TickVoices, SameAsEachVoicesUpdateBlock) {
  for (int count : {0, 1, 2, 5, 8, 17, 32}) {
    auto together = std::make_unique<Voice[]>(32);
    auto alone = std::make_unique<Voice[]>(32);
    for (int k = 0; k < count; ++k) {
      makeVoice(together[k], static_cast<uint32_t>(count * 100 + k));
      std::memcpy(static_cast<void*>(&alone[k]), &together[k], sizeof(Voice));
    }
    Voice* list[32];
    for (int k = 0; k < count; ++k) list[k] = &together[k];
    // Many blocks, so that phases wrap, one-shots stop and envelopes change stage.
    for (int block = 0; block < 300; ++block) {
      if (block == 150)
        for (int k = 0; k < count; ++k) together[k].gate = alone[k].gate = 1 - alone[k].gate;
      tickVoices(list, count);
      for (int k = 0; k < count; ++k) alone[k].updateBlock();
      for (int k = 0; k < count; ++k)
        ASSERT_EQ(std::memcmp(&together[k], &alone[k], sizeof(Voice)), 0)
            << "count " << count << ", voice " << k << ", block " << block;
    }
  }
}

TEST(TickVoices, EachVoiceGetsItsOwnSines) {
  // Sine LFOs only on some voices: a sine given to the wrong LFO shows in the outputs.
  auto together = std::make_unique<Voice[]>(6);
  auto alone = std::make_unique<Voice[]>(6);
  for (int k = 0; k < 6; ++k) {
    makeVoice(together[k], 7u + static_cast<uint32_t>(k));
    for (int j = 0; j < 2; ++j) {
      Lfo& l = together[k].lfo[j];
      l.wave = (k + j) % 3 == 0 ? LfoSine : LfoSaw;
      l.phase = 0x12345678u * static_cast<uint32_t>(k + 1) + static_cast<uint32_t>(j) * 0x40000000u;
      l.scale = 100.0f;
      l.offset = 0.0f;
    }
    std::memcpy(static_cast<void*>(&alone[k]), &together[k], sizeof(Voice));
  }
  Voice* list[6];
  for (int k = 0; k < 6; ++k) list[k] = &together[k];
  tickVoices(list, 6);
  for (int k = 0; k < 6; ++k) {
    alone[k].updateBlock();
    for (int j = 0; j < 2; ++j) EXPECT_EQ(floatBits(together[k].lfo[j].output), floatBits(alone[k].lfo[j].output));
  }
}

}  // namespace
}  // namespace kalidor
