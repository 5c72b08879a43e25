// renderChannels onto fresh buses (taken as zeros, whatever they hold) against the same call on
// buses cleared first: the same buses, bit for bit, for every block length, with no channel, with
// channels that send to neither bus, and with samples of -0 (0 + -0 is +0, not -0).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "synth/channel.h"

namespace kalidor {
namespace {

struct Channels {
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::vector<float>> lines;  // two per channel
  explicit Channels(int count) : lines(2 * count, std::vector<float>(channelDelayLength)) {
    for (int k = 0; k < count; ++k) {
      channels.push_back(std::make_unique<Channel>());
      std::memset(static_cast<void*>(channels[k].get()), 0, sizeof(Channel));
      channels[k]->modDelay.attach(lines[2 * k].data(), lines[2 * k + 1].data(), channelDelayLength - 1);
      channels[k]->init();
    }
  }
  void copyFrom(const Channels& other) {
    lines = other.lines;
    for (size_t k = 0; k < channels.size(); ++k) {
      std::memcpy(static_cast<void*>(channels[k].get()), other.channels[k].get(), sizeof(Channel));
      channels[k]->modDelay.attach(lines[2 * k].data(), lines[2 * k + 1].data(), channelDelayLength - 1);
    }
  }
};

// Plain channel settings (no compressor, boost, distortion or delay), the sends chosen by sends:
// bit 0 reverb, bit 1 delay.
std::vector<float> plainParams(float volume, int sends) {
  std::vector<float> p(channelParamCount, 0.0f);
  p[0] = volume;
  p[1] = (sends & 1) ? 90.0f : 0.0f;
  p[2] = (sends & 2) ? 70.0f : 0.0f;
  p[9] = 64.0f;   // the delay off
  p[16] = 0.0f;   // the compressor bypassed
  return p;
}

void fillGarbage(std::vector<float>& v, std::mt19937& rng) {
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e30f, -3.5f,
                       std::numeric_limits<float>::infinity()};
  for (float& x : v) x = odd[std::uniform_int_distribution<int>(0, 4)(rng)];
}

TEST(MixBuses, FreshBusesAsIfClearedFirst) {
  std::mt19937 rng(77);
  const int lengths[] = {1, 3, 4, 5, 7, 8, 9, 12, 17, 23, 24, 25, 48, 49, 128, 139, maxBlockLength};
  const int counts[] = {0, 1, 2, 3, 16, 20};
  for (int count : counts) {
    for (int n : lengths) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        Channels fresh(count), cleared(count);
        SynthRates rates;
        for (int k = 0; k < count; ++k) {
          // pattern 0: no channel sends; 1: all send to both; 2: mixed.
          const int sends = pattern == 0 ? 0 : pattern == 1 ? 3 : k % 4;
          const auto p = plainParams(static_cast<float>(40 + 5 * k), sends);
          fresh.channels[k]->setParams(p.data(), rates);
        }
        cleared.copyFrom(fresh);
        const size_t frames = 2 * maxBlockLength;
        std::vector<float> buffers(static_cast<size_t>(count) * frames);
        std::normal_distribution<float> d(0.0f, 0.5f);
        for (size_t i = 0; i < buffers.size(); ++i) buffers[i] = (i % 5 == 0) ? -0.0f : d(rng);
        std::vector<float> refBuffers = buffers;
        std::vector<float> master(frames), reverb(maxBlockLength), delay(maxBlockLength);
        fillGarbage(master, rng);
        fillGarbage(reverb, rng);
        fillGarbage(delay, rng);
        std::vector<float> refMaster(frames, 0.0f), refReverb(maxBlockLength, 0.0f), refDelay(maxBlockLength, 0.0f);
        // Beyond n the fresh buses keep what they hold; the cleared ones get the same there.
        for (size_t i = 2 * static_cast<size_t>(n); i < frames; ++i) refMaster[i] = master[i];
        for (int i = n; i < maxBlockLength; ++i) {
          refReverb[i] = reverb[i];
          refDelay[i] = delay[i];
        }
        std::vector<float> scratch(frames), refScratch(frames);
        std::vector<Channel*> chains, refChains;
        std::vector<float*> chainBuffers, refChainBuffers;
        for (int k = 0; k < count; ++k) {
          chains.push_back(fresh.channels[k].get());
          refChains.push_back(cleared.channels[k].get());
          chainBuffers.push_back(buffers.data() + static_cast<size_t>(k) * frames);
          refChainBuffers.push_back(refBuffers.data() + static_cast<size_t>(k) * frames);
        }
        renderChannels(chains.data(), chainBuffers.data(), count, master.data(), reverb.data(), delay.data(),
                       scratch.data(), n, true);
        renderChannels(refChains.data(), refChainBuffers.data(), count, refMaster.data(), refReverb.data(),
                       refDelay.data(), refScratch.data(), n);
        SCOPED_TRACE(testing::Message() << "count " << count << " n " << n << " pattern " << pattern);
        ASSERT_EQ(std::memcmp(master.data(), refMaster.data(), frames * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(reverb.data(), refReverb.data(), maxBlockLength * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(delay.data(), refDelay.data(), maxBlockLength * sizeof(float)), 0);
        if (count > 0) {
          ASSERT_EQ(std::memcmp(buffers.data(), refBuffers.data(), buffers.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
