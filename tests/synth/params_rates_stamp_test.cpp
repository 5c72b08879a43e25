// The channels' test of unchanged inputs takes the rates by a stamp (SynthState::ratesStamp) that
// changes when the rates differ from those it was made for. Rates changed in place, then the
// channels evaluated one by one (evaluateChannelParams) or all together by the next block, back to
// earlier rates and to new ones: the kept engine's channels must be set again exactly where an
// engine that sets everything every block (the recomputing hook) has them, its output the same.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "synth/synth.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

// Channel c of both engines the same bytes (without the delay lines' pointers, which point into
// each engine's own lines), with the same parameters.
bool sameChannel(const Synth& x, const Synth& y, int c) {
  Channel a = x.channels[c], b = y.channels[c];
  a.modDelay.lineLeft = a.modDelay.lineRight = b.modDelay.lineLeft = b.modDelay.lineRight = nullptr;
  return std::memcmp(&a, &b, sizeof a) == 0 &&
         std::memcmp(x.channelParams[c], y.channelParams[c], sizeof x.channelParams[c]) == 0;
}

TEST(ParamsRatesStamp, ChannelsFollowRatesChangedInPlace) {
  PatchDef p = test::sinePatch();
  p.bytes[patchVoiceBytes + 4] = 100;  // a bass boost, whose set reads the rates
  p.bytes[patchVoiceBytes + 9] = 90;   // and a chorus depth and rate
  p.bytes[patchVoiceBytes + 10] = 70;
  const auto map = writePatchMap({p});
  auto [kept, fresh] = test::keptAndFreshEngines(map, test::builtinGlobals(), 44100);
  const SynthRates start = kept->rates;
  SynthRates other = start;
  other.boostCos = 0.99f;
  SynthRates third = start;
  third.boostCos = 0.97f;
  third.rateScale *= 0.75f;
  struct Change {
    int block;
    const SynthRates* rates;
    bool oneByOne;  // evaluateChannelParams for each channel at once, else the next block's
  } changes[] = {
      {4, &other, true},   // new rates, the channels one by one
      {8, &start, false},  // back to the rates of the first sets, by the block
      {12, &third, false},
      {16, &start, true},  // back again, one by one
      {20, &third, true},
  };
  const int n = kept->getBlockLength();
  std::vector<float> outKept(2 * size_t(n)), outFresh(2 * size_t(n));
  const std::vector<uint8_t> notes = {0x90, 60, 100, 0x91, 64, 90, 0xFD};
  for (Synth* s : {kept.get(), fresh.get()}) s->processEvents(notes.data(), notes.data() + notes.size());
  int setAgain = 0;
  for (int b = 0; b < 28; ++b) {
    for (const Change& k : changes) {
      if (k.block != b) continue;
      SCOPED_TRACE(b);
      uint8_t before[sizeof(Channel)];
      std::memcpy(before, &kept->channels[0], sizeof before);
      for (Synth* s : {kept.get(), fresh.get()}) {
        s->rates = *k.rates;
        if (k.oneByOne)
          for (int c = 0; c < channelCount; ++c) s->evaluateChannelParams(c);
      }
      if (k.oneByOne) {
        for (int c = 0; c < channelCount; ++c) ASSERT_TRUE(sameChannel(*kept, *fresh, c)) << "channel " << c;
        if (std::memcmp(before, &kept->channels[0], sizeof before) != 0) ++setAgain;
      }
    }
    kept->render(outKept.data(), n);
    fresh->render(outFresh.data(), n);
    ASSERT_EQ(std::memcmp(outKept.data(), outFresh.data(), outKept.size() * sizeof(float)), 0) << "block " << b;
    for (int c = 0; c < channelCount; ++c) ASSERT_TRUE(sameChannel(*kept, *fresh, c)) << "block " << b << " channel " << c;
  }
  // Each change one by one set the sounding channel again (its bass boost follows the rates).
  EXPECT_EQ(setAgain, 3);
}

}  // namespace
}  // namespace kalidor
