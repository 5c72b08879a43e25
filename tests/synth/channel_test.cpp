// The channel: parameter conversions and their consumers, the two effect orders, the sends (sum of
// both sides, skipped at 0) and the master mix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/channel.h"

namespace kalidor {
namespace {

// A channel with its own two delay lines, zeroed and initialised as the engine does.
struct Fixture {
  // Lives on the heap because the compressor inside carries its sample rings, which would be a
  // large object on the stack.
  std::unique_ptr<Channel> ch = std::make_unique<Channel>();
  std::vector<float> left = std::vector<float>(channelDelayLength), right = std::vector<float>(channelDelayLength);
  std::vector<float> scratch = std::vector<float>(2 * maxBlockLength);
  Fixture() {
    // The order of these three steps matters. The memset would wipe the pointers that attach
    // stores, and init clears both delay lines through those pointers, so it has to come last.
    std::memset(static_cast<void*>(ch.get()), 0, sizeof(Channel));
    ch->modDelay.attach(left.data(), right.data(), channelDelayLength - 1);
    ch->init();
  }
};

// Every unit off: compressor mode 0, bass boost 0, distortion off, delay mix 64.
std::vector<float> neutralParams(float volume = 127) {
  // The zero fill is what turns compressor, bass boost, distortion and both sends off. The entries
  // set below are those where 0 is not neutral: gains follow powers of two, so distortion gain 0
  // would mean 0.25, and mix and feedback are centred on 64, so 0 there is a negative amount.
  std::vector<float> p(channelParamCount, 0.0f);
  p[0] = volume;
  p[6] = 32;   // distortion gain 1
  p[9] = 64;   // delay mix 64: off
  p[10] = 64;  // feedback 0
  p[15] = 64;  // stereo phase 0
  p[24] = 64;  // compressor output gain 1
  return p;
}

// Interleaved stereo, two floats per frame. Left stays within 0.1 to 0.7 and right within 0.05 to
// 0.65, so no sample and no left-right sum is ever zero or negative. The seed shifts the phase of
// both sides.
std::vector<float> signal(int frames, int seed = 0) {
  std::vector<float> s(2 * frames);
  for (int i = 0; i < frames; ++i) {
    s[2 * i] = 0.4f + 0.3f * std::sin(0.05f * float(i + seed));
    s[2 * i + 1] = 0.35f + 0.3f * std::cos(0.07f * float(i + seed));
  }
  return s;
}

// The fixture has already run init once, so the line and the write index are dirtied first and
// init runs again. Otherwise the zeros could come from the fixture's fresh buffers.
TEST(Channel, InitClearsTheDelayAndSetsUpTheCompressor) {
  Fixture f;
  std::fill(f.left.begin(), f.left.end(), 1.0f);
  f.ch->modDelay.writeIndex = 7;
  f.ch->init();
  for (float v : f.left) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(f.ch->modDelay.writeIndex, 0);
  EXPECT_EQ(f.ch->compressor.mode, 2);
}

TEST(Channel, GainsAndEffectOrder) {
  // Volume gain is volume / 128 × 0.6, and a send gain is send / 128 × 0.6 × volume gain: volume
  // 64 gives 0.3, and reverb 64 then gives 0.5 × 0.6 × 0.3 = 0.09. The order rounds to the nearest
  // integer with halves going to the even one, so 0.5 becomes 0 while 1.5 and 2.5 both become 2.
  struct Case {
    float volume, reverb, delay, order;
    float volumeGain, reverbGain, delayGain;
    int effectOrder;
  } cases[] = {
      {127, 0, 0, 0, 0.9921875f * 0.6f, 0, 0, 0},
      {64, 64, 128, 0.5f, 0.3f, 0.5f * 0.6f * 0.3f, 0.6f * 0.3f, 0},
      {128, 32, 64, 1.5f, 0.6f, 0.25f * 0.6f * 0.6f, 0.5f * 0.6f * 0.6f, 2},
      {0, 127, 127, 1, 0, 0, 0, 1},
      {96, 127, 0, 2.5f, 0.75f * 0.6f, 0.9921875f * 0.6f * 0.45f, 0, 2},
      {127, 1, 1, 0.49f, 0.9921875f * 0.6f, 0.0078125f * 0.6f * 0.9921875f * 0.6f,
       0.0078125f * 0.6f * 0.9921875f * 0.6f, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto p = neutralParams(c.volume);
    p[1] = c.reverb;
    p[2] = c.delay;
    p[3] = c.order;
    f.ch->setParams(p.data(), SynthRates{});
    EXPECT_NEAR(f.ch->volumeGain, c.volumeGain, 1e-7f) << c.volume;
    EXPECT_NEAR(f.ch->reverbSendGain, c.reverbGain, 1e-7f) << c.volume << " " << c.reverb;
    EXPECT_NEAR(f.ch->delaySendGain, c.delayGain, 1e-7f) << c.volume << " " << c.delay;
    EXPECT_EQ(f.ch->effectOrder, c.effectOrder) << c.order;
  }
  Fixture f;
  auto p = neutralParams(127);
  f.ch->setParams(p.data(), SynthRates{});
  EXPECT_EQ(f.ch->volumeGain, 0.9921875f * 0.6f);  // 0.6 is the float 0x3F19999A
}

TEST(Channel, ParametersReachTheirUnits) {
  Fixture f;
  auto p = neutralParams();
  p[4] = 90;                                    // bass boost
  p[5] = 2; p[6] = 48; p[7] = 70; p[8] = 10;    // distortion: clip, gain 2
  p[9] = 96; p[10] = 32; p[11] = 10; p[12] = 20; p[13] = 64; p[14] = 64; p[15] = 96;  // delay
  p[16] = 2; p[17] = 1; p[18] = 1; p[19] = 10; p[20] = 64; p[21] = 32; p[22] = 0; p[23] = 16; p[24] = 80;
  // Worked values: wet is (96 − 64) / 64 = 0.5 and feedback (32 − 64) / 64 = −0.5. Compressor
  // parameters 2 and 1 decode to mode 3, and a 10 ms lookahead is 441 samples. With auto gain at 1
  // the output gain is just 2^((80 − 64) / 16) = 2; at 0 it would also be divided by the detector
  // scale of 4.
  f.ch->setParams(p.data(), SynthRates{});
  EXPECT_EQ(f.ch->bassBoost.enabled, 90);
  EXPECT_EQ(f.ch->distortion.type, 2);
  EXPECT_EQ(f.ch->distortion.gain, 2.0f);
  EXPECT_EQ(f.ch->modDelay.wet, 0.5f);
  EXPECT_EQ(f.ch->modDelay.feedback, -0.5f);
  EXPECT_EQ(f.ch->modDelay.delayLeft, 80);
  EXPECT_EQ(f.ch->modDelay.delayRight, 160);
  EXPECT_EQ(f.ch->modDelay.rate, 61685u);
  EXPECT_EQ(f.ch->modDelay.depth, 512u);
  EXPECT_EQ(f.ch->modDelay.phaseOffset, 0x40000000u);
  EXPECT_EQ(f.ch->compressor.mode, 3);
  EXPECT_EQ(f.ch->compressor.lookahead, 441);
  EXPECT_EQ(f.ch->compressor.detectorScale, 4.0f);
  EXPECT_EQ(f.ch->compressor.outputGain, 2.0f);
  EXPECT_EQ(f.ch->compressor.ratio, 0.25f);
  EXPECT_EQ(f.ch->compressor.release, 0.25f);
}

TEST(Channel, SendsTakeTheSumOfBothSidesAndAreSkippedAtZero) {
  struct Case {
    float reverb, delay;
  } cases[] = {{0, 0}, {64, 0}, {0, 64}, {127, 32}};
  for (const Case& c : cases) {
    Fixture f;
    auto p = neutralParams(100);
    p[1] = c.reverb;
    p[2] = c.delay;
    f.ch->setParams(p.data(), SynthRates{});
    const int n = 128;
    auto in = signal(n);  // positive samples
    auto buffer = in;
    // The buses start at -0: a send loop that ran with a gain of 0 would turn them into +0.
    std::vector<float> master(2 * n, 0.125f), reverb(n, -0.0f), delay(n, -0.0f);
    f.ch->render(buffer.data(), master.data(), reverb.data(), delay.data(), f.scratch.data(), n);
    // The units work in place on this buffer, so a bitwise match shows that none of them touched
    // it and lets the sums below be taken from the input.
    EXPECT_EQ(std::memcmp(buffer.data(), in.data(), in.size() * sizeof(float)), 0);  // all units off
    for (int i = 0; i < n; ++i) {
      float sum = in[2 * i] + in[2 * i + 1];
      EXPECT_EQ(master[2 * i], 0.125f + in[2 * i] * f.ch->volumeGain);
      EXPECT_EQ(master[2 * i + 1], 0.125f + in[2 * i + 1] * f.ch->volumeGain);
      // The sign bit is tested because −0 and +0 compare equal, so EXPECT_EQ could not tell a
      // skipped loop from one that added zeros.
      if (c.reverb == 0)
        EXPECT_TRUE(std::signbit(reverb[i]));
      else
        EXPECT_EQ(reverb[i], sum * f.ch->reverbSendGain);
      if (c.delay == 0)
        EXPECT_TRUE(std::signbit(delay[i]));
      else
        EXPECT_EQ(delay[i], sum * f.ch->delaySendGain);
    }
  }
}

// Both send gains contain the volume gain as a factor, so volume 0 switches the sends off even at
// a send level of 127.
TEST(Channel, VolumeZeroAddsNothingAnywhere) {
  Fixture f;
  auto p = neutralParams(0);
  p[1] = 127;
  p[2] = 127;
  p[9] = 100;  // the delay still runs
  f.ch->setParams(p.data(), SynthRates{});
  auto buffer = signal(128);
  std::vector<float> master(256, 0.5f), reverb(128, -0.0f), delay(128, -0.0f);
  f.ch->render(buffer.data(), master.data(), reverb.data(), delay.data(), f.scratch.data(), 128);
  for (float v : master) EXPECT_EQ(v, 0.5f);
  for (int i = 0; i < 128; ++i) {
    EXPECT_TRUE(std::signbit(reverb[i]));
    EXPECT_TRUE(std::signbit(delay[i]));
  }
  // The insert effects run regardless of volume, so the delay line keeps advancing by one position
  // per frame while the channel is silent.
  EXPECT_EQ(f.ch->modDelay.writeIndex, 128);
}

// The channel's units run in the given order on a copy of the input, by hand.
std::vector<float> byHand(const std::vector<float>& p, const std::vector<float>& in, bool distortionFirst, int blocks) {
  // After init the mode is 2 but the previous mode is 0, so the first set with a non-zero decoded
  // mode counts as a change and raises the gains from 0 to 1. The channel's own compressor starts
  // the same way, which the bitwise comparison depends on.
  auto k = std::make_unique<Compressor>();
  k->init();
  BassBoost b{};
  Distortion d{};
  d.reset();
  std::vector<float> l(channelDelayLength), r(channelDelayLength), work(2 * maxBlockLength);
  ModDelay m{};
  m.attach(l.data(), r.data(), channelDelayLength - 1);
  m.clear();
  auto out = in;
  for (int blk = 0; blk < blocks; ++blk) {
    float* s = out.data() + 2 * 128 * blk;
    // Parameters are set again before every block, as the test does with the channel, so both
    // sides go through the same sequence of calls.
    d.setParams(p.data() + 5, SynthRates{});
    m.set(p.data() + 9, SynthRates{});
    k->set(p.data() + 16);
    b.set(p[4], SynthRates{});
    // Compressor and bass boost come first in either order; only distortion and delay trade
    // places.
    k->process(s, 128, work.data());
    b.process(s, 128);
    if (distortionFirst) {
      d.processStereo(s, 128);
      m.processInsert(s, 128);
    } else {
      m.processInsert(s, 128);
      d.processStereo(s, 128);
    }
  }
  return out;
}

// Distortion gain 80 means a factor of 2^((80 − 32) / 16) = 8, which drives much of the signal
// into the clipper. Clipping is not linear, so swapping it with the chorus has to change the
// result.
TEST(Channel, EffectOrder) {
  auto p = neutralParams();
  p[4] = 100;                                 // bass boost
  p[5] = 2; p[6] = 80; p[7] = 64; p[8] = 64;  // clip at a high gain
  p[9] = 100; p[10] = 90; p[11] = 3; p[12] = 5; p[13] = 40; p[14] = 20; p[15] = 80;  // chorus
  p[16] = 1; p[17] = 1; p[19] = 1; p[20] = 60; p[21] = 64; p[22] = 10; p[23] = 40;   // compressor
  const int blocks = 8;
  auto in = signal(128 * blocks, 3);
  struct Case {
    float order;
    bool distortionFirst;
  } cases[] = {{0, true}, {0.5f, true}, {1, false}, {1.5f, false}, {127, false}};
  std::vector<float> outputs[2];
  for (const Case& c : cases) {
    p[3] = c.order;
    Fixture f;
    auto buffer = in;
    std::vector<float> master(256), reverb(128), delay(128);
    // Several blocks in a row make the delay line, filter and envelope state carried between calls
    // part of the comparison.
    for (int blk = 0; blk < blocks; ++blk) {
      f.ch->setParams(p.data(), SynthRates{});
      f.ch->render(buffer.data() + 256 * blk, master.data(), reverb.data(), delay.data(), f.scratch.data(), 128);
    }
    auto expected = byHand(p, in, c.distortionFirst, blocks);
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), buffer.size() * sizeof(float)), 0) << c.order;
    outputs[c.distortionFirst ? 0 : 1] = buffer;
  }
  // The clipper before or after the chorus sounds different.
  double diff = 0;
  // Guards against a match that holds only because the order has no effect: the summed difference
  // covers 2048 samples.
  for (size_t i = 0; i < in.size(); ++i) diff += std::fabs(outputs[0][i] - outputs[1][i]);
  EXPECT_GT(diff, 1.0);
}

// Bass boost and delay are on, so a unit running past frame 50 would alter the rest of the buffer.
TEST(Channel, RendersOnlyTheGivenFrames) {
  Fixture f;
  auto p = neutralParams();
  p[1] = p[2] = 64;
  p[4] = 64;
  p[9] = 100;
  f.ch->setParams(p.data(), SynthRates{});
  auto buffer = signal(128);
  std::vector<float> master(256, 0.0f), reverb(128, 0.0f), delay(128, 0.0f);
  auto in = buffer;
  f.ch->render(buffer.data(), master.data(), reverb.data(), delay.data(), f.scratch.data(), 50);
  // Buffer and master are interleaved, so 50 frames end at index 100; the sends are mono and end
  // at 50.
  for (int i = 100; i < 256; ++i) {
    EXPECT_EQ(buffer[i], in[i]);
    EXPECT_EQ(master[i], 0.0f);
  }
  for (int i = 50; i < 128; ++i) EXPECT_EQ(reverb[i] + delay[i], 0.0f);
  EXPECT_EQ(f.ch->modDelay.writeIndex, 50);
}

}  // namespace
}  // namespace kalidor
