// panVoices for each way the gains of a channel's voices can fall: none of them with gains (the
// pass that does not look at them), all of them, only the first, only the last, every other one;
// for one to nine voices and lengths around the 32-, eight- and four-frame steps, against the sums
// written out in the voices' order: channel[2i] = ((0 + t0) + t1) + ... with tk the k-th voice's
// (w[i] × g[i]) × left, or w[i] × left for a voice without gains; the right side likewise. The
// buffer's old samples are not read and nothing after frame n is touched. And panChannels, which
// does panVoices for several channels in one call.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "synth/voice.h"
#include "tests/support/bits.h"
#include "tests/support/pan_reference.h"

namespace kalidor {
namespace {

using test::sameFloat;

enum class GainsOn { None, All, First, Last, EveryOther };

bool hasGains(GainsOn on, int k, int count) {
  switch (on) {
    case GainsOn::None: return false;
    case GainsOn::All: return true;
    case GainsOn::First: return k == 0;
    case GainsOn::Last: return k == count - 1;
    case GainsOn::EveryOther: return k % 2 == 1;
  }
  return false;
}

TEST(VoicePanGains, EveryPlaceOfTheGainsGivesTheSumsInVoiceOrder) {
  struct Case {
    GainsOn on;
    const char* name;
  };
  const Case cases[] = {{GainsOn::None, "no gains"},
                        {GainsOn::All, "all with gains"},
                        {GainsOn::First, "first with gains"},
                        {GainsOn::Last, "last with gains"},
                        {GainsOn::EveryOther, "every other with gains"}};
  const float edgeValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1.0e-40f, -0.0f, 3.0e38f};
  uint32_t seed = 4242;
  auto next = [&] { return frac23(seed = nextRandom(seed)); };
  int checked = 0;
  for (const Case& c : cases) {
    for (int count = 1; count <= 9; ++count) {
      for (int n : {1, 4, 8, 28, 31, 32, 33, 64, 100, 127, 128}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << count << " voices, " << n << " frames");
        std::vector<std::vector<float>> w(count, std::vector<float>(n)), g(count, std::vector<float>(n));
        std::vector<PanSource> sources(count);
        for (int k = 0; k < count; ++k) {
          for (int i = 0; i < n; ++i) {
            w[k][i] = 2.0f * next() - 1.0f;
            g[k][i] = next();
            // Large terms of both signs, so that the order of the additions shows in the sums;
            // a few edge values, so that a product taken or left out shows too.
            if (k % 2 == 1 && i % 4 == 1) w[k][i] = (k % 4 == 1 ? 1.0e8f : -1.0e8f);
            if ((i + 3 * k) % 29 == 0) w[k][i] = edgeValues[(i + k) % 6];
            if ((i + k) % 7 == 3) g[k][i] = i % 2 == 0 ? 0.0f : 1.0e30f;
          }
          sources[k] = {w[k].data(), hasGains(c.on, k, count) ? g[k].data() : nullptr,
                        next() * (k % 3 == 0 ? -1.0f : 1.0f), next()};
        }
        std::vector<float> channel(2 * n + 8);
        for (float& x : channel) x = edgeValues[0];  // not read
        for (int i = 2 * n; i < 2 * n + 8; ++i) channel[i] = static_cast<float>(i);
        std::vector<float> want = channel;
        test::referencePan(want.data(), sources.data(), count, n);
        panVoices(channel.data(), sources.data(), count, n);
        int wrong = 0;
        for (size_t i = 0; i < channel.size(); ++i)
          if (!sameFloat(channel[i], want[i]) && wrong++ < 3)
            ADD_FAILURE() << "float " << i << ": " << channel[i] << " vs " << want[i];
        EXPECT_EQ(wrong, 0);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 5 * 9 * 11);
}


// panChannels: channels of one to four voices, with gains on none, some or all of them, their
// sources one after the other; each channel's buffer as panVoices writes it from its own sources
// alone, and nothing after frame n of any buffer touched. The same for the form given whether each
// channel has a source with gains, and for more channels than that form takes in one call.
TEST(VoicePanGains, PanChannelsIsPanVoicesOfEachChannelInTurn) {
  struct Case {
    std::vector<int32_t> counts;
    int n;
  };
  const Case cases[] = {{{1}, 128},
                        {{3, 1, 4, 2}, 128},
                        {{2, 2, 2, 2, 2, 2, 2, 2}, 100},
                        {{4, 1}, 33},
                        {{1, 1, 1}, 7},
                        {std::vector<int32_t>(20, 1), 40},
                        {{2, 1, 3, 1, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 2, 1, 3, 2}, 64}};
  uint32_t seed = 99;
  auto next = [&] { return frac23(seed = nextRandom(seed)); };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.counts.size()), n = c.n;
    SCOPED_TRACE(testing::Message() << m << " channels, " << n << " frames");
    int total = 0;
    for (int32_t k : c.counts) total += k;
    std::vector<std::vector<float>> w(total, std::vector<float>(n)), g(total, std::vector<float>(n));
    std::vector<PanSource> sources(total);
    for (int k = 0; k < total; ++k) {
      for (int i = 0; i < n; ++i) {
        w[k][i] = 2.0f * next() - 1.0f;
        g[k][i] = next();
      }
      sources[k] = {w[k].data(), (k % 3 == 1) ? g[k].data() : nullptr, next(), next()};
    }
    std::vector<std::vector<float>> got(m, std::vector<float>(2 * n + 8)), want(m, std::vector<float>(2 * n + 8));
    std::vector<float*> buffers(m);
    int first = 0;
    for (int j = 0; j < m; ++j) {
      for (int i = 0; i < 2 * n + 8; ++i) got[j][i] = want[j][i] = static_cast<float>(1000 * j + i);
      panVoices(want[j].data(), sources.data() + first, c.counts[j], n);
      buffers[j] = got[j].data();
      first += c.counts[j];
    }
    std::vector<uint8_t> hasGains(m);
    int withGains = 0;
    first = 0;
    for (int j = 0; j < m; ++j) {
      for (int k = first; k < first + c.counts[j]; ++k) hasGains[j] |= sources[k].gains != nullptr ? 1 : 0;
      withGains += hasGains[j];
      first += c.counts[j];
    }
    if (m > 1) {
      EXPECT_GT(withGains, 0);
    }
    for (bool flagged : {false, true}) {
      SCOPED_TRACE(flagged ? "given the channels with gains" : "finding the channels with gains");
      for (int j = 0; j < m; ++j)
        for (int i = 0; i < 2 * n + 8; ++i) got[j][i] = static_cast<float>(1000 * j + i);
      if (flagged) {
        panChannels(buffers.data(), sources.data(), c.counts.data(), hasGains.data(), m, n);
      } else {
        panChannels(buffers.data(), sources.data(), c.counts.data(), m, n);
      }
      for (int j = 0; j < m; ++j) {
        int wrong = 0;
        for (int i = 0; i < 2 * n + 8; ++i)
          if (!sameFloat(got[j][i], want[j][i]) && wrong++ < 3)
            ADD_FAILURE() << "channel " << j << ", float " << i << ": " << got[j][i] << " vs " << want[j][i];
        EXPECT_EQ(wrong, 0) << "channel " << j;
        for (int i = 2 * n; i < 2 * n + 8; ++i) EXPECT_EQ(got[j][i], static_cast<float>(1000 * j + i));
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
