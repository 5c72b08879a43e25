// The filter lanes when a group's last unit only passes its selected input on (parallel mixes
// whose second filters bypass, serial or single jobs whose last filter bypasses) and so runs as
// the results leave the lanes: against the scalar sequence, with a kept set-up whose gains,
// amplitudes, coefficients and buffers change from call to call while the shapes stay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/filter.h"
#include "tests/support/bits.h"
#include "tests/support/filter_jobs.h"

namespace kalidor {
namespace {

using test::sameFloat;
using test::runAndCompareJobs;
using test::Random;

// The routings of a job: which of its filters bypass decides whether its group's last unit
// passes its input on.
enum Kind {
  ParallelBypassSecond,      // first filter, second in a bypass mode, mixed by the gains; no last
  ParallelBypassSecondLast,  // the same with a last filter in a bypass mode
  SerialBypassLast,          // first, second on its output, last in a bypass mode
  SingleBypassLast,          // first, last in a bypass mode
  Single,                    // first only (no third stage)
  ParallelFiltering,         // parallel mix of two filters, then a filtering last filter
};

using Job = test::FilterTestJob;

constexpr int guard = 16;

void filterOf(Random& r, StateVariableFilter& f, bool bypass) {
  f = StateVariableFilter{};
  f.reset();
  const int32_t bypassModes[3] = {FilterBypass, 6, 7};
  f.mode = bypass ? bypassModes[r.below(3)] : FilterLowPass + r.below(5);
  f.cutoff = r.unit();
  f.damping = r.unit();
  f.low = r.unit() - 0.5f;
  f.band = r.unit() - 0.5f;
}

void makeJob(Random& r, Job& j, Kind kind, bool ramp, int n) {
  const bool parallel = kind == ParallelBypassSecond || kind == ParallelBypassSecondLast || kind == ParallelFiltering;
  j.hasSecond = parallel || kind == SerialBypassLast;
  j.hasLast = kind != ParallelBypassSecond && kind != Single;
  j.parallel = parallel ? 1 + r.below(3) : 0;
  filterOf(r, j.filters[0], false);
  filterOf(r, j.filters[1], kind == ParallelBypassSecond || kind == ParallelBypassSecondLast);
  filterOf(r, j.filters[2], kind != ParallelFiltering);
  j.input.assign(n + guard, 5.0f);
  j.output.assign(n + guard, -3.0f);
  j.inPlace = r.below(2) == 0;
  j.hasRamp = ramp;
  j.gainFirst = r.unit();
  j.gainSecond = r.unit();
  j.amplitude = r.unit();
  j.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
}


struct PickCase {
  std::vector<Kind> kinds;  // job j has kinds[j % size]
  int count, n;
  bool ramp;
};

// Five calls on one kept set-up and, for comparison, the same calls without one; between calls
// every job gets new gains, amplitudes, coefficients and input (the shapes stay).
void runPickCase(const PickCase& c, uint32_t seed) {
  Random r{seed};
  const int n = c.n;
  std::vector<Job> kept(c.count);
  for (int j = 0; j < c.count; ++j) makeJob(r, kept[j], c.kinds[j % c.kinds.size()], c.ramp, n);
  std::vector<Job> fresh = kept, scalar = kept;
  auto lanes = std::make_unique<VoiceFilterLanes>();
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    for (int j = 0; j < c.count; ++j) {
      Job& k = kept[j];
      for (int i = 0; i < n; ++i) k.input[i] = 2.0f * r.unit() - 1.0f;
      if (call > 0) {
        k.gainFirst = r.below(4) == 0 ? 1.0f : r.unit() * 2.0f - 1.0f;
        k.gainSecond = r.unit() * 2.0f - 1.0f;
        k.amplitude = r.unit();
        k.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
        k.filters[0].cutoff = r.unit();
        k.filters[0].damping = r.unit();
      }
      fresh[j].input = scalar[j].input = k.input;
      fresh[j].gainFirst = scalar[j].gainFirst = k.gainFirst;
      fresh[j].gainSecond = scalar[j].gainSecond = k.gainSecond;
      fresh[j].amplitude = scalar[j].amplitude = k.amplitude;
      fresh[j].amplitudeStep = scalar[j].amplitudeStep = k.amplitudeStep;
      fresh[j].filters[0].cutoff = scalar[j].filters[0].cutoff = k.filters[0].cutoff;
      fresh[j].filters[0].damping = scalar[j].filters[0].damping = k.filters[0].damping;
    }
    runAndCompareJobs(kept, fresh, scalar, c.count, n, *lanes);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(FilterLanesLastPick, PassingLastUnitsRunAsTheScalarSequence) {
  const std::vector<PickCase> cases = {
      // Every lane a mix: the scatter mixes by the gains of each call.
      {{ParallelBypassSecond}, 1, 128, true},
      {{ParallelBypassSecond}, 8, 128, false},
      {{ParallelBypassSecondLast}, 13, 9, true},
      {{ParallelBypassSecond, ParallelBypassSecondLast}, 32, 70, true},
      // Mixes beside lanes taking a or b.
      {{ParallelBypassSecond, SingleBypassLast}, 11, 128, true},
      {{ParallelBypassSecond, SerialBypassLast, Single}, 24, 64, false},
      // No mix: the lanes take a or b.
      {{SerialBypassLast, SingleBypassLast}, 16, 128, true},
      {{SerialBypassLast, Single}, 5, 129, false},
      // One group's last unit filters, the others' pass on.
      {{ParallelBypassSecond, ParallelBypassSecond, ParallelBypassSecond, ParallelBypassSecond, ParallelBypassSecond,
        ParallelBypassSecond, ParallelBypassSecond, ParallelBypassSecond, ParallelFiltering},
       27, 128, true},
      // Beyond 32 jobs, the rest without the kept set-up.
      {{ParallelBypassSecond, SingleBypassLast, SerialBypassLast}, 40, 200, true},
  };
  uint32_t seed = 777;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].count << " jobs, " << cases[i].n << " samples");
    runPickCase(cases[i], seed++);
  }
}

}  // namespace
}  // namespace kalidor
