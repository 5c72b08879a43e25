// The compressor against a plain per-sample form of it (detector, non-number guard, then each
// side's gain stage sample by sample with the lookahead ring): every output bit and the whole
// unit's state, over lookaheads from none to the longest, blocks that end on and across the ring's
// wrap points, a lookahead shortened below the ring index, mode changes and awkward inputs; then
// several units together against each alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "synth/effects.h"

namespace kalidor {
namespace {

constexpr float peakDecay = 0.9998f;
constexpr float rmsNormal = 0.0110485433f;
constexpr int rmsMask = compressorRmsLength - 1;

float peakFollow(float m, float peak) {
  float decayed = peak * peakDecay;
  return m > decayed ? m : decayed;
}

void detect(Compressor& k, const float* in, float* out, int n) {
  const float scale = k.detectorScale;
  for (int i = 0; i < n; ++i) {
    const float l = in[2 * i], r = in[2 * i + 1];
    switch (k.mode & 3) {
      case 0: {
        k.peakLeft = peakFollow(std::fabs((l + r) * 0.5f), k.peakLeft);
        out[2 * i] = out[2 * i + 1] = k.peakLeft * scale;
        break;
      }
      case 1: {
        const float mid = (l + r) * 0.5f;
        const float s = mid * mid;
        k.rmsSumLeft = k.rmsSumLeft - k.rmsRing[k.rmsIndex] + s;
        k.rmsRing[k.rmsIndex] = s;
        out[2 * i] = out[2 * i + 1] = std::sqrt(k.rmsSumLeft) * rmsNormal * scale;
        k.rmsIndex = (k.rmsIndex + 1) & rmsMask;
        break;
      }
      case 2: {
        k.peakLeft = peakFollow(std::fabs(l), k.peakLeft);
        k.peakRight = peakFollow(std::fabs(r), k.peakRight);
        out[2 * i] = k.peakLeft * scale;
        out[2 * i + 1] = k.peakRight * scale;
        break;
      }
      default: {
        const float sL = l * l, sR = r * r;
        k.rmsSumLeft = k.rmsSumLeft - k.rmsRing[2 * k.rmsIndex] + sL;
        k.rmsSumRight = k.rmsSumRight - k.rmsRing[2 * k.rmsIndex + 1] + sR;
        k.rmsRing[2 * k.rmsIndex] = sL;
        k.rmsRing[2 * k.rmsIndex + 1] = sR;
        out[2 * i] = std::sqrt(k.rmsSumLeft) * rmsNormal * scale;
        out[2 * i + 1] = std::sqrt(k.rmsSumRight) * rmsNormal * scale;
        k.rmsIndex = (k.rmsIndex + 1) & rmsMask;
        break;
      }
    }
  }
}

// One side, sample by sample; returns the ring index reached.
int32_t gainSide(Compressor& k, float* s, const float* level, float* ring, int n, float& gain) {
  int32_t idx = k.lookaheadIndex;
  for (int i = 0; i < n; ++i) {
    const float x = s[2 * i];
    const float e = level[2 * i];
    const float d = ring[2 * idx];
    ring[2 * idx] = x * k.detectorScale;
    if (++idx > k.lookahead) idx = 0;
    const float target = e < 1.0f ? 1.0f : 1.0f / (1.0f + (e - 1.0f) * k.ratio);
    const float coefficient = target < gain ? k.attack : k.release;
    gain = gain + (target - gain) * coefficient;
    s[2 * i] = d * k.outputGain * gain;
  }
  return idx;
}

void referenceProcess(Compressor& k, float* buffer, int n, float* work) {
  if (k.mode & 4) return;
  detect(k, buffer, work, n);
  for (int i = 0; i < 2 * n; ++i) {
    if (std::isnan(work[i])) {
      std::memset(work, 0, sizeof(float) * 2 * static_cast<size_t>(n));
      break;
    }
  }
  gainSide(k, buffer, work, k.lookaheadRing, n, k.gainLeft);
  k.lookaheadIndex = gainSide(k, buffer + 1, work + 1, k.lookaheadRing + 1, n, k.gainRight);
}

// c: mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain.
struct Settings {
  float c[9];
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Signals: a loud and quiet sine pair, a stretch of awkward values, a hard step.
float sample(int kind, int i, int side) {
  const float t = float(i);
  switch (kind) {
    case 0:
      return (i / 300 % 2 ? 0.05f : 0.9f) * std::sin(0.02f * t + float(side));
    case 1: {
      static const float odd[] = {0.0f, -0.0f, 1e-40f, -1e-41f, 0x1p-126f, 3.0f, -7.5f, inf, -inf, 0.5f, nan, 1e30f};
      return i % 97 < 12 && i > 400 ? odd[(i + side) % 12] : 0.3f * std::cos(0.05f * t);
    }
    default:
      return i < 700 ? 0.01f : (side ? -2.0f : 4.0f);
  }
}

// Bit for bit, with every NaN as one value: where two NaNs meet, which one comes out depends on
// the operand order the compiler picks (it differs between optimisation levels), not on the
// operations.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

TEST(EffectsCompressor, BlockFormMatchesThePerSampleForm) {
  struct Case {
    const char* name;
    Settings first;
    Settings later;  // from the fourth block
    int signal;
  } cases[] = {
      {"peak linked, no lookahead", {{1, 0, 1, 0, 40, 100, 20, 60, 64}}, {{1, 0, 1, 0, 40, 100, 20, 60, 64}}, 0},
      {"rms linked, lookahead of one", {{2, 0, 0, 0.03f, 30, 128, 0, 128, 80}}, {{2, 0, 0, 0.03f, 30, 128, 0, 128, 80}}, 0},
      {"peak sides, 88 samples", {{1, 1, 1, 2, 20, 64, 40, 10, 64}}, {{1, 1, 1, 2, 20, 64, 40, 10, 64}}, 2},
      {"rms sides, 127 samples", {{2, 1, 1, 2.88f, 50, 90, 128, 0, 70}}, {{2, 1, 1, 2.88f, 50, 90, 128, 0, 70}}, 0},
      {"longest lookahead", {{1, 1, 1, 128, 10, 110, 10, 40, 64}}, {{1, 1, 1, 255, 10, 110, 10, 40, 64}}, 0},
      {"lookahead shortened below the index", {{1, 0, 1, 10, 30, 100, 20, 60, 64}}, {{1, 0, 1, 0.5f, 30, 100, 20, 60, 64}}, 0},
      {"lookahead lengthened", {{2, 1, 1, 0.5f, 30, 100, 20, 60, 64}}, {{2, 1, 1, 10, 30, 100, 20, 60, 64}}, 2},
      {"mode change", {{1, 0, 1, 3, 30, 100, 20, 60, 64}}, {{2, 1, 0, 3, 60, 20, 20, 60, 64}}, 0},
      {"to bypass", {{1, 1, 1, 1, 30, 100, 20, 60, 64}}, {{0, 1, 1, 1, 30, 100, 20, 60, 64}}, 0},
      {"ratio 0, awkward values", {{1, 1, 1, 1, 0, 0, 30, 30, 64}}, {{1, 1, 1, 1, 0, 0, 30, 30, 64}}, 1},
      {"rms with awkward values", {{2, 0, 1, 0.7f, 0, 128, 64, 64, 100}}, {{2, 1, 1, 0.7f, 0, 128, 64, 64, 100}}, 1},
  };
  // Blocks that end before, on and after the wrap points of the short rings.
  const int blocks[] = {1, 3, 127, 128, 280, 5, 64, 88, 89, 90, 128, 280, 280, 7, 128, 128, 200, 280, 2, 128};
  for (const Case& c : cases) {
    auto fast = std::make_unique<Compressor>();
    auto plain = std::make_unique<Compressor>();
    fast->init();
    plain->init();
    int frames = 0;
    for (int b = 0; b < int(std::size(blocks)); ++b) {
      const Settings& s = b < 3 ? c.first : c.later;
      fast->set(s.c);
      plain->set(s.c);
      const int n = blocks[b];
      std::vector<float> x(2 * n);
      for (int i = 0; i < n; ++i) {
        x[2 * i] = sample(c.signal, frames + i, 0);
        x[2 * i + 1] = sample(c.signal, frames + i, 1);
      }
      auto y = x;
      std::vector<float> workFast(2 * n), workPlain(2 * n);
      fast->process(x.data(), n, workFast.data());
      referenceProcess(*plain, y.data(), n, workPlain.data());
      ASSERT_TRUE(sameBits(x, y)) << c.name << ", block " << b;
      ASSERT_TRUE(sameBits(workFast, workPlain)) << c.name << ", block " << b;
      ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Compressor)), 0) << c.name << ", block " << b;
      frames += n;
    }
  }
}

// Longer than a block: the gain stage runs in parts of maxBlockLength frames.
TEST(EffectsCompressor, CallsLongerThanABlock) {
  const float c[9] = {2, 1, 1, 5, 30, 100, 20, 60, 64};
  auto fast = std::make_unique<Compressor>();
  auto plain = std::make_unique<Compressor>();
  fast->init();
  plain->init();
  fast->set(c);
  plain->set(c);
  const int n = 3 * maxBlockLength + 17;
  std::vector<float> x(2 * n);
  for (int i = 0; i < 2 * n; ++i) x[i] = sample(0, i / 2, i % 2);
  auto y = x;
  std::vector<float> workFast(2 * n), workPlain(2 * n);
  fast->process(x.data(), n, workFast.data());
  referenceProcess(*plain, y.data(), n, workPlain.data());
  EXPECT_TRUE(sameBits(x, y));
  EXPECT_TRUE(sameBits(workFast, workPlain));
  EXPECT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Compressor)), 0);
}

// A linked detector with gains of different bits (not reached through set, which resets both to
// the same value): the two sides keep their own gains.
TEST(EffectsCompressor, LinkedDetectorWithDifferentGains) {
  for (float mode : {1.0f, 2.0f}) {
    const float c[9] = {mode, 0, 1, 1, 30, 100, 20, 60, 64};
    auto fast = std::make_unique<Compressor>();
    auto plain = std::make_unique<Compressor>();
    fast->init();
    plain->init();
    fast->set(c);
    plain->set(c);
    fast->gainLeft = plain->gainLeft = 0.25f;
    fast->gainRight = plain->gainRight = 0.75f;
    for (int b = 0; b < 3; ++b) {
      // The gains still differ when each block begins (they draw together over some hundred frames).
      ASSERT_NE(fast->gainLeft, fast->gainRight) << mode << ", block " << b;
      const int n = 20;
      std::vector<float> x(2 * n);
      for (int i = 0; i < 2 * n; ++i) x[i] = sample(0, b * n + i / 2, i % 2);
      auto y = x;
      std::vector<float> workFast(2 * n), workPlain(2 * n);
      fast->process(x.data(), n, workFast.data());
      referenceProcess(*plain, y.data(), n, workPlain.data());
      ASSERT_TRUE(sameBits(x, y)) << mode << ", block " << b;
      ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Compressor)), 0) << mode << ", block " << b;
    }
  }
}

// Gains that settle at the fixed point of the step with target 1 while the levels stay below 1:
// such blocks take the detector first and the gains afterwards. Against the per-sample form, alone
// and paired with a unit that is not settled: quiet stretches, one side crossing the threshold in
// the middle of a block, a non-number in a quiet block, odd block lengths.
TEST(EffectsCompressor, SettledGainsMatchThePerSampleForm) {
  auto signal = [](int i, int side) {
    const float t = float(i);
    float v = (i < 600 ? 0.9f : 0.002f) * std::sin(0.03f * t + float(side));
    if (side == 1 && i >= 7040 && i < 7100) v = 3.0f;  // the right side only, inside a block
    if (side == 0 && i == 9050) v = nan;
    return v;
  };
  const int blocks[] = {128, 127, 5, 1, 128, 64};
  for (int detector = 0; detector < 4; ++detector) {
    // Thresholds that the loud start and the burst cross (the RMS detectors' levels are lower).
    const float threshold = detector & 1 ? 50.0f : 85.0f;
    const float c[9] = {float(1 + (detector & 1)), float(detector >> 1), 1, 2, threshold, 100, 20, 20, 64};
    const float other[9] = {1, 1, 1, 0.5f, 10, 110, 10, 40, 64};  // peak sides, loud for it
    auto fast = std::make_unique<Compressor>(), plain = std::make_unique<Compressor>();
    auto paired = std::make_unique<Compressor>(), partner = std::make_unique<Compressor>();
    auto partnerAlone = std::make_unique<Compressor>();
    for (Compressor* k : {fast.get(), plain.get(), paired.get(), partner.get(), partnerAlone.get()}) k->init();
    fast->set(c);
    plain->set(c);
    paired->set(c);
    partner->set(other);
    partnerAlone->set(other);
    int settled = 0, crossed = 0;
    int frames = 0;
    for (int b = 0; frames < 11000; ++b) {
      const int n = blocks[b % std::size(blocks)];
      // Premise: the gains reach the fixed point in the quiet stretch.
      const float g = fast->gainLeft;
      const float step = g + (1.0f - g) * fast->release;
      const bool atFixedPoint = g <= 1.0f && std::memcmp(&step, &g, sizeof g) == 0;
      settled += atFixedPoint;
      std::vector<float> x(2 * n), p(2 * n);
      for (int i = 0; i < n; ++i) {
        x[2 * i] = signal(frames + i, 0);
        x[2 * i + 1] = signal(frames + i, 1);
        p[2 * i] = sample(0, frames + i, 0);
        p[2 * i + 1] = sample(0, frames + i, 1);
      }
      auto y = x, z = x, q = p;
      std::vector<float> work(2 * n), workPlain(2 * n);
      fast->process(x.data(), n, work.data());
      referenceProcess(*plain, y.data(), n, workPlain.data());
      ASSERT_TRUE(sameBits(x, y)) << detector << ", block " << b;
      ASSERT_TRUE(sameBits(work, workPlain)) << detector << ", block " << b;
      ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Compressor)), 0) << detector << ", block " << b;
      crossed += atFixedPoint && fast->gainLeft != g;
      Compressor* units[2] = {partner.get(), paired.get()};
      float* buffers[2] = {p.data(), z.data()};
      compressorsTogether(units, buffers, 2, n, work.data());
      partnerAlone->process(q.data(), n, workPlain.data());
      ASSERT_TRUE(sameBits(z, y)) << detector << ", block " << b;
      ASSERT_TRUE(sameBits(p, q)) << detector << ", block " << b;
      ASSERT_EQ(std::memcmp(paired.get(), plain.get(), sizeof(Compressor)), 0) << detector << ", block " << b;
      ASSERT_EQ(std::memcmp(partner.get(), partnerAlone.get(), sizeof(Compressor)), 0) << detector << ", block " << b;
      frames += n;
    }
    EXPECT_GT(settled, 20) << detector;
    EXPECT_GT(crossed, 0) << detector;
  }
}

// Per-side detectors with one gain at a fixed point and the other not, and with both at different
// fixed points (1 and the float below 1, which the step with this release gives back), levels
// below 1: alone and together with another unit, against the per-sample form.
TEST(EffectsCompressor, SideGainsSettledApart) {
  const float below1 = 0.99999988f;
  const float gains[][2] = {{1.0f, 0.5f}, {0.5f, 1.0f}, {1.0f, below1}, {below1, 1.0f}};
  for (float mode : {1.0f, 2.0f}) {
    for (const auto& g : gains) {
      const float c[9] = {mode, 1, 1, 2, 100, 100, 20, 20, 64};
      auto fast = std::make_unique<Compressor>(), plain = std::make_unique<Compressor>();
      auto paired = std::make_unique<Compressor>(), partner = std::make_unique<Compressor>();
      for (Compressor* k : {fast.get(), plain.get(), paired.get(), partner.get()}) {
        k->init();
        k->set(c);
        k->gainLeft = g[0];
        k->gainRight = g[1];
      }
      for (int b = 0; b < 8; ++b) {  // past the ring's wrap, odd stretches with samples in the ring
        const int n = 37;
        std::vector<float> x(2 * n);
        for (int i = 0; i < 2 * n; ++i) x[i] = 0.01f * std::sin(0.05f * float(b * n + i / 2) + float(i % 2));
        auto y = x, z = x, p = x;
        std::vector<float> work(2 * n), workPlain(2 * n);
        fast->process(x.data(), n, work.data());
        referenceProcess(*plain, y.data(), n, workPlain.data());
        Compressor* units[2] = {paired.get(), partner.get()};
        float* buffers[2] = {z.data(), p.data()};
        compressorsTogether(units, buffers, 2, n, work.data());
        ASSERT_TRUE(sameBits(x, y)) << mode << " " << g[0] << " " << g[1] << ", block " << b;
        ASSERT_TRUE(sameBits(z, y)) << mode << " " << g[0] << " " << g[1] << ", block " << b;
        ASSERT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(Compressor)), 0) << mode << ", block " << b;
        ASSERT_EQ(std::memcmp(paired.get(), plain.get(), sizeof(Compressor)), 0) << mode << ", block " << b;
      }
    }
  }
}

// Settled gains (the detector in passes) with the RMS ring wrapping inside a block: alone and in
// pairs whose two rings wrap at different frames, against the per-sample form.
TEST(EffectsCompressor, RmsRingWrapsInsideSettledBlocks) {
  struct Case {
    float stereo;
    int32_t startA, startB;  // ring indices of the unit and of its partner
    std::vector<int> blocks;
  } cases[] = {
      {0, 8100, 8150, {50, 127, 3, 280}},
      {1, 8100, 8150, {50, 127, 3, 280}},
      {0, 8191, 8190, {1, 2, 128}},
      {1, 8191, 8000, {1, 280, 7}},
      {1, 8000, 8191, {280, 280}},
  };
  for (const Case& c : cases) {
    const float settings[9] = {2, c.stereo, 1, 1, 100, 100, 20, 20, 64};
    std::unique_ptr<Compressor> alone = std::make_unique<Compressor>(), plain = std::make_unique<Compressor>(),
                                paired = std::make_unique<Compressor>(), partner = std::make_unique<Compressor>(),
                                partnerPlain = std::make_unique<Compressor>();
    for (Compressor* k : {alone.get(), plain.get(), paired.get(), partner.get(), partnerPlain.get()}) {
      k->init();
      k->set(settings);
      k->gainLeft = k->gainRight = 1.0f;
      k->rmsIndex = k == partner.get() || k == partnerPlain.get() ? c.startB : c.startA;
    }
    int frames = 0;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const int n = c.blocks[b];
      std::vector<float> x(2 * n), p(2 * n);
      for (int i = 0; i < 2 * n; ++i) {
        x[i] = 0.01f * std::sin(0.05f * float(frames + i / 2) + float(i % 2));
        p[i] = 0.02f * std::cos(0.03f * float(frames + i / 2) + float(i % 2));
      }
      auto y = x, z = x, q = p;
      std::vector<float> work(2 * n), workPlain(2 * n);
      alone->process(x.data(), n, work.data());
      referenceProcess(*plain, y.data(), n, workPlain.data());
      Compressor* units[2] = {paired.get(), partner.get()};
      float* buffers[2] = {z.data(), p.data()};
      compressorsTogether(units, buffers, 2, n, work.data());
      referenceProcess(*partnerPlain, q.data(), n, workPlain.data());
      SCOPED_TRACE(testing::Message() << "stereo " << c.stereo << ", from " << c.startA << ", block " << b);
      ASSERT_EQ(alone->gainLeft, 1.0f);  // premise: the gains stayed settled
      ASSERT_TRUE(sameBits(x, y));
      ASSERT_TRUE(sameBits(z, y));
      ASSERT_TRUE(sameBits(p, q));
      ASSERT_EQ(std::memcmp(alone.get(), plain.get(), sizeof(Compressor)), 0);
      ASSERT_EQ(std::memcmp(paired.get(), plain.get(), sizeof(Compressor)), 0);
      ASSERT_EQ(std::memcmp(partner.get(), partnerPlain.get(), sizeof(Compressor)), 0);
      frames += n;
    }
  }
}

// The forms without AVX2 against the ones the processor takes (process, compressorsTogether):
// every output bit, the levels and the whole state, alone and in pairs, with the gains settled
// (the same or apart per side) or moving, lookaheads from none (stretches of one frame between the
// ring's wrap points) to long ones, signals rising slowly past the threshold (levels just above 1
// in a block whose gains were settled), and blocks of odd and even lengths.
TEST(EffectsCompressor, NarrowFormsMatchTheWideOnes) {
  const float below1 = 0.99999988f;
  struct Case {
    const char* name;
    Settings s;
    float gainLeft, gainRight;
    float level;  // of the signal: quiet ones keep settled gains where they are
    bool rising = false;  // from 0 to level over the blocks
  } cases[] = {
      {"peak linked settled, no lookahead", {{1, 0, 1, 0, 100, 100, 20, 20, 64}}, 1.0f, 1.0f, 0.01f},
      {"rms linked settled, ring of two", {{2, 0, 0, 0.03f, 100, 100, 20, 20, 80}}, 1.0f, 1.0f, 0.01f},
      {"peak sides apart, 88 samples", {{1, 1, 1, 2, 100, 100, 20, 20, 64}}, 1.0f, below1, 0.01f},
      {"rms sides apart, 127 samples", {{2, 1, 1, 2.88f, 100, 100, 20, 20, 70}}, below1, 1.0f, 0.01f},
      {"peak sides moving", {{1, 1, 1, 1, 20, 64, 40, 10, 64}}, 0.5f, 1.0f, 0.9f},
      {"rms linked, long lookahead, loud", {{2, 0, 1, 100, 10, 110, 10, 40, 64}}, 1.0f, 1.0f, 0.9f},
      {"peak linked rising", {{1, 0, 1, 1, 20, 100, 20, 20, 64}}, 1.0f, 1.0f, 0.2f, true},
      {"rms linked rising", {{2, 0, 1, 1, 20, 100, 20, 20, 64}}, 1.0f, 1.0f, 0.4f, true},
  };
  const int blocks[] = {1, 3, 127, 128, 280, 89, 7, 128, 2 * maxBlockLength + 5, 64};
  const int total = 1392;  // the blocks' frames
  for (const Case& c : cases) {
    std::unique_ptr<Compressor> units[6];  // wide, narrow; two pairs (wide, narrow)
    for (auto& k : units) {
      k = std::make_unique<Compressor>();
      k->init();
      k->set(c.s.c);
      k->gainLeft = c.gainLeft;
      k->gainRight = c.gainRight;
    }
    int frames = 0;
    for (int b = 0; b < int(std::size(blocks)); ++b) {
      const int n = blocks[b];
      std::vector<float> x(2 * n);
      for (int i = 0; i < n; ++i)
        for (int side = 0; side < 2; ++side) {
          const float level = c.rising ? c.level * float(frames + i) / float(total) : c.level;
          x[2 * i + side] = level * std::sin(0.02f * float(frames + i) + float(side));
        }
      std::vector<float> signals[6];
      for (auto& v : signals) v = x;
      std::vector<float> work(2 * n), workNarrow(2 * n), pairWork(2 * n);
      units[0]->process(signals[0].data(), n, work.data());
      units[1]->processNarrow(signals[1].data(), n, workNarrow.data());
      Compressor* wide[2] = {units[2].get(), units[3].get()};
      Compressor* narrow[2] = {units[4].get(), units[5].get()};
      float* wideBuffers[2] = {signals[2].data(), signals[3].data()};
      float* narrowBuffers[2] = {signals[4].data(), signals[5].data()};
      compressorsTogether(wide, wideBuffers, 2, n, pairWork.data());
      compressorsTogetherNarrow(narrow, narrowBuffers, 2, n, pairWork.data());
      SCOPED_TRACE(testing::Message() << c.name << ", block " << b);
      ASSERT_TRUE(sameBits(signals[0], signals[1]));
      ASSERT_TRUE(sameBits(work, workNarrow));
      for (int k = 2; k < 6; ++k) ASSERT_TRUE(sameBits(signals[k], signals[0])) << "pair unit " << k;
      for (int k = 1; k < 6; ++k) ASSERT_EQ(std::memcmp(units[k].get(), units[0].get(), sizeof(Compressor)), 0) << k;
      frames += n;
    }
  }
}

// Several units together (two at a time in one loop) against each unit's process: every output
// bit and every unit's whole state, with the four detectors paired every way, bypassed units
// between them (the pairs then form across them), an odd unit left over, non-numbers in one unit
// of a pair, lookaheads whose rings wrap inside the blocks, short blocks and a call longer than a
// block.
TEST(EffectsCompressor, UnitsTogetherMatchEachUnitAlone) {
  const Settings settings[] = {
      {{1, 0, 1, 0, 40, 100, 20, 60, 64}},    // peak linked
      {{2, 0, 0, 0.03f, 30, 128, 0, 128, 80}},  // rms linked, lookahead of one
      {{1, 1, 1, 2, 20, 64, 40, 10, 64}},     // peak sides, 88 samples
      {{0, 1, 1, 1, 30, 100, 20, 60, 64}},    // bypass
      {{2, 1, 1, 2.88f, 50, 90, 128, 0, 70}},   // rms sides, 127 samples
      {{1, 0, 1, 1, 0, 0, 30, 30, 64}},       // peak linked, ratio 0, 44 samples
      {{2, 1, 1, 0.7f, 0, 128, 64, 64, 100}},  // rms sides, 31 samples
  };
  const int unitCount = int(std::size(settings));
  // Unit k plays signal kinds[k] (kind 1 has infinities and NaNs).
  const int kinds[] = {0, 2, 1, 0, 0, 1, 2};
  // Each round lists the units in the call and the settings each takes (the detectors paired
  // every way over the rounds).
  struct Round {
    int units[7];
    int count;
  } rounds[] = {
      {{0, 1, 2, 3, 4, 5, 6}, 7}, {{6, 5, 4, 3, 2, 1, 0}, 7}, {{2, 0, 4, 1}, 4}, {{3, 5}, 2},
      {{1, 4, 0, 6, 2}, 5},       {{4, 2, 6, 0, 1, 5}, 6},    {{5}, 1},
  };
  std::unique_ptr<Compressor> together[7], alone[7];
  for (int k = 0; k < unitCount; ++k) {
    together[k] = std::make_unique<Compressor>();
    alone[k] = std::make_unique<Compressor>();
    together[k]->init();
    alone[k]->init();
  }
  const int blocks[] = {128, 1, 3, 127, 88, 89, 64, 3 * maxBlockLength + 17, 128, 5, 280};
  int frames = 0;
  for (int b = 0; b < int(std::size(blocks)); ++b) {
    const int n = blocks[b];
    const Round& round = rounds[b % std::size(rounds)];
    std::vector<std::vector<float>> x(unitCount), y(unitCount);
    Compressor* units[7];
    float* buffers[7];
    std::vector<float> work(2 * n), workAlone(2 * n);
    for (int j = 0; j < round.count; ++j) {
      const int k = round.units[j];
      // The settings rotate between the units from block to block (changes of mode included).
      const Settings& s = settings[(k + b / 3) % unitCount];
      together[k]->set(s.c);
      alone[k]->set(s.c);
      x[k].resize(2 * n);
      for (int i = 0; i < n; ++i) {
        x[k][2 * i] = sample(kinds[k], frames + i, 0);
        x[k][2 * i + 1] = sample(kinds[k], frames + i, 1);
      }
      y[k] = x[k];
      units[j] = together[k].get();
      buffers[j] = x[k].data();
    }
    compressorsTogether(units, buffers, round.count, n, work.data());
    for (int j = 0; j < round.count; ++j) {
      const int k = round.units[j];
      alone[k]->process(y[k].data(), n, workAlone.data());
      ASSERT_TRUE(sameBits(x[k], y[k])) << "block " << b << ", unit " << k;
      ASSERT_EQ(std::memcmp(together[k].get(), alone[k].get(), sizeof(Compressor)), 0) << "block " << b << ", unit " << k;
    }
    frames += n;
  }
}

}  // namespace
}  // namespace kalidor
