// The vector forms of Triangle, Pulse, Sine and PhaseMod (four and eight samples at a time, with
// the every-case form of the band-limited modes and the sample-by-sample tail) against a plain
// one-sample-at-a-time reference, bit for bit: phases straddling the peak at the threshold and the
// cycle start, increments from below 512 to past 2^31, thresholds 0, tiny and near 2^32, with and
// without ring modulation, every block length from 1 to 128, and buffers holding NaN, infinities,
// subnormals and signed zeros. Both render (the widest form the processor has) and renderNarrow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/engine_math.h"
#include "synth/oscillator.h"

namespace kalidor {
namespace {

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The bits of a sample, with every NaN as one value: where two NaNs meet in an operation, which of
// them comes out depends on the operand order the compiler picks (it differs between optimisation
// levels, e.g. in the sanitizer build), not on the operations.
uint32_t sampleBits(float f) { return std::isnan(f) ? 0x7FC00000u : floatBits(f); }

// The case index 4A + 2W + B of a band-limited sample.
uint32_t edgeCase(uint32_t phase, uint32_t inc, uint32_t threshold) {
  const uint32_t b = phase < threshold;
  const uint32_t a = (phase - inc) < threshold;
  const uint32_t w = phase < inc;
  return (a << 2) | (w << 1) | b;
}

// Counts of the case indices the references met, so the test can tell it reached each of them.
struct CaseCounts {
  long count[8] = {};
};

float triangleSample(uint32_t phase, uint32_t inc, uint32_t threshold, float G, float d, float c, float P,
                     float N, CaseCounts& seen) {
  const float e = frac23(phase) - c;
  if (d == 0.0f) return phase < threshold ? G + P * (2.0f * e) : G + N * (2.0f * e);
  const float invD = 1.0f / d;
  const uint32_t k = edgeCase(phase, inc, threshold);
  ++seen.count[k];
  if (k == 0 || k == 6) return G + N * (2.0f * e - d);
  if (k == 5 || k == 1) return G + P * (2.0f * e - d);
  if (k == 4) return G + (N * (e * e) - P * ((e - d) * (e - d))) * invD;
  if (k == 3) {
    const float s = 1.0f + e - d;
    return G - (G + N * (s * s) - P * (e * e)) * invD;
  }
  const float slope = k == 2 ? N : P;
  return G - (G + slope * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
}

float pulseSample(uint32_t phase, uint32_t inc, uint32_t threshold, float G, float d, float c,
                  CaseCounts& seen) {
  if (d == 0.0f) return phase < threshold ? G : -G;
  const float invD = 1.0f / d;
  const float phi = frac23(phase);
  const uint32_t k = edgeCase(phase, inc, threshold);
  ++seen.count[k];
  if (k == 0 || k == 6) return -G;
  if (k == 5 || k == 1) return G;
  if (k == 4) return G + 2.0f * (c - phi) * G * invD;
  if (k == 3) return 2.0f * phi * G * invD - G;
  if (k == 2) return 2.0f * c * G * invD - G;
  return G + 2.0f * (c - 1.0f) * G * invD;
}

float sineSample(uint32_t phase, float G) {
  uint32_t q = phase + 0x40000000u;
  if (q >= 0x80000000u) q = ~q;
  const float x = piFloat * fromBits((q >> 8) | 0x3F800000u) - threeHalfPi;
  const float x2 = x * x;
  return G * x * (1.0f + x2 * (-0.16666f + x2 * (0.0083143f + x2 * (-0.00018542f))));
}

// One block of the oscillator's mode, sample by sample; returns the phase after it.
uint32_t referenceBlock(const Oscillator& o, float* buffer, int n, CaseCounts& seen) {
  const int mode = o.mode & 7;
  const bool ring = (o.ringMod & 1) != 0;
  const uint32_t inc = o.increment;
  const float G = o.level;
  const float d = frac23(inc);
  const float c = frac23(o.colourThreshold);
  uint32_t phase = o.phase;
  for (int i = 0; i < n; ++i, phase += inc) {
    const float b = buffer[i];
    float v;
    if (mode == OscTriangle) {
      const uint32_t threshold = c == 0.0f ? 0u : o.colourThreshold;
      v = triangleSample(phase, inc, threshold, G, d, c, G / c, -G / (1.0f - c), seen);
    } else if (mode == OscPulse) {
      v = pulseSample(phase, inc, o.colourThreshold, G, d, c, seen);
    } else if (mode == OscSine) {
      v = sineSample(phase, G);
    } else {
      float s = frac23(phase) + 2.0f * b;
      s = s - std::floor(s);
      v = G * fastSin(twoPi * s);
      buffer[i] = ring ? b * v : v;
      continue;
    }
    buffer[i] = ring ? b * v : b + v;
  }
  return phase;
}

// A buffer of values in -2..2 with the values that make a phase-modulation group take the sample
// form, or that sit on a boundary of its floor, at scattered places.
std::vector<float> inputBuffer(int n, uint32_t seed) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            fromBits(0x7FC00123u),  // NaNs with other payloads and signs
                            fromBits(0xFFD00000u),
                            fromBits(0x7FA00000u),  // signalling: every operation turns it quiet
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -1.0e-40f,
                            0.0f,
                            -0.0f,
                            4194304.0f,   // 2^22: 2b reaches 2^23, where the floor is s itself
                            -8388608.5f,  // past 2^23, negative
                            0.5f,         // 2b = 1: s an integer at phase 0
                            -0.25f,
                            1.0e30f};
  std::vector<float> x(size_t(n) + 8);
  for (size_t i = 0; i < x.size(); ++i) {
    seed = nextRandom(seed);
    x[i] = 4.0f * frac23(seed) - 2.0f;
    if (seed % 13u == 0u) x[i] = specials[(seed >> 8) % (sizeof specials / sizeof specials[0])];
  }
  return x;
}

// Renders blocks of every length 1..128 (or another range), each from a start phase of the list (cycled with the
// length), with both render forms, and compares every sample's bits and the phase after the block.
void compareAllLengths(Oscillator o, const std::vector<uint32_t>& starts, CaseCounts& seen, int shortest = 1,
                       int longest = 128) {
  for (int n = shortest; n <= longest; ++n) {
    for (size_t s = 0; s < starts.size(); ++s) {
      o.phase = starts[(s + size_t(n)) % starts.size()];
      const std::vector<float> input = inputBuffer(n, uint32_t(n) * 7919u + uint32_t(s));
      std::vector<float> expected = input;
      const uint32_t endPhase = referenceBlock(o, expected.data(), n, seen);
      for (int narrow = 0; narrow < 2; ++narrow) {
        Oscillator r = o;
        std::vector<float> got = input;
        narrow ? r.renderNarrow(got.data(), n) : r.render(got.data(), n);
        ASSERT_EQ(r.phase, endPhase) << "n " << n << " start " << o.phase;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(sampleBits(got[i]), sampleBits(expected[i]))
              << "mode " << o.mode << " ring " << o.ringMod << " increment " << o.increment << " threshold "
              << o.colourThreshold << " start " << o.phase << " n " << n << " sample " << i << " narrow "
              << narrow << ": " << got[i] << " vs " << expected[i];
        }
      }
    }
  }
}

// Start phases around the threshold (the peak or the falling edge) and around the cycle start,
// a few increments before each so that the crossing falls on every lane of a group.
std::vector<uint32_t> startPhases(uint32_t inc, uint32_t threshold) {
  std::vector<uint32_t> starts = {0u, threshold, 0x12345678u, 0xFFFFFFFFu};
  for (uint32_t k : {1u, 3u, 6u}) {
    for (uint32_t delta : {0u, 1u, 0xFFFFFFFFu}) {
      starts.push_back(threshold - k * inc + delta);
      starts.push_back(0u - k * inc + delta);
    }
  }
  return starts;
}

// 0x1FFFFFFF and 0x3FFFFFFF: the largest increments of which eight and four stay below 2^32,
// where a group is told by its two ends; from 0x20000000 and 0x40000000 on, by its lanes.
const uint32_t increments[] = {
    0u,          1u,          511u,        // below 512: the value at the phase
    512u,        513u,        1000u,       // the smallest interval widths
    12740060u,   100000000u,  0x1FFFFFFFu,
    0x20000000u, 0x3FFFFFFFu, 0x40000000u,
    0x7FFFFE00u, 0x7FFFFFFFu, 0x80000000u,  // up to half the sample rate
    0x80000200u, 0xC0000000u, 0xFFFFFE00u,  // past it (only set directly)
};
const uint32_t thresholds[] = {0u,          1u,          511u,        512u,       0x02000000u,
                               0x80000000u, 0xFE000000u, 0xFFFFFE00u, 0xFFFFFFFFu};

TEST(OscillatorLanes, TriangleAndPulseMatchTheSampleForm) {
  CaseCounts seen[3];
  for (int mode : {1, 2}) {
    for (int ring : {0, 1}) {
      for (uint32_t inc : increments) {
        for (uint32_t threshold : thresholds) {
          Oscillator o{};
          o.mode = mode;
          o.ringMod = ring;
          o.increment = inc;
          o.colourThreshold = threshold;
          o.level = 0.75f;
          compareAllLengths(o, startPhases(inc, threshold), seen[mode]);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Every case that can occur was met (1 and 6 cannot: they need the phase both below and above
  // the one before it), by both modes.
  for (int mode : {1, 2}) {
    for (int k : {0, 2, 3, 4, 5, 7}) EXPECT_GT(seen[mode].count[k], 0) << "mode " << mode << " case " << k;
    EXPECT_EQ(seen[mode].count[1] + seen[mode].count[6], 0) << mode;
  }
}

// The triangle's and the pulse's groups that hold a cycle start take a form chosen by where the
// threshold lies: one increment or eight from either end of the cycle (the carry lane starting
// the rising part, with or without a peak (the falling edge) beside it in the group), 0, or
// anywhere (every case). Thresholds on both sides of each of those bounds, and levels around the
// one below which the triangle's slopes are not scaled by 2^-23 (about 2^-100): the samples are
// those of the sample form.
TEST(OscillatorLanes, TriangleCarryGroupsAtTheThresholdBounds) {
  CaseCounts seen;
  for (uint32_t inc : {600u, 12740060u, 0x01B661E0u, 100000000u, 0x1FFFFFFFu}) {
    std::vector<uint32_t> bounds;
    for (uint32_t edge : {inc, 8u * inc, 0u - 8u * inc, 0u - inc}) {
      for (uint32_t delta : {0u - 512u, 0xFFFFFFFFu, 0u, 1u, 512u}) bounds.push_back(edge + delta);
    }
    for (uint32_t threshold : bounds) {
      // The cycle start on every lane of a group, at phase 0, 1 and one below the increment.
      std::vector<uint32_t> starts = startPhases(inc, threshold);
      for (uint32_t lane = 0; lane < 8; ++lane) {
        for (uint32_t at : {0u, 1u, inc - 1u}) starts.push_back(at - (16u + lane) * inc);
      }
      for (float level : {0.75f, 0x1p-95f, 0x1p-100f, 0x1p-104f, 0x1p-110f}) {
        for (int mode : {OscTriangle, OscPulse}) {
          for (int ring : {0, 1}) {
            if (level != 0.75f && (ring == 1 || mode == OscPulse)) continue;
            Oscillator o{};
            o.mode = mode;
            o.ringMod = ring;
            o.increment = inc;
            o.colourThreshold = threshold;
            o.level = level;
            compareAllLengths(o, starts, seen, 120, 128);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
  for (int k : {0, 2, 3, 4, 5, 7}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// The triangle's one-part groups form half of 2e - d as (phase >> 9) - ((colour >> 9) +
// (increment >> 9) / 2), which a float holds exactly unless it passes 2^23 with a half, i.e. for
// a threshold in the cycle's last half increment with an odd increment >> 9; there the unscaled
// form is taken. Thresholds on both sides of that bound for odd and even increment >> 9, from the
// smallest increments to the largest of the groups told by their ends: the sample form's samples.
TEST(OscillatorLanes, TriangleThresholdsInTheLastIncrement) {
  struct Case {
    uint32_t inc;        // inc >> 9 odd or even
    uint32_t threshold;  // (colour >> 9) + (inc >> 9) / 2 below, at and past 2^23
  };
  const Case cases[] = {
      {512u, 0xFFFFFE00u},          {1536u, 0xFFFFFE00u},          {1536u, 0xFFFFFC00u},
      {1536u, 0xFFFFFA00u},         {2048u, 0xFFFFFE00u},          {0x000A3E00u, 0u - 0x51E00u},
      {0x000A3E00u, 0u - 0x52000u}, {0x000A3E00u, 0u - 0x51C00u},  {0x000A3C00u, 0xFFFFFFFFu},
      {12740060u + 512u, 0xFFFFFFFFu}, {12740060u + 512u, 0u - 6370304u}, {0x1FFFFFFFu, 0xF0000001u},
      {0x1FFFFFFFu, 0u - 0x10000000u}, {0x1FFFFDFFu, 0xFFFFFE00u},
  };
  CaseCounts seen;
  for (const Case& c : cases) {
    std::vector<uint32_t> starts = startPhases(c.inc, c.threshold);
    for (uint32_t k : {9u, 40u, 100u}) starts.push_back(0u - k * c.inc);
    for (int ring : {0, 1}) {
      Oscillator o{};
      o.mode = OscTriangle;
      o.ringMod = ring;
      o.increment = c.inc;
      o.colourThreshold = c.threshold;
      o.level = 0.75f;
      compareAllLengths(o, starts, seen, 112, 128);
      if (HasFatalFailure()) return;
    }
  }
  // The falling part (case 0) is shorter than one increment here: every sample above the
  // threshold has the one before it below (the peak).
  for (int k : {3, 4, 5}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// Where the threshold is within eight increments of an end, every group that lies in one part
// lies in the same part (the falling one near 0, the rising one near 2^32; none where the
// increment is so large that both hold), and the triangle's loop gives all of them that part's
// slope. Thresholds on the inner side of each bound and at the ends, blocks from start phases
// spread over the cycle so that the one-part groups fall before, between and after the edges.
TEST(OscillatorLanes, TriangleOnePartGroupsNearTheEnds) {
  CaseCounts seen;
  for (uint32_t inc : {600u, 12740060u, 0x01B661E0u, 0x0FFFFFFFu, 0x1FFFFFFFu}) {
    const uint32_t eight = 8u * inc;
    for (uint32_t threshold : {inc, inc + 513u, eight - 1u, 0u - eight + 1u, 0u - inc - 700u, 0u - inc}) {
      std::vector<uint32_t> starts = startPhases(inc, threshold);
      for (uint32_t k = 1; k < 16; ++k) starts.push_back(k * 0x11111111u);
      for (int ring : {0, 1}) {
        Oscillator o{};
        o.mode = OscTriangle;
        o.ringMod = ring;
        o.increment = inc;
        o.colourThreshold = threshold;
        o.level = ring ? 0.3f : 0.75f;
        compareAllLengths(o, starts, seen, 120, 128);
        if (HasFatalFailure()) return;
      }
    }
  }
  for (int k : {0, 3, 4, 5}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// Blocks longer than 128 samples, up to the longest block: the eight-lane forms take the groups
// sixteen at a time, so an edge falls on either side of each sixteenth group as well.
TEST(OscillatorLanes, LongBlocksMatchTheSampleForm) {
  CaseCounts seen;
  for (int mode : {1, 2}) {
    for (int ring : {0, 1}) {
      for (uint32_t inc : {12740060u, 1u << 25, 100000000u, 0x1FFFFFFFu, 0x20000000u}) {
        for (uint32_t threshold : {0u, 0x04000000u, 0x80000000u, 0xFA000000u}) {
          Oscillator o{};
          o.mode = mode;
          o.ringMod = ring;
          o.increment = inc;
          o.colourThreshold = threshold;
          o.level = 0.75f;
          std::vector<uint32_t> starts = startPhases(inc, threshold);
          // The edge in the last group of the first sixteen or the first of the next.
          for (uint32_t k : {1u, 64u, 127u, 128u, 129u, 136u}) {
            starts.push_back(threshold - k * inc);
            starts.push_back(0u - k * inc);
          }
          compareAllLengths(o, starts, seen, 129, maxBlockLength);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  for (int k : {0, 2, 3, 4, 5, 7}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// The eight-lane forms test the ends of groups 0..7 and 8..15 of a block in two vectors: the
// cycle start and the threshold crossing on the first and last lane of each of the sixteen
// groups, in blocks of 128 (one chunk of sixteen) and of 120 and 136 (a shorter chunk, and a
// second chunk after the sixteenth group), for each kind of carry group (threshold 0, within
// eight increments of an end, within one, anywhere else).
TEST(OscillatorLanes, EdgesInEachGroupOfABlock) {
  struct Case {
    uint32_t inc, threshold;
  };
  const Case cases[] = {
      {12740060u, 0u},          {12740060u, 0x80000000u}, {12740060u, 12740060u * 3u},
      {12740060u, 0u - 1000u},  {0x01B661E0u, 0x40000000u}, {0x1FFFFFFFu, 0x60000000u},
      {600u, 0x00010000u},      {100000000u, 0xF0000000u},
  };
  CaseCounts seen;
  for (const Case& c : cases) {
    std::vector<uint32_t> starts;
    for (uint32_t g = 0; g < 16; ++g) {
      for (uint32_t lane : {0u, 7u}) {
        const uint32_t back = (8u * g + lane) * c.inc;
        for (uint32_t delta : {0u, 1u}) {
          starts.push_back(c.threshold - back + delta);
          starts.push_back(0u - back + delta);
        }
      }
    }
    for (int mode : {OscTriangle, OscPulse}) {
      for (int ring : {0, 1}) {
        Oscillator o{};
        o.mode = mode;
        o.ringMod = ring;
        o.increment = c.inc;
        o.colourThreshold = c.threshold;
        o.level = 0.75f;
        for (int n : {120, 128, 136}) {
          compareAllLengths(o, starts, seen, n, n);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  for (int k : {0, 2, 3, 4, 5}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// The eight-lane forms find a group's edges from the phase one increment before it and the
// group's last phase: a carry where the eight increments between them pass 2^32 - 1, a crossing
// where the threshold lies after the first and at or before the second. Each of the two at the
// bounds of those tests (2^32 - 1 and 0, the threshold less one and the threshold itself), for the
// first and last group of each of the block's two vectors of eight groups, for each kind of carry
// group and a tiny and a large increment. A group that reaches the threshold on its last lane
// exactly gives other samples in the one-part form only for some values (the peak at e = 0 and the
// part's value differ by less than the level's rounding for most): the first four cases are such.
TEST(OscillatorLanes, GroupEndsAtTheBoundsOfTheEdgeTests) {
  struct Case {
    uint32_t inc, threshold;
    float level;
  };
  const Case cases[] = {
      {12740061u, 0x89B4E600u, 0.3f},  {12740061u, 0x1EC16C00u, 0.9f},
      {13000001u, 0x0FF6E400u, -0.61f}, {28729825u, 0x16CA8600u, -0.5f},
      {12740060u, 0u, 0.75f},           {12740061u, 0u - 12740061u * 3u, -0.5f},
      {12740060u, 12740060u / 2u, 0.3f}, {600u, 0x00010000u, 0.9f},
      {0x1FFFFFFFu, 0x60000000u, 0.3f}, {0x1FFFFFFFu, 0xFFFFFFF0u, -0.61f},
  };
  CaseCounts seen;
  for (const Case& c : cases) {
    std::vector<uint32_t> starts;
    for (uint32_t g : {0u, 7u, 8u, 15u}) {
      // The phase before group g is start + (8g - 1) increments, its last start + (8g + 7).
      for (uint32_t lanes : {8u * g - 1u, 8u * g + 7u}) {
        for (uint32_t at : {0xFFFFFFFFu, 0u, c.threshold - 1u, c.threshold}) starts.push_back(at - lanes * c.inc);
      }
    }
    for (int mode : {OscTriangle, OscPulse}) {
      for (int ring : {0, 1}) {
        Oscillator o{};
        o.mode = mode;
        o.ringMod = ring;
        o.increment = c.inc;
        o.colourThreshold = c.threshold;
        o.level = c.level;
        for (int n : {128, 136}) {
          compareAllLengths(o, starts, seen, n, n);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  for (int k : {0, 2, 3, 4, 5}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

TEST(OscillatorLanes, SineAndPhaseModMatchTheSampleForm) {
  CaseCounts unused;
  for (int mode : {3, 5}) {
    for (int ring : {0, 1}) {
      for (uint32_t inc : increments) {
        Oscillator o{};
        o.mode = mode;
        o.ringMod = ring;
        o.increment = inc;
        o.level = 0.875f;
        compareAllLengths(o, startPhases(inc, 0x40000000u), unused);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// PhaseMod takes four groups of eight at a time while all their arguments lie inside [0, 2π), and
// where one does not, each pair of groups on its own (the sample form for a pair holding it): one
// argument outside (a NaN or an infinity in the buffer) at the first or last sample of either pair
// of a four-group step, in both pairs, in every step, and in the pair after the last four-group
// step of a block of 48 (which leaves one pair).
TEST(OscillatorLanes, PhaseModFourGroupStepsWithArgumentsOutside) {
  struct Case {
    int n;
    std::vector<int> outside;  // samples holding a value whose argument lies outside
  };
  const Case cases[] = {
      {128, {}},         {128, {0}},       {128, {15}},      {128, {16}},
      {128, {31}},       {128, {3, 20}},   {128, {32, 127}}, {128, {0, 32, 64, 96}},
      {128, {17, 49, 81, 113}}, {48, {40}}, {48, {5, 47}},   {40, {33}},
  };
  const float outsideValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
  CaseCounts unused;
  int caseIndex = 0;
  for (const Case& c : cases) {
    for (int ring : {0, 1}) {
      for (uint32_t inc : {1000u, 12740060u, 0x7FFFFFFFu}) {
        Oscillator o{};
        o.mode = OscPhaseMod;
        o.ringMod = ring;
        o.increment = inc;
        o.level = 0.875f;
        o.phase = 0x9E3779B9u * uint32_t(caseIndex + 1);
        std::vector<float> input = inputBuffer(c.n, uint32_t(caseIndex) * 131u + inc);
        // Values inside everywhere else, so that only the chosen samples are outside.
        for (float& x : input) {
          if (!std::isfinite(x)) x = 0.25f;
        }
        for (size_t j = 0; j < c.outside.size(); ++j) input[size_t(c.outside[j])] = outsideValues[j % 3];
        std::vector<float> expected = input, got = input;
        const uint32_t endPhase = referenceBlock(o, expected.data(), c.n, unused);
        o.render(got.data(), c.n);
        ASSERT_EQ(o.phase, endPhase) << "case " << caseIndex;
        for (int i = 0; i < c.n + 8; ++i) {
          ASSERT_EQ(sampleBits(got[size_t(i)]), sampleBits(expected[size_t(i)]))
              << "case " << caseIndex << " ring " << ring << " inc " << inc << " sample " << i;
        }
        o.phase = 0x9E3779B9u * uint32_t(caseIndex + 1);
        got = input;
        o.renderNarrow(got.data(), c.n);
        for (int i = 0; i < c.n + 8; ++i) {
          ASSERT_EQ(sampleBits(got[size_t(i)]), sampleBits(expected[size_t(i)]))
              << "narrow, case " << caseIndex << " ring " << ring << " inc " << inc << " sample " << i;
        }
      }
    }
    ++caseIndex;
  }
}

// PhaseMod's arguments r on and beside the bounds where the vector forms fold them (π/2 and 3π/2,
// r itself up to π/2, reflected up to 3π/2, less 2π above) and beside 2π, where they leave
// [0, 2π): with phase 0 and increment 0 the argument is 2π × 2b for the buffer sample b, so runs
// of consecutive floats b around 1/8, 3/8 and 1/2 put r on every float there.
TEST(OscillatorLanes, PhaseModArgumentsAtTheFoldBounds) {
  std::vector<float> input;
  for (float centre : {0.125f, 0.375f, 0.5f}) {
    float b = centre;
    for (int k = 0; k < 24; ++k) b = std::nextafter(b, 0.0f);
    for (int k = 0; k < 48; ++k, b = std::nextafter(b, 1.0f)) input.push_back(b);
  }
  input.resize(128, 0.25f);
  // The run reaches both bounds exactly (r computed as the sample form computes it).
  int onHalf = 0, onThreeHalves = 0;
  for (float b : input) {
    volatile float s = 2.0f * b;
    const float r = twoPi * (s - std::floor(s));
    onHalf += floatBits(r) == floatBits(halfPi);
    onThreeHalves += floatBits(r) == floatBits(threeHalfPi);
  }
  EXPECT_GT(onHalf, 0);
  EXPECT_GT(onThreeHalves, 0);
  CaseCounts unused;
  for (int ring : {0, 1}) {
    for (int n : {128, 120, 64}) {
      Oscillator o{};
      o.mode = OscPhaseMod;
      o.ringMod = ring;
      o.level = 0.875f;
      std::vector<float> expected(input.begin(), input.begin() + n);
      referenceBlock(o, expected.data(), n, unused);
      for (int narrow = 0; narrow < 2; ++narrow) {
        Oscillator r = o;
        std::vector<float> got(input.begin(), input.begin() + n);
        narrow ? r.renderNarrow(got.data(), n) : r.render(got.data(), n);
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(sampleBits(got[size_t(i)]), sampleBits(expected[size_t(i)]))
              << "ring " << ring << " n " << n << " narrow " << narrow << " sample " << i << " b " << input[size_t(i)];
        }
      }
    }
  }
}

// The vector forms of PhaseMod reflect the fastSin argument r in (π/2, 3π/2] in float arithmetic,
// (π as a float - r) + (the rest of π as a float), where the sample form subtracts r from π in
// double precision and rounds: the two agree on every float of that range.
TEST(OscillatorLanes, PhaseModReflectionInFloatsIsTheDoubleOne) {
  const float rest = static_cast<float>(3.14159265358979323846 - static_cast<double>(piFloat));
  long checked = 0;
  for (float r = std::nextafter(halfPi, 8.0f); r <= threeHalfPi; r = std::nextafter(r, 8.0f)) {
    volatile float in = r;  // kept out of compile-time evaluation
    const float wide = static_cast<float>(3.14159265358979323846 - static_cast<double>(in));
    const float narrow = (piFloat - in) + rest;
    if (floatBits(wide) != floatBits(narrow)) FAIL() << "r " << r << ": " << wide << " vs " << narrow;
    ++checked;
  }
  EXPECT_GT(checked, 13000000);
}

// Many blocks in a row, the phase carried from one to the next as in a voice: the edges of a
// block are found from its start phase, so every later edge of the block lands where the phase
// and the increment put it. Increments that divide 2^32 (the carry lands on phase 0 exactly) and
// thresholds at whole multiples of them (the phase lands on the threshold exactly), one increment
// either side of those, increments at the limit where eight and four steps stay below 2^32, and
// block lengths that are not whole groups; increments either side of 2^25, where the edges are
// found up front below and each group is tested from there on.
TEST(OscillatorLanes, ConsecutiveBlocksMatchTheSampleForm) {
  struct Case {
    uint32_t inc, threshold;
  };
  const Case cases[] = {
      {1u << 24, 0x40000000u},       {1u << 24, (1u << 24) * 7u},   {(1u << 24) + 1u, 0x40000000u},
      {(1u << 24) - 1u, 0x40000000u}, {1u << 26, 0x80000000u},      {1u << 20, 0xFFF00000u},
      {1u << 20, 1u << 20},          {1000u, 0x00100000u},          {12740060u, 12740060u * 100u},
      {0x1FFFFFFFu, 0x60000000u},    {0x1FFFFFFFu, 0x1FFFFFFFu},    {0x3FFFFFFFu, 0x7FFFFFFEu},
      {85899345u, 0u},               {85899345u, 0xFFFFFFFFu},      {85899345u, 512u},
      {(1u << 25) - 1u, 0x50000000u}, {1u << 25, 0x50000000u},      {(1u << 25) - 1u, 0u},
  };
  const int lengths[] = {128, 120, 64, 13, 1, 127, 8, 16, 100};
  CaseCounts seen;
  for (int mode : {1, 2}) {
    for (int ring : {0, 1}) {
      for (const Case& c : cases) {
        for (uint32_t start : {0u, c.threshold, c.threshold - c.inc, 0u - c.inc, 0x9E3779B9u}) {
          Oscillator o{};
          o.mode = mode;
          o.ringMod = ring;
          o.increment = c.inc;
          o.colourThreshold = c.threshold;
          o.level = 0.625f;
          o.phase = start;
          Oscillator r = o;
          uint32_t refPhase = start;
          for (int block = 0; block < 90; ++block) {
            const int n = lengths[block % (sizeof lengths / sizeof lengths[0])];
            const std::vector<float> input = inputBuffer(n, uint32_t(block) * 613u + c.inc);
            std::vector<float> expected = input, got = input;
            Oscillator at = o;
            at.phase = refPhase;
            refPhase = referenceBlock(at, expected.data(), n, seen);
            r.render(got.data(), n);
            ASSERT_EQ(r.phase, refPhase) << "mode " << mode << " increment " << c.inc << " block " << block;
            for (size_t i = 0; i < got.size(); ++i) {
              ASSERT_EQ(floatBits(got[i]), floatBits(expected[i]))
                  << "mode " << mode << " ring " << ring << " increment " << c.inc << " threshold " << c.threshold
                  << " start " << start << " block " << block << " n " << n << " sample " << i;
            }
          }
        }
      }
    }
  }
  for (int k : {0, 2, 3, 4, 5, 7}) EXPECT_GT(seen.count[k], 0) << "case " << k;
}

// The eight-lane triangle and pulse keep their block constants from block to block while mode,
// increment, colour threshold and level stay the same: a change of any one of them alone between
// two blocks (small changes that keep the loop, and changes that move to another loop: below 512,
// past 2^32 / 8, a level whose slopes do not scale exactly, the saw's threshold 0, a threshold near
// an end, the other mode with the same inputs) must take effect in the next block.
TEST(OscillatorLanes, TriangleAndPulseFollowEveryChangeBetweenBlocks) {
  struct Step {
    uint32_t inc, threshold;
    float level;
  };
  const Step steps[] = {
      {1u << 24, 0x40000000u, 0.625f},       {(1u << 24) + 1u, 0x40000000u, 0.625f},
      {(1u << 24) + 1u, 0x40000200u, 0.625f}, {(1u << 24) + 1u, 0x40000200u, 0.5f},
      {(1u << 24) + 1u, 0x40000200u, -0.5f}, {(1u << 24) + 1u, 0x40000200u, 1.0e-35f},
      {(1u << 24) + 1u, 0x40000200u, 0.5f},  {(1u << 24) + 1u, 0u, 0.5f},
      {(1u << 24) + 1u, 0xFFFFFE00u, 0.5f},  {(1u << 24) + 1u, (1u << 24) * 3u, 0.5f},
      {300u, (1u << 24) * 3u, 0.5f},         {1u << 24, (1u << 24) * 3u, 0.5f},
      {0x30000000u, (1u << 24) * 3u, 0.5f},  {1u << 24, (1u << 24) * 3u, 0.5f},
      {1u << 24, (1u << 24) * 3u, 0.0f},     {1u << 24, (1u << 24) * 3u, -0.0f},
      {1u << 24, 0x40000000u, 0.625f},
      // The increment alone changing (the plan's parts of colour and level kept): the saw, a level
      // whose slopes do not scale exactly, and carry kinds that change with the increment.
      {1u << 24, 0u, 0.5f},                   {(1u << 23) + 7u, 0u, 0.5f},
      {1u << 21, (1u << 24) * 3u, 1.0e-35f},  {1u << 24, (1u << 24) * 3u, 1.0e-35f},
      {1u << 21, (1u << 24) * 3u, 1.0e-35f},  {1u << 21, (1u << 24) * 3u, 0.5f},
      {1u << 24, (1u << 24) * 3u, 0.5f},      {(1u << 21) + 3u, (1u << 24) * 3u, 0.5f},
      {0x30000000u, (1u << 24) * 3u, 0.5f},   {(1u << 21) + 3u, (1u << 24) * 3u, 0.5f},
  };
  CaseCounts seen;
  for (int ring : {0, 1}) {
    Oscillator o{};
    o.ringMod = ring;
    uint32_t refPhase = 0x9E3779B9u;
    o.phase = refPhase;
    int block = 0;
    // Triangle through the steps (each for two blocks), Pulse through the steps, then each step
    // as Triangle, Pulse and Triangle again.
    const size_t count = sizeof steps / sizeof steps[0];
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t j = 0; j < 3 * count; ++j) {
        if (pass < 2 && j % 3 == 2) continue;
        const Step& s = steps[j / 3];
        o.mode = pass < 2 ? 1 + pass : (j % 3 == 1 ? 2 : 1);
        o.increment = s.inc;
        o.colourThreshold = s.threshold;
        o.level = s.level;
        const std::vector<float> input = inputBuffer(128, uint32_t(block) * 977u + s.inc);
        std::vector<float> expected = input, got = input;
        Oscillator at = o;
        at.phase = refPhase;
        refPhase = referenceBlock(at, expected.data(), 128, seen);
        o.render(got.data(), 128);
        ASSERT_EQ(o.phase, refPhase) << "ring " << ring << " block " << block;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(sampleBits(got[i]), sampleBits(expected[i]))
              << "mode " << o.mode << " ring " << ring << " block " << block << " sample " << i;
        }
        ++block;
      }
    }
  }
}

// The pulse's block constants made again where only the colour threshold or the level changed
// (a modulated pulse width) keep those of the increment: for increments of each loop (below 512,
// the edge forms, the largest of which eight stay below 2^32, past 2^32 / 8), block after block
// with the same increment, thresholds that move the carry groups' kind (the saw's 0, below one
// increment, one increment, eight, near the top, the top) and levels of both signs and zero; each
// block starts 64 increments before the cycle start, so that it holds the carry and the crossings
// of the low thresholds.
TEST(OscillatorLanes, PulseFollowsColourAndLevelAlone) {
  struct Change {
    uint32_t threshold;  // in units of the increment where `scaled`, else as it is
    bool scaled;
    float level;
  };
  const Change changes[] = {
      {0x40000000u, false, 0.625f}, {0x40000200u, false, 0.625f}, {0u, false, 0.625f},
      {1u, false, 0.625f},          {1u, true, 0.625f},           {8u, true, 0.625f},
      {8u, true, -0.25f},           {7u, true, -0.25f},           {0xFFFFFFFFu, false, -0.25f},
      {0xFFFFFE00u, false, 0.0f},   {0x80000000u, false, -0.0f},  {0x80000000u, false, 0.5f},
  };
  CaseCounts seen;
  for (uint32_t inc : {300u, 1u << 24, 0x1FFFFFFFu, 0x30000000u}) {
    for (int ring : {0, 1}) {
      Oscillator o{};
      o.mode = OscPulse;
      o.ringMod = ring;
      o.increment = inc;
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t j = 0; j < sizeof changes / sizeof changes[0]; ++j) {
          const Change& c = changes[j];
          uint32_t refPhase = 0u - 64u * inc + uint32_t(pass);
          o.phase = refPhase;
          o.colourThreshold = c.scaled ? c.threshold * inc : c.threshold;
          o.level = c.level;
          const std::vector<float> input = inputBuffer(128, uint32_t(j) * 31u + inc);
          std::vector<float> expected = input, got = input;
          Oscillator at = o;
          at.phase = refPhase;
          refPhase = referenceBlock(at, expected.data(), 128, seen);
          o.render(got.data(), 128);
          ASSERT_EQ(o.phase, refPhase) << "inc " << inc << " change " << j;
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(sampleBits(got[i]), sampleBits(expected[i]))
                << "inc " << inc << " ring " << ring << " pass " << pass << " change " << j << " sample " << i;
          }
        }
      }
    }
  }
}

// renderFrom and combineNoiseFrom read the buffer's samples from another block and write only the
// buffer: the same samples, phases and states as copying that block into the buffer and rendering
// in place, for every mode (the off modes copy it), both ring settings, the increments of the
// band-limited modes' different loops (below 512, the scaled and unscaled slopes, past 2^32 / 8)
// and every length from 1 to 128 (the eight-lane forms' tails). The input block holds zeros of
// both signs and the special values; the buffer starts out holding other values.
TEST(OscillatorLanes, RenderFromAnotherBlockIsCopyThenRender) {
  struct Case {
    int32_t mode;
    uint32_t inc, threshold;
    float level;
  };
  const Case cases[] = {
      {0, 1u << 24, 0x40000000u, 0.5f},         {1, 1u << 24, 0x40000000u, 0.625f},
      {1, 300u, 0x40000000u, 0.625f},           {1, 1u << 24, 0u, 0.625f},
      {1, 85899345u, 512u, 1.0e-35f},           {1, 0x30000000u, 0x70000000u, 0.625f},
      {1, 12740060u, 12740060u * 3u, -0.75f},   {2, 1u << 24, 0x40000000u, 0.625f},
      {2, 300u, 0x40000000u, 0.625f},           {2, 0x30000000u, 0x70000000u, 0.625f},
      {2, 12740060u, 0u, 0.5f},                 {3, 12740060u, 0u, 0.7f},
      {4, 12740060u, 0x20000000u, 0.7f},        {5, 12740060u, 0u, 0.7f},
      {5, 0x30000000u, 0u, 0.7f},               {6, 12740060u, 0u, 0.7f},
      {7, 12740060u, 0u, 0.7f},
  };
  for (const Case& c : cases) {
    for (int32_t ring : {0, 1}) {
      for (int n = 1; n <= 128; ++n) {
        Oscillator o{};
        o.mode = c.mode;
        o.ringMod = ring;
        o.increment = c.inc;
        o.colourThreshold = c.threshold;
        o.level = c.level;
        o.noiseCutoff = 0.3f;
        o.noiseDamping = 0.6f;
        o.noiseState = 12345u + uint32_t(n);
        o.phase = 0x9E3779B9u * uint32_t(n);
        Oscillator r = o;
        std::vector<float> in = inputBuffer(n, uint32_t(n) * 389u + uint32_t(c.mode));
        if (n % 3 == 0) in.assign(in.size(), n % 2 == 0 ? 0.0f : -0.0f);
        const std::vector<float> noise = inputBuffer(n, uint32_t(n) * 131u + 7u);
        // The buffer past n keeps its own samples.
        std::vector<float> got = inputBuffer(n, uint32_t(n) * 17u + 5u), expected = got;
        std::copy(in.begin(), in.begin() + n, expected.begin());
        if (c.mode == OscNoise && n % 2 == 0) {
          // The engine's noise: samples computed before, combined.
          o.combineNoiseFrom(in.data(), got.data(), noise.data(), n);
          r.combineNoise(expected.data(), noise.data(), n);
        } else {
          o.renderFrom(in.data(), got.data(), n);
          r.render(expected.data(), n);
        }
        ASSERT_EQ(o.phase, r.phase) << "mode " << c.mode << " n " << n;
        ASSERT_EQ(o.noiseState, r.noiseState) << "mode " << c.mode << " n " << n;
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(sampleBits(got[i]), sampleBits(expected[i]))
              << "mode " << c.mode << " ring " << ring << " increment " << c.inc << " n " << n << " sample " << i;
        }
      }
    }
  }
}

// Levels at the ends of the range and past it: zero of either sign (the sign of every zero sample
// depends on it), a subnormal, and a large finite level where the edge forms' products are far
// from 1. (With an infinite or NaN level two NaNs can meet in one operation, and which of them
// comes out is the processor's pick by operand order, not a property of the operations; the
// patch evaluation clamps the level parameter to 0..128, so the engine never has one.)
TEST(OscillatorLanes, ExtremeLevels) {
  CaseCounts seen;
  for (float level : {0.0f, -0.0f, 1.0e-40f, 1.0f, 1.0e30f}) {
    for (int mode : {1, 2, 3, 5}) {
      Oscillator o{};
      o.mode = mode;
      o.ringMod = 0;
      o.increment = 300000000u;
      o.colourThreshold = 0x60000000u;
      o.level = level;
      compareAllLengths(o, startPhases(o.increment, o.colourThreshold), seen);
      if (HasFatalFailure()) return;
    }
  }
}

// combineNoise four samples at a time and the tail: every length, added and ring-multiplied
// (the ring bit is bit 0 of ringMod), with the special values in both operands.
TEST(OscillatorLanes, CombineNoiseMatchesTheSampleForm) {
  for (int32_t ring : {0, 1, 2, 3}) {
    Oscillator o{};
    o.mode = OscNoise;
    o.ringMod = ring;
    for (int n = 1; n <= 128; ++n) {
      const std::vector<float> buffer = inputBuffer(n, uint32_t(n) * 31u + uint32_t(ring));
      const std::vector<float> noise = inputBuffer(n, uint32_t(n) * 131u + 7u);
      std::vector<float> got = buffer;
      o.combineNoise(got.data(), noise.data(), n);
      for (size_t i = 0; i < got.size(); ++i) {
        const float want =
            size_t(n) <= i ? buffer[i] : (ring & 1) ? buffer[i] * noise[i] : buffer[i] + noise[i];
        ASSERT_EQ(sampleBits(got[i]), sampleBits(want)) << "ring " << ring << " n " << n << " sample " << i;
      }
    }
  }
}

// renderNoiseJobs (eight oscillators in the lanes of a vector, two vectors side by side while
// more than eight are left, their samples taken out of the lanes eight at a time and the rest one
// by one) combined by combineNoise against each oscillator's own sample-by-sample render: every
// job count up to 25 (one part-filled vector; two, the second part-filled or full; two and then
// one; two and then two), every length 1..128, the states after the block.
TEST(OscillatorLanes, NoiseJobsMatchTheSampleForm) {
  for (int count = 1; count <= 25; ++count) {
    for (int n = 1; n <= 128; ++n) {
      std::vector<Oscillator> lanes(static_cast<size_t>(count)), alone;
      for (int k = 0; k < count; ++k) {
        Oscillator& o = lanes[size_t(k)];
        o.mode = OscNoise;
        o.ringMod = k % 3 == 0 ? 1 : 0;
        o.noiseState = nextRandom(uint32_t(k * 977 + n));
        o.noiseCutoff = 0.001f + 0.06f * float(k);
        o.noiseDamping = 1.0f - 0.055f * float(k);
        o.level = k == 5 ? -0.0f : 0.1f * float(k % 9);
        o.noiseLow = k == 2 ? 1.0e-40f : 0.01f * float(k);
        o.noiseBand = -0.02f * float(k);
      }
      alone = lanes;
      std::vector<std::vector<float>> noise(static_cast<size_t>(count),
                                            std::vector<float>(static_cast<size_t>(n)));
      std::vector<NoiseJob> jobs;
      for (int k = 0; k < count; ++k) jobs.push_back({&lanes[size_t(k)], noise[size_t(k)].data()});
      renderNoiseJobs(jobs.data(), count, n);
      for (int k = 0; k < count; ++k) {
        const std::vector<float> buffer = inputBuffer(n, uint32_t(k * 131 + n));
        std::vector<float> got = buffer, want = buffer;
        lanes[size_t(k)].combineNoise(got.data(), noise[size_t(k)].data(), n);
        alone[size_t(k)].render(want.data(), n);
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(sampleBits(got[i]), sampleBits(want[i])) << "count " << count << " n " << n << " job " << k
                                                           << " sample " << i;
        }
        ASSERT_EQ(lanes[size_t(k)].noiseState, alone[size_t(k)].noiseState) << count << " " << n << " " << k;
        ASSERT_EQ(sampleBits(lanes[size_t(k)].noiseLow), sampleBits(alone[size_t(k)].noiseLow)) << k;
        ASSERT_EQ(sampleBits(lanes[size_t(k)].noiseBand), sampleBits(alone[size_t(k)].noiseBand)) << k;
      }
    }
  }
}

// A noise job left alone (one job, or the one after two full vectors) takes its generator's states
// eight steps apart and its filter sample by sample, in chunks: lengths on either side of a chunk
// and of a group, up to the longest block, from states that wrap around 2^32 in the first steps,
// against the oscillator's own render, with the states after the block.
TEST(OscillatorLanes, NoiseJobAloneMatchesTheSampleForm) {
  struct Case {
    int count, n;
    uint32_t state;
  };
  const Case cases[] = {
      {1, 7, 0u},           {1, 63, 0xFFFFFFFFu}, {1, 64, 0x80000000u},          {1, 65, 0x12345678u},
      {1, 129, 0xCAFEF00Du}, {17, 200, 1u},       {1, maxBlockLength, 0xFFFFFFF0u}, {17, maxBlockLength, 77u},
  };
  for (const Case& c : cases) {
    std::vector<Oscillator> lanes(static_cast<size_t>(c.count));
    for (int k = 0; k < c.count; ++k) {
      Oscillator& o = lanes[size_t(k)];
      o.mode = OscNoise;
      o.ringMod = k % 2;
      o.noiseState = c.state + uint32_t(k) * 0x9E3779B9u;
      o.noiseCutoff = 0.02f + 0.03f * float(k);
      o.noiseDamping = 0.9f - 0.04f * float(k);
      o.level = 0.75f;
      o.noiseLow = -0.125f;
      o.noiseBand = 0.0625f;
    }
    std::vector<Oscillator> alone = lanes;
    std::vector<std::vector<float>> noise(static_cast<size_t>(c.count), std::vector<float>(size_t(c.n)));
    std::vector<NoiseJob> jobs;
    for (int k = 0; k < c.count; ++k) jobs.push_back({&lanes[size_t(k)], noise[size_t(k)].data()});
    renderNoiseJobs(jobs.data(), c.count, c.n);
    for (int k = 0; k < c.count; ++k) {
      const std::vector<float> buffer = inputBuffer(c.n, uint32_t(k + c.n));
      std::vector<float> got = buffer, want = buffer;
      lanes[size_t(k)].combineNoise(got.data(), noise[size_t(k)].data(), c.n);
      alone[size_t(k)].render(want.data(), c.n);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(sampleBits(got[i]), sampleBits(want[i]))
            << "count " << c.count << " n " << c.n << " job " << k << " sample " << i;
      }
      ASSERT_EQ(lanes[size_t(k)].noiseState, alone[size_t(k)].noiseState) << c.count << " " << c.n << " " << k;
      ASSERT_EQ(sampleBits(lanes[size_t(k)].noiseLow), sampleBits(alone[size_t(k)].noiseLow)) << k;
      ASSERT_EQ(sampleBits(lanes[size_t(k)].noiseBand), sampleBits(alone[size_t(k)].noiseBand)) << k;
    }
  }
}

// The white value at the edges of its range: states whose next step gives the top 23 bits m in a
// table (0, the middle 2^22 where the value is zero, the last, and their neighbours), through a
// filter that passes it unchanged (cutoff 0, damping 1, level 1, filter states 0), so that the first
// sample is m 2^-22 - 1 itself; one job alone, eight in one vector and sixteen in two, against
// that value and against each oscillator's own render.
TEST(OscillatorLanes, NoiseWhiteValuesAtTheEndsOfTheRange) {
  const uint32_t tops[] = {0u, 1u, 2u, (1u << 22) - 1u, 1u << 22, (1u << 22) + 1u, (1u << 23) - 2u, (1u << 23) - 1u};
  constexpr uint32_t multiplier = 0x0BB38435u, addend = 0x3619636Bu;
  // The multiplier's inverse modulo 2^32 (Newton's steps double the bits that are right).
  uint32_t inverse = multiplier;
  for (int i = 0; i < 5; ++i) inverse *= 2u - multiplier * inverse;
  ASSERT_EQ(multiplier * inverse, 1u);
  ASSERT_EQ(nextRandom(0u), addend);
  ASSERT_EQ(nextRandom(1u), multiplier + addend);
  for (const int count : {1, 8, 16}) {
    for (int first = 0; first < 8; first += count < 8 ? 1 : 8) {
      std::vector<Oscillator> lanes(static_cast<size_t>(count));
      for (int k = 0; k < count; ++k) {
        Oscillator& o = lanes[size_t(k)];
        const uint32_t m = tops[(first + k) % 8];
        const uint32_t next = m << 9 | (uint32_t(k) * 37u & 0x1FFu);
        o.mode = OscNoise;
        o.ringMod = 0;
        o.noiseState = (next - addend) * inverse;
        ASSERT_EQ(nextRandom(o.noiseState), next);
        o.noiseCutoff = 0.0f;
        o.noiseDamping = 1.0f;
        o.level = 1.0f;
        o.noiseLow = 0.0f;
        o.noiseBand = 0.0f;
      }
      std::vector<Oscillator> alone = lanes;
      constexpr int n = 9;
      std::vector<std::vector<float>> noise(static_cast<size_t>(count), std::vector<float>(size_t(n)));
      std::vector<NoiseJob> jobs;
      for (int k = 0; k < count; ++k) jobs.push_back({&lanes[size_t(k)], noise[size_t(k)].data()});
      renderNoiseJobs(jobs.data(), count, n);
      for (int k = 0; k < count; ++k) {
        const double m = double(tops[(first + k) % 8]);
        EXPECT_EQ(floatBits(noise[size_t(k)][0]), floatBits(float(m * 0x1p-22 - 1.0))) << count << " job " << k;
        std::vector<float> want(size_t(n), 0.0f);
        alone[size_t(k)].render(want.data(), n);
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(floatBits(noise[size_t(k)][size_t(i)]), floatBits(want[size_t(i)]))
              << count << " job " << k << " sample " << i;
        }
        ASSERT_EQ(lanes[size_t(k)].noiseState, alone[size_t(k)].noiseState);
      }
    }
  }
}

// Renders made while the program's static objects are built, before the oscillator's file has
// chosen its loops for the processor (this file's objects are built first where it is linked
// first; in any order the loops' table must be usable): one block of each mode from zeros, then
// one in place with the ring bit, and a noise block combined into another; checked against the
// same renders made once the program runs.
struct StartUpCase {
  int32_t mode, ring;
  uint32_t phase, increment, colourThreshold;
};
constexpr StartUpCase startUpCases[] = {
    {OscTriangle, 0, 0x10000000u, 0x01234567u, 0x60000000u}, {OscTriangle, 1, 0xF0000000u, 0x00345678u, 0x00100000u},
    {OscPulse, 0, 0x7FFFFF00u, 0x02000000u, 0x40000000u},    {OscSine, 1, 0x00000000u, 0x00800000u, 0u},
    {OscPhaseMod, 0, 0x30000000u, 0x00400000u, 0u},          {OscNoise, 1, 0u, 0u, 0u},
    {OscOff, 0, 0u, 0u, 0u},
};
constexpr int startUpCaseCount = int(sizeof startUpCases / sizeof startUpCases[0]);

Oscillator startUpOscillator(const StartUpCase& c) {
  Oscillator o{};
  o.mode = c.mode;
  o.ringMod = c.ring;
  o.phase = c.phase;
  o.increment = c.increment;
  o.colourThreshold = c.colourThreshold;
  o.level = 0.625f;
  o.noiseState = 0x2468ACE1u;
  o.noiseCutoff = 0.25f;
  o.noiseDamping = 0.5f;
  return o;
}

// The two blocks of each case, then the noise block combined into the last.
struct StartUpBlocks {
  float first[startUpCaseCount][maxBlockLength];
  float second[startUpCaseCount][maxBlockLength];
  float combined[maxBlockLength];
};

void renderStartUpBlocks(StartUpBlocks& b) {
  for (int k = 0; k < startUpCaseCount; ++k) {
    Oscillator o = startUpOscillator(startUpCases[k]);
    o.renderFrom(oscillatorZeros, b.first[k], maxBlockLength);
    o.ringMod ^= 1;
    for (int i = 0; i < maxBlockLength; ++i) b.second[k][i] = b.first[k][i];
    o.renderFrom(b.second[k], b.second[k], maxBlockLength);
  }
  const Oscillator noise = startUpOscillator(startUpCases[0]);
  noise.combineNoiseFrom(b.first[0], b.combined, b.first[startUpCaseCount - 2], maxBlockLength);
}

StartUpBlocks startUpBlocks;
[[maybe_unused]] const bool startUpRendered = [] {
  renderStartUpBlocks(startUpBlocks);
  return true;
}();

TEST(OscillatorLanes, RendersDuringStaticInitialisationMatchLaterOnes) {
  StartUpBlocks* now = new StartUpBlocks;
  renderStartUpBlocks(*now);
  for (int k = 0; k < startUpCaseCount; ++k) {
    for (int i = 0; i < maxBlockLength; ++i) {
      ASSERT_EQ(sampleBits(startUpBlocks.first[k][i]), sampleBits(now->first[k][i])) << "case " << k << " " << i;
      ASSERT_EQ(sampleBits(startUpBlocks.second[k][i]), sampleBits(now->second[k][i])) << "case " << k << " " << i;
    }
  }
  for (int i = 0; i < maxBlockLength; ++i) {
    ASSERT_EQ(sampleBits(startUpBlocks.combined[i]), sampleBits(now->combined[i])) << i;
  }
  // The blocks hold sound (not a table that did nothing): the triangle's first is not all zeros.
  bool any = false;
  for (int i = 0; i < maxBlockLength; ++i) any = any || startUpBlocks.first[0][i] != 0.0f;
  EXPECT_TRUE(any);
  delete now;
}

}  // namespace
}  // namespace kalidor
