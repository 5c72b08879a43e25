// renderChannels (the chains of several channels together, the bass boosts in vector lanes)
// against Channel::render one channel after the other: the same buses, buffers and states, bit
// for bit, for random channel settings, channel counts and block lengths; and bassBoostLanes
// against BassBoost::process on samples that are not plain numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "synth/channel.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

struct ChannelSet {
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::vector<float>> lines;  // two per channel
  explicit ChannelSet(int count) : lines(2 * count, std::vector<float>(channelDelayLength)) {
    for (int k = 0; k < count; ++k) {
      channels.push_back(std::make_unique<Channel>());
      std::memset(static_cast<void*>(channels[k].get()), 0, sizeof(Channel));
      channels[k]->modDelay.attach(lines[2 * k].data(), lines[2 * k + 1].data(), channelDelayLength - 1);
      channels[k]->init();
    }
  }
  // A copy of other's channels and lines, the copies' delay units on the copied lines.
  void copyFrom(const ChannelSet& other) {
    lines = other.lines;
    for (size_t k = 0; k < channels.size(); ++k) {
      std::memcpy(static_cast<void*>(channels[k].get()), other.channels[k].get(), sizeof(Channel));
      channels[k]->modDelay.attach(lines[2 * k].data(), lines[2 * k + 1].data(), channelDelayLength - 1);
    }
  }
};

bool sameBits(const float* a, const float* b, size_t count) { return std::memcmp(a, b, count * sizeof(float)) == 0; }

using test::sameOrBothNaN;

// Random channel parameters over every branch of the chain: both effect orders (and the value 2),
// the compressor's four detectors and bypass, lookahead 0 and longer, bass boost off and on,
// distortion types 0..11 (10 and 11 pass the signal), the delay off, fixed or modulated, the
// sends 0 or not.
std::vector<float> randomParams(std::mt19937& rng) {
  auto any = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto pick = [&](int lo, int hi) { return static_cast<float>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  auto maybeZero = [&](float v) { return std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 0.0f : v; };
  std::vector<float> p(channelParamCount);
  p[0] = pick(1, 127);
  p[1] = maybeZero(pick(1, 127));
  p[2] = maybeZero(pick(1, 127));
  p[3] = pick(0, 2);
  p[4] = maybeZero(pick(1, 127));
  p[5] = pick(0, 11);
  for (int j = 6; j <= 8; ++j) p[j] = any(0, 127);
  p[9] = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 64.0f : pick(0, 127);
  p[10] = any(20, 108);
  p[11] = any(1, 127);
  p[12] = any(1, 127);
  p[13] = any(0, 127);
  p[14] = maybeZero(any(1, 127));
  p[15] = any(0, 127);
  p[16] = pick(0, 6);
  p[17] = pick(0, 1);
  p[18] = pick(0, 1);
  p[19] = maybeZero(any(0, 127));
  for (int j = 20; j <= 24; ++j) p[j] = any(0, 127);
  return p;
}

void fillBlock(std::mt19937& rng, float* s, int n, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  for (int i = 0; i < 2 * n; ++i) s[i] = d(rng);
}

TEST(ChannelLanes, RenderChannelsMatchesRenderChannelByChannel) {
  std::mt19937 rng(2024);
  // Among them lengths around the 24-frame groups of the AVX2 bus additions.
  const int lengths[] = {1, 2, 3, 5, 23, 24, 25, 48, 49, 64, 127, 128, 200, maxBlockLength};
  constexpr int lengthCount = static_cast<int>(sizeof lengths / sizeof lengths[0]);
  for (int trial = 0; trial < 60; ++trial) {
    const int count = 1 + trial % 16;
    ChannelSet lanes(count), reference(count);
    SynthRates rates;
    for (int k = 0; k < count; ++k) {
      const auto p = randomParams(rng);
      lanes.channels[k]->setParams(p.data(), rates);
    }
    reference.copyFrom(lanes);
    std::vector<float> buffers(static_cast<size_t>(count) * 2 * maxBlockLength);
    std::vector<float> refBuffers(buffers.size());
    std::vector<float> master(2 * maxBlockLength), reverb(maxBlockLength), delay(maxBlockLength);
    std::vector<float> refMaster(master.size()), refReverb(reverb.size()), refDelay(delay.size());
    std::vector<float> scratch(2 * maxBlockLength), refScratch(2 * maxBlockLength);
    for (int block = 0; block < 6; ++block) {
      const int n = lengths[std::uniform_int_distribution<int>(0, lengthCount - 1)(rng)];
      fillBlock(rng, buffers.data(), count * maxBlockLength, block % 3 == 0 ? 4.0f : 0.3f);
      refBuffers = buffers;
      fillBlock(rng, master.data(), maxBlockLength, 0.1f);
      fillBlock(rng, reverb.data(), maxBlockLength / 2, 0.1f);
      fillBlock(rng, delay.data(), maxBlockLength / 2, 0.1f);
      refMaster = master;
      refReverb = reverb;
      refDelay = delay;
      std::vector<Channel*> chains;
      std::vector<float*> chainBuffers;
      for (int k = 0; k < count; ++k) {
        chains.push_back(lanes.channels[k].get());
        chainBuffers.push_back(buffers.data() + static_cast<size_t>(k) * 2 * maxBlockLength);
      }
      renderChannels(chains.data(), chainBuffers.data(), count, master.data(), reverb.data(), delay.data(),
                     scratch.data(), n);
      for (int k = 0; k < count; ++k)
        reference.channels[k]->render(refBuffers.data() + static_cast<size_t>(k) * 2 * maxBlockLength,
                                      refMaster.data(), refReverb.data(), refDelay.data(), refScratch.data(), n);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " block " << block << " n " << n);
      ASSERT_TRUE(sameBits(buffers.data(), refBuffers.data(), buffers.size()));
      ASSERT_TRUE(sameBits(master.data(), refMaster.data(), master.size()));
      ASSERT_TRUE(sameBits(reverb.data(), refReverb.data(), reverb.size()));
      ASSERT_TRUE(sameBits(delay.data(), refDelay.data(), delay.size()));
      for (int k = 0; k < count; ++k) {
        const BassBoost& a = lanes.channels[k]->bassBoost;
        const BassBoost& b = reference.channels[k]->bassBoost;
        ASSERT_EQ(std::memcmp(&a.x1L, &b.x1L, 8 * sizeof(float)), 0) << "channel " << k;
        ASSERT_EQ(std::memcmp(&lanes.channels[k]->compressor.gainLeft, &reference.channels[k]->compressor.gainLeft,
                              2 * sizeof(float)),
                  0)
            << "channel " << k;
      }
      for (size_t j = 0; j < lanes.lines.size(); ++j)
        ASSERT_TRUE(sameBits(lanes.lines[j].data(), reference.lines[j].data(), channelDelayLength));
    }
  }
}

// Sums whose rounding tells the order: channels 0 and 2 add values that cancel, channel 1 a small
// one, which is lost when added to the first large value and kept if the large ones cancel first.
TEST(ChannelLanes, BusAdditionsKeepTheChannelOrder) {
  const int count = 3;
  ChannelSet lanes(count), reference(count);
  SynthRates rates;
  const float volumes[count] = {127, 1, 127};
  for (int k = 0; k < count; ++k) {
    std::vector<float> p(channelParamCount, 0.0f);
    p[0] = volumes[k];
    p[1] = 127;
    p[2] = 127;
    p[6] = 32;
    p[9] = 64;
    p[10] = 64;
    p[15] = 64;
    p[16] = 5;  // compressor bypassed
    p[24] = 64;
    lanes.channels[k]->setParams(p.data(), rates);
  }
  reference.copyFrom(lanes);
  const int n = 4;
  const float values[count] = {1.0e8f, 3.0f, -1.0e8f};
  std::vector<float> buffers(count * 2 * n);
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < 2 * n; ++i) buffers[k * 2 * n + i] = values[k];
  std::vector<float> refBuffers = buffers;
  std::vector<float> master(2 * n), reverb(n), delay(n), scratch(2 * maxBlockLength);
  std::vector<float> refMaster(2 * n), refReverb(n), refDelay(n);
  std::vector<Channel*> chains;
  std::vector<float*> chainBuffers;
  for (int k = 0; k < count; ++k) {
    chains.push_back(lanes.channels[k].get());
    chainBuffers.push_back(buffers.data() + k * 2 * n);
  }
  renderChannels(chains.data(), chainBuffers.data(), count, master.data(), reverb.data(), delay.data(),
                 scratch.data(), n);
  for (int k = 0; k < count; ++k)
    reference.channels[k]->render(refBuffers.data() + k * 2 * n, refMaster.data(), refReverb.data(),
                                  refDelay.data(), scratch.data(), n);
  // In channel order (or its reverse) the small value is lost; 0 and 2 first would keep it.
  EXPECT_EQ(master[0], 0.0f);
  EXPECT_EQ(reverb[0], 0.0f);
  EXPECT_TRUE(sameBits(master.data(), refMaster.data(), master.size()));
  EXPECT_TRUE(sameBits(reverb.data(), refReverb.data(), reverb.size()));
  EXPECT_TRUE(sameBits(delay.data(), refDelay.data(), delay.size()));
}

// The bus additions of one channel against their frame formulas, for lengths that end in each
// part of the loop (eight frames, four frames, single frames): sends += (left + right) × gain,
// master += side × volume.
TEST(ChannelLanes, BusAdditionsFollowTheFrameFormulas) {
  std::mt19937 rng(77);
  for (int n : {1, 3, 4, 7, 8, 12, 13, 15, 16, 127, 128}) {
    ChannelSet set(1);
    Channel& channel = *set.channels[0];
    std::vector<float> p(channelParamCount, 0.0f);
    p[0] = 100;
    p[1] = 90;
    p[2] = n % 2 == 0 ? 0 : 70;  // the delay send off in even lengths
    p[6] = 32;
    p[9] = 64;  // no delay
    p[10] = 64;
    p[15] = 64;
    p[16] = 5;
    p[24] = 64;
    channel.setParams(p.data(), SynthRates{});
    std::vector<float> s(2 * n), master(2 * n), reverb(n), delay(n);
    fillBlock(rng, s.data(), n, 0.5f);
    fillBlock(rng, master.data(), n, 0.1f);
    fillBlock(rng, reverb.data(), n / 2, 0.1f);  // fills twice the count given
    fillBlock(rng, delay.data(), n / 2, 0.1f);
    if (n % 2 != 0) reverb[n - 1] = delay[n - 1] = 0.05f;
    std::vector<float> wantMaster = master, wantReverb = reverb, wantDelay = delay;
    for (int i = 0; i < n; ++i) {
      wantReverb[i] += (s[2 * i] + s[2 * i + 1]) * channel.reverbSendGain;
      if (channel.delaySendGain != 0.0f) wantDelay[i] += (s[2 * i] + s[2 * i + 1]) * channel.delaySendGain;
      wantMaster[2 * i] += s[2 * i] * channel.volumeGain;
      wantMaster[2 * i + 1] += s[2 * i + 1] * channel.volumeGain;
    }
    const std::vector<float> before = s;
    channel.renderEffectsAndMix(s.data(), master.data(), reverb.data(), delay.data(), n);
    SCOPED_TRACE(testing::Message() << n << " frames");
    EXPECT_TRUE(sameBits(s.data(), before.data(), s.size()));
    EXPECT_TRUE(sameBits(master.data(), wantMaster.data(), master.size()));
    EXPECT_TRUE(sameBits(reverb.data(), wantReverb.data(), reverb.size()));
    EXPECT_TRUE(sameBits(delay.data(), wantDelay.data(), delay.size()));
  }
}

// bassBoostLanes (and its 128-bit form) with units off among those on (left untouched), odd counts (a spare lane),
// more than eight units (two groups) and runs longer than a block, on samples with NaNs,
// infinities, subnormals and the largest floats.
TEST(ChannelLanes, BassBoostLanesMatchesProcessOnEdgeSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float edges[] = {0.0f, -0.0f, nan, inf, -inf, tiny, -tiny, 1.0e-39f, std::numeric_limits<float>::max(),
                         -std::numeric_limits<float>::max(), 1.0f, -0.5f};
  struct Case {
    int count, frames;
  } cases[] = {{1, 1}, {2, 7}, {3, 128}, {7, 33}, {8, 128}, {9, 64}, {16, 128}, {5, maxBlockLength + 37}, {11, 600},
               // two on: frames short of the first group of four, and across the passes' parts of 128
               {2, 1}, {2, 2}, {2, 3}, {2, 5}, {2, 129}, {2, maxBlockLength + 3}};
  std::mt19937 rng(77);
  SynthRates rates;
  for (const Case& c : cases) {
    std::vector<BassBoost> units(c.count), refUnits;
    for (int k = 0; k < c.count; ++k) {
      units[k] = BassBoost{};
      const float p = k % 4 == 3 ? 0.0f : static_cast<float>(1 + (k * 37) % 127);
      units[k].set(p, rates);
      if (units[k].enabled == 0) {  // off with coefficients of an earlier setting
        units[k].set(90.0f, rates);
        units[k].set(0.0f, rates);
      }
      units[k].x1L = 0.25f * static_cast<float>(k);
      units[k].y2R = -0.125f * static_cast<float>(k);
    }
    refUnits = units;
    std::vector<float> data(static_cast<size_t>(c.count) * 2 * c.frames);
    std::uniform_int_distribution<int> which(0, 39);
    for (float& v : data) {
      const int w = which(rng);
      v = w < 12 ? edges[w] : std::normal_distribution<float>(0.0f, 1.0f)(rng);
    }
    std::vector<float> ref = data;
    for (int k = 0; k < c.count; ++k) refUnits[k].process(ref.data() + static_cast<size_t>(k) * 2 * c.frames, c.frames);
    using Form = void (*)(BassBoost* const*, float* const*, int, int);
    const Form forms[] = {bassBoostLanes, bassBoostLanesNarrow};
    for (int f = 0; f < 2; ++f) {
      std::vector<BassBoost> formUnits = units;
      std::vector<float> formData = data;
      std::vector<BassBoost*> u;
      std::vector<float*> b;
      for (int k = 0; k < c.count; ++k) {
        u.push_back(&formUnits[k]);
        b.push_back(formData.data() + static_cast<size_t>(k) * 2 * c.frames);
      }
      forms[f](u.data(), b.data(), c.count, c.frames);
      SCOPED_TRACE(testing::Message() << "form " << f << " count " << c.count << " frames " << c.frames);
      EXPECT_TRUE(sameOrBothNaN(formData.data(), ref.data(), formData.size()));
      for (int k = 0; k < c.count; ++k)
        EXPECT_TRUE(sameOrBothNaN(&formUnits[k].x1L, &refUnits[k].x1L, 8)) << "unit " << k;
    }
  }
}

}  // namespace
}  // namespace kalidor
