// The filter lanes when one group alone filters, in one stage on its inputs (every job its first
// filter only, or a serial second filter after first filters that pass on), so that the groups
// run one after another, each block of samples gathered, filtered, ramped and scattered in turn:
// against the scalar sequence, for every mix of modes in the group, sample counts that leave
// partial blocks and cross the lanes' chunks, and kept set-ups whose jobs change shape from call
// to call (so that the same lanes take this form and the staged passes in turn); each call also in
// the 128-bit lanes, whose form of this run the AVX2 machines take nowhere else.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/filter.h"
#include "tests/support/bits.h"
#include "tests/support/filter_jobs.h"

namespace kalidor {
namespace {

using test::Random;
using test::sameFloat;
using test::runAndCompareJobs;

constexpr int guard = 16;

using Job = test::FilterTestJob;

// A filter of the given mode with random coefficients and states.
void filterOf(Random& r, StateVariableFilter& f, int32_t mode) {
  f = StateVariableFilter{};
  f.reset();
  f.mode = mode;
  f.cutoff = r.unit();
  f.damping = r.unit();
  f.low = r.unit() - 0.5f;
  f.band = r.unit() - 0.5f;
}

// The shape of a job in one call: the first filter only, or with a serial second filter (which
// needs the second stage and so the staged passes).
enum Shape { FirstOnly, Serial };

void makeJob(Random& r, Job& j, int32_t mode, bool ramp, int n) {
  filterOf(r, j.filters[0], mode);
  filterOf(r, j.filters[1], FilterLowPass + r.below(5));
  filterOf(r, j.filters[2], FilterLowPass);
  j.input.assign(n + guard, 5.0f);
  j.output.assign(n + guard, -3.0f);
  j.inPlace = r.below(2) == 0;
  j.hasSecond = false;
  j.hasLast = false;
  j.hasRamp = ramp;
  j.parallel = 0;
  j.gainFirst = r.unit();
  j.gainSecond = r.unit();
  j.amplitude = r.unit();
  j.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
}


struct GroupRunCase {
  std::vector<int32_t> modes;  // job j's first filter has modes[j % size] (6 and 7 bypass too)
  int count, n;
  bool ramp;
  std::vector<Shape> calls;  // the jobs' shape in each call, on one kept set-up
};

// Each call on one kept set-up, without one and on a kept set-up in the 128-bit lanes; between
// calls every job gets a new input, amplitude, step and coefficients, and the shape of the call.
void runGroupRunCase(const GroupRunCase& c, uint32_t seed) {
  Random r{seed};
  const int n = c.n;
  std::vector<Job> kept(c.count);
  for (int j = 0; j < c.count; ++j) makeJob(r, kept[j], c.modes[j % c.modes.size()], c.ramp, n);
  std::vector<Job> fresh = kept, scalar = kept, narrow = kept;
  auto lanes = std::make_unique<VoiceFilterLanes>();
  auto narrowLanes = std::make_unique<VoiceFilterLanes>();
  for (size_t call = 0; call < c.calls.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    for (int j = 0; j < c.count; ++j) {
      Job& k = kept[j];
      for (int i = 0; i < n; ++i) k.input[i] = 2.0f * r.unit() - 1.0f;
      k.hasSecond = c.calls[call] == Serial;
      if (call > 0) {
        k.amplitude = r.unit();
        k.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
        k.filters[0].cutoff = r.unit();
        k.filters[0].damping = r.unit();
      }
      for (Job* other : {&fresh[j], &scalar[j], &narrow[j]}) {
        other->input = k.input;
        other->hasSecond = k.hasSecond;
        other->amplitude = k.amplitude;
        other->amplitudeStep = k.amplitudeStep;
        other->filters[0].cutoff = k.filters[0].cutoff;
        other->filters[0].damping = k.filters[0].damping;
      }
    }
    runAndCompareJobs(kept, fresh, scalar, c.count, n, *lanes, &narrow, narrowLanes.get());
    if (testing::Test::HasFailure()) return;
  }
}

TEST(FilterLanesGroupRun, FirstFiltersOnlyRunAsTheScalarSequence) {
  const std::vector<Shape> five = {FirstOnly, FirstOnly, FirstOnly, FirstOnly, FirstOnly};
  const std::vector<Shape> changing = {FirstOnly, Serial, FirstOnly, FirstOnly, Serial, FirstOnly};
  // Eight passing lanes: the first group passes on, the next one filters.
  auto after8 = [](std::vector<int32_t> filtering) {
    std::vector<int32_t> modes = {FilterBypass, 6, 7, FilterBypass, FilterBypass, 6, 7, FilterBypass};
    modes.insert(modes.end(), filtering.begin(), filtering.end());
    return modes;
  };
  const std::vector<GroupRunCase> cases = {
      // One output in the group, each mode in turn; whole blocks, a partial one, fewer than a block.
      {{FilterLowPass}, 8, 128, true, five},
      {{FilterBandPass}, 3, 61, true, five},
      {{FilterHighPass}, 5, 7, false, five},
      {{FilterNotch}, 1, 130, true, five},
      {{FilterPeak}, 7, 64, false, five},
      // Two or more outputs in the group, with and without passing lanes.
      {{FilterLowPass, FilterBypass}, 6, 128, true, five},
      {{FilterBandPass, 6, FilterHighPass}, 8, 100, true, five},
      {{FilterLowPass, FilterHighPass, 7}, 4, 128, false, five},
      {{FilterLowPass, FilterBandPass, FilterHighPass, FilterNotch, FilterPeak, FilterBypass}, 8, 77, true, five},
      // Groups whose every lane passes on beside the one that filters (before it and after it),
      // and a set-up of no filter at all.
      {after8({FilterLowPass, FilterLowPass, FilterHighPass, FilterLowPass, FilterLowPass, FilterLowPass,
               FilterLowPass, FilterLowPass}),
       20, 128, true, five},
      {after8({FilterPeak, FilterBypass, FilterBandPass, FilterNotch, FilterLowPass, FilterLowPass, 6, FilterHighPass}),
       24, 9, false, five},
      {{FilterBypass, 7}, 10, 65, true, five},
      // Two groups that filter: the staged passes.
      {{FilterNotch, FilterLowPass}, 9, 130, true, five},
      // One kept set-up going from this form to the staged passes and back.
      {{FilterLowPass, FilterHighPass}, 8, 128, true, changing},
      {{FilterLowPass}, 32, 129, true, changing},
      // First filters all passing on: in the serial calls the second filters are the one unit.
      {{FilterBypass, 6}, 7, 65, true, changing},
      {{FilterBypass, 7, 6}, 8, 128, true, changing},
      // Beyond 32 jobs, the rest without the kept set-up.
      {{FilterBandPass, FilterLowPass}, 45, 128, true, changing},
  };
  uint32_t seed = 4242;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].count << " jobs, " << cases[i].n << " samples");
    runGroupRunCase(cases[i], seed++);
  }
}

// The filter jobs of processFilterJobs (no ramp) take the same form up to eight jobs at a time.
TEST(FilterLanesGroupRun, FilterJobsRunAsTheScalarFilter) {
  const int cases[][2] = {{1, 128}, {8, 5}, {6, 200}, {33, 64}};
  uint32_t seed = 99;
  for (const auto& c : cases) {
    const int count = c[0], n = c[1];
    SCOPED_TRACE(testing::Message() << count << " jobs, " << n << " samples");
    Random r{seed++};
    std::vector<StateVariableFilter> lanes(count), scalar(count);
    std::vector<std::vector<float>> inputs(count), outputs(count), expected(count);
    std::vector<FilterJob> jobs;
    for (int j = 0; j < count; ++j) {
      filterOf(r, lanes[j], r.below(8));
      scalar[j] = lanes[j];
      inputs[j].resize(n);
      for (float& x : inputs[j]) x = 2.0f * r.unit() - 1.0f;
      outputs[j].assign(n, -3.0f);
      expected[j].assign(n, -3.0f);
      scalar[j].process(inputs[j].data(), expected[j].data(), n);
      jobs.push_back({&lanes[j], inputs[j].data(), outputs[j].data()});
    }
    processFilterJobs(jobs.data(), count, n);
    for (int j = 0; j < count; ++j) {
      int wrong = 0;
      for (int i = 0; i < n; ++i) {
        if (!sameFloat(outputs[j][i], expected[j][i]) && wrong++ < 3) ADD_FAILURE() << "job " << j << " sample " << i;
      }
      EXPECT_TRUE(sameFloat(lanes[j].low, scalar[j].low)) << "job " << j;
      EXPECT_TRUE(sameFloat(lanes[j].band, scalar[j].band)) << "job " << j;
    }
  }
}

}  // namespace
}  // namespace kalidor
