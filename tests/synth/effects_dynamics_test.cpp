// dynamicsTogether (one compressor with the bass boosts of other channels in its loop) against
// compressorsTogether followed by bassBoostLanes: every output bit, the levels, the compressors'
// whole state and the boosts' states, block after block, over the detectors, gains that stay
// fixed and gains that move, samples that are not plain numbers, and the settings that take the
// two calls instead (two compressors, a compressor and a boost on one channel, three boosts,
// blocks longer than maxBlockLength); and pairs of compressors with settled gains (their detectors
// in passes) against each alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "synth/effects.h"
#include "tests/support/fixtures.h"

namespace kalidor {
namespace {

using test::sameOrBothNaN;

constexpr int channels = 4;

struct Units {
  std::unique_ptr<Compressor> comps[channels];
  BassBoost boosts[channels];
  Units() {
    for (auto& c : comps) {
      c = std::make_unique<Compressor>();
      c->init();
    }
    for (auto& b : boosts) b = BassBoost{};
  }
};

// One block both ways: dynamicsTogether over data with together's units, compressorsTogether then
// bassBoostLanes over ref with apart's.
void runBothWays(Units& together, Units& apart, std::vector<float>& data, std::vector<float>& ref, float* work,
                 float* refWork, int n) {
  Compressor* cu[channels];
  Compressor* cr[channels];
  BassBoost* bu[channels];
  BassBoost* br[channels];
  float* bufs[channels];
  float* refBufs[channels];
  for (int k = 0; k < channels; ++k) {
    cu[k] = together.comps[k].get();
    cr[k] = apart.comps[k].get();
    bu[k] = &together.boosts[k];
    br[k] = &apart.boosts[k];
    bufs[k] = data.data() + static_cast<size_t>(k) * 2 * n;
    refBufs[k] = ref.data() + static_cast<size_t>(k) * 2 * n;
  }
  dynamicsTogether(cu, bu, bufs, channels, n, work);
  compressorsTogether(cr, refBufs, channels, n, refWork);
  bassBoostLanes(br, refBufs, channels, n);
}

// Compressor settings (mode, stereo, auto gain, lookahead, threshold, ratio, attack, release,
// output gain): mode 0 is bypass.
struct Setting {
  float c[9];
};
const Setting off = {{0, 0, 1, 1, 40, 100, 20, 60, 64}};
const Setting settings[] = {
    {{1, 0, 1, 1, 90, 100, 20, 60, 64}},      // peak linked, threshold above the signal
    {{2, 1, 1, 0.5f, 100, 90, 40, 10, 70}},   // rms sides, above the signal
    {{1, 1, 0, 2, 5, 128, 64, 30, 64}},       // peak sides, the gains move
    {{2, 0, 1, 0, 10, 64, 128, 0, 80}},       // rms linked, no lookahead, the gains move
};

// Which channels have their compressor (its setting) and their bass boost on, per round.
struct Round {
  int comp[channels];  // -1: bypassed, else an index into settings
  float boost[channels];
};
const Round rounds[] = {
    {{0, -1, -1, -1}, {0, 60, 0, 0}},     // one boost beside a fixed compressor
    {{-1, -1, 1, -1}, {90, 0, 0, 20}},    // two boosts
    {{-1, 2, -1, -1}, {0, 0, 127, 0}},    // gains that move
    {{-1, -1, -1, 3}, {40, 70, 0, 0}},    // moving, two boosts
    {{0, -1, -1, -1}, {30, 60, 0, 0}},    // a compressor and a boost on one channel: two calls
    {{1, -1, 2, -1}, {0, 50, 0, 0}},      // two compressors: two calls
    {{0, -1, -1, -1}, {0, 10, 20, 30}},   // three boosts: two calls
    {{-1, -1, -1, -1}, {0, 80, 0, 0}},    // boosts alone
    {{-1, 3, -1, -1}, {0, 0, 0, 0}},      // a compressor alone
};

TEST(EffectsDynamics, TogetherMatchesCompressorsThenBoosts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {nan, inf, -inf, 1e-40f, -0.0f, 3.0e38f};
  SynthRates rates;
  Units together, apart;
  std::mt19937 rng(5);
  const int lengths[] = {128, 1, 7, 64, maxBlockLength, 33, maxBlockLength + 9, 128};
  int block = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Round& round : rounds) {
      for (int k = 0; k < channels; ++k) {
        const Setting& s = round.comp[k] < 0 ? off : settings[(round.comp[k] + pass) % 4];
        together.comps[k]->set(s.c);
        apart.comps[k]->set(s.c);
        together.boosts[k].set(round.boost[k], rates);
        apart.boosts[k].set(round.boost[k], rates);
      }
      for (int n : lengths) {
        // Quiet signals, loud ones on the last pass, and a few odd samples in some blocks.
        const float level = pass == 2 ? 2.0f : 0.05f;
        std::vector<float> data(static_cast<size_t>(channels) * 2 * n);
        std::normal_distribution<float> d(0.0f, level);
        for (float& v : data) v = d(rng);
        if (block % 5 == 3) {
          for (int j = 0; j < 6; ++j) data[static_cast<size_t>(rng() % data.size())] = odd[j];
        }
        std::vector<float> ref = data;
        std::vector<float> work(2 * static_cast<size_t>(n), 0.25f), refWork = work;
        runBothWays(together, apart, data, ref, work.data(), refWork.data(), n);
        SCOPED_TRACE(testing::Message() << "block " << block << " frames " << n);
        ASSERT_TRUE(sameOrBothNaN(data.data(), ref.data(), data.size()));
        ASSERT_TRUE(sameOrBothNaN(work.data(), refWork.data(), work.size()));
        for (int k = 0; k < channels; ++k) {
          ASSERT_EQ(std::memcmp(together.comps[k].get(), apart.comps[k].get(), sizeof(Compressor)), 0) << "unit " << k;
          ASSERT_TRUE(sameOrBothNaN(&together.boosts[k].x1L, &apart.boosts[k].x1L, 8)) << "unit " << k;
        }
        ++block;
      }
    }
  }
}

// Two units whose gains stay fixed (the detectors over the block in passes, their chains in one
// loop) against each unit alone, for every pair of detectors, over quiet blocks with samples that
// are not plain numbers, subnormals and signed zeros in some, and a loud block now and then (the
// gains move, then settle again).
TEST(EffectsDynamics, SettledPairsMatchEachUnitAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {nan, inf, -inf, 1e-40f, -0.0f, 0.0f, -1e-45f, 3.0e38f};
  std::mt19937 rng(11);
  for (int da = 0; da < 4; ++da) {
    for (int db = 0; db < 4; ++db) {
      auto unit = [](int detector) {
        auto k = std::make_unique<Compressor>();
        k->init();
        const float c[9] = {static_cast<float>(1 + (detector & 1)), static_cast<float>(detector >> 1), 1.0f,
                            static_cast<float>(detector), 60.0f, 100.0f, 20.0f, 60.0f, 64.0f};
        // Bypassed first: the mode change then starts the gains at 1, where they stay fixed.
        const float bypass[9] = {0.0f, 0.0f, 1.0f, 0.0f, 60.0f, 100.0f, 20.0f, 60.0f, 64.0f};
        k->set(bypass);
        k->set(c);
        return k;
      };
      auto a = unit(da), b = unit(db), aloneA = unit(da), aloneB = unit(db);
      const int lengths[] = {128, 128, 5, 128, 64, 1, 128, maxBlockLength, 31, 128};
      for (int block = 0; block < 30; ++block) {
        const int n = lengths[block % 10];
        const float level = block % 11 == 10 ? 4.0f : 0.02f;
        std::normal_distribution<float> d(0.0f, level);
        std::vector<float> x(2 * static_cast<size_t>(n)), y(x.size());
        for (float& v : x) v = d(rng);
        for (float& v : y) v = d(rng);
        if (block % 4 == 1) {
          for (float v : odd) x[rng() % x.size()] = v;
          for (float v : odd) y[rng() % y.size()] = v;
        }
        std::vector<float> x1 = x, y1 = y, work(x.size()), work1(x.size());
        Compressor* units[2] = {a.get(), b.get()};
        float* buffers[2] = {x.data(), y.data()};
        compressorsTogether(units, buffers, 2, n, work.data());
        aloneA->process(x1.data(), n, work1.data());
        aloneB->process(y1.data(), n, work1.data());
        SCOPED_TRACE(testing::Message() << "detectors " << da << " " << db << " block " << block);
        ASSERT_TRUE(sameOrBothNaN(x.data(), x1.data(), x.size()));
        ASSERT_TRUE(sameOrBothNaN(y.data(), y1.data(), y.size()));
        ASSERT_EQ(std::memcmp(a.get(), aloneA.get(), sizeof(Compressor)), 0);
        ASSERT_EQ(std::memcmp(b.get(), aloneB.get(), sizeof(Compressor)), 0);
      }
    }
  }
}

// A linked detector whose gains stay fixed, with one boost of another channel in its loop (two
// frames a turn, the last frame of an odd block alone), against the two calls: odd and even block
// lengths, both linked detectors, lookaheads from none to long, odd samples in some blocks and a
// loud one now and then (the gains move for a while).
TEST(EffectsDynamics, SettledLinkedWithOneBoostMatchesTwoCalls) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {nan, inf, 1e-40f, -0.0f, -1e-45f};
  struct Case {
    float detector;  // 1 peak, 2 rms (both linked)
    float lookahead;
    int boosted;  // the channel of the boost (the compressor is on channel 0)
  };
  const Case cases[] = {{1, 0, 1}, {1, 2.9f, 3}, {2, 0.5f, 2}, {2, 0, 1}};
  const int lengths[] = {1, 2, 3, 8, 33, 127, 128, 64, 5, 128};
  SynthRates rates;
  std::mt19937 rng(17);
  for (const Case& cs : cases) {
    Units together, apart;
    const float bypass[9] = {0, 0, 1, 0, 60, 100, 20, 60, 64};
    const float on[9] = {cs.detector, 0, 1, cs.lookahead, 60, 100, 20, 60, 64};
    for (Units* u : {&together, &apart}) {
      for (auto& c : u->comps) c->set(bypass);
      u->comps[0]->set(on);
      u->boosts[cs.boosted].set(70.0f, rates);
    }
    for (int block = 0; block < 40; ++block) {
      const int n = lengths[block % 10];
      const float level = block % 13 == 12 ? 4.0f : 0.02f;
      std::normal_distribution<float> d(0.0f, level);
      std::vector<float> data(static_cast<size_t>(channels) * 2 * n);
      for (float& v : data) v = d(rng);
      if (block % 4 == 1) {
        for (float v : odd) data[rng() % data.size()] = v;
      }
      std::vector<float> ref = data, work(2 * static_cast<size_t>(n)), refWork(work.size());
      runBothWays(together, apart, data, ref, work.data(), refWork.data(), n);
      SCOPED_TRACE(testing::Message() << "detector " << cs.detector << " block " << block << " frames " << n);
      ASSERT_TRUE(sameOrBothNaN(data.data(), ref.data(), data.size()));
      ASSERT_TRUE(sameOrBothNaN(work.data(), refWork.data(), work.size()));
      ASSERT_EQ(std::memcmp(together.comps[0].get(), apart.comps[0].get(), sizeof(Compressor)), 0);
      ASSERT_TRUE(sameOrBothNaN(&together.boosts[cs.boosted].x1L, &apart.boosts[cs.boosted].x1L, 8));
    }
  }
}

}  // namespace
}  // namespace kalidor
