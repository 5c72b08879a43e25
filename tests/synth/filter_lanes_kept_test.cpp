// The set-up processVoiceFilters keeps from call to call: what it compares to decide whether the
// set-up still holds (the filters, the parallel words, the amplitudes' addresses, then the filters'
// modes), against changes of one job between calls that keep its filters, and against jobs whose
// filters are gone (the set-up must not read them); the jobs that filter nothing in the last
// groups; the absent slots of a last group. Every call's samples, states and amplitudes against
// the scalar sequence, in the 256- and the 128-bit lanes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "synth/filter.h"
#include "tests/support/bits.h"
#include "tests/support/filter_jobs.h"

namespace kalidor {
namespace {

using test::FilterTestJob;
using test::Random;
using test::runAndCompareJobs;

constexpr int guard = 16;

// Job j: single, serial or parallel (by j % 3), a last filter on every second job, a ramp on
// every fourth but one; modes that filter, random coefficients and states.
void makeJob(Random& r, FilterTestJob& t, int j, int n) {
  for (StateVariableFilter& f : t.filters) {
    f = StateVariableFilter{};
    f.reset();
    f.mode = FilterLowPass + r.below(5);
    f.cutoff = r.unit();
    f.damping = r.unit();
    f.low = r.unit() - 0.5f;
    f.band = r.unit() - 0.5f;
  }
  t.hasSecond = j % 3 != 0;
  t.parallel = j % 3 == 2 ? 1 : 0;
  t.hasLast = j % 2 == 0;
  t.hasRamp = j % 4 != 1;
  t.inPlace = j % 5 == 0;
  t.gainFirst = r.unit();
  t.gainSecond = r.unit();
  t.amplitude = r.unit();
  t.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
  t.input.assign(n + guard, 0.0f);
  t.output.assign(n + guard, 0.0f);
}

void fillInputs(Random& r, std::vector<FilterTestJob>& jobs, std::vector<FilterTestJob>* copies[], int copyCount) {
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (float& x : jobs[j].input) x = 2.0f * r.unit() - 1.0f;
    for (int c = 0; c < copyCount; ++c) (*copies[c])[j].input = jobs[j].input;
  }
}

// One change to a job that keeps its filters.
struct KeptCase {
  const char* what;
  void (*change)(FilterTestJob&);
};

const KeptCase keptCases[] = {
    {"first filter's mode with the same low bits", [](FilterTestJob& t) { t.filters[0].mode += 8; }},
    {"first filter bypasses by mode 6", [](FilterTestJob& t) { t.filters[0].mode = 6; }},
    {"first filter's mode to another that filters",
     [](FilterTestJob& t) { t.filters[0].mode = t.filters[0].mode == FilterPeak ? FilterLowPass : t.filters[0].mode + 1; }},
    {"second filter bypasses by mode 0", [](FilterTestJob& t) { t.filters[1].mode = FilterBypass; }},
    {"last filter bypasses by mode 7", [](FilterTestJob& t) { t.filters[2].mode = 7; }},
    {"parallel word 1 to 2", [](FilterTestJob& t) { t.parallel = t.parallel != 0 ? 2 : 0; }},
    {"serial to parallel and back", [](FilterTestJob& t) { t.parallel = t.parallel != 0 ? 0 : 1; }},
    {"ramp on or off", [](FilterTestJob& t) { t.hasRamp = !t.hasRamp; }},
    {"second filter dropped", [](FilterTestJob& t) { t.hasSecond = false; }},
    {"last filter added or dropped", [](FilterTestJob& t) { t.hasLast = !t.hasLast; }},
};

// Four calls on one kept set-up: as made, the change on some jobs (two calls), each job as made
// again; the same jobs in fresh lanes, in the 128-bit lanes and one filter at a time alongside.
TEST(FilterLanesKept, ChangesThatKeepTheFilters) {
  for (const int count : {5, 12, 27}) {
    for (const KeptCase& c : keptCases) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << count << " jobs");
      constexpr int n = 128;
      Random r{static_cast<uint32_t>(700 + count)};
      std::vector<FilterTestJob> kept(count);
      for (int j = 0; j < count; ++j) makeJob(r, kept[j], j, n);
      const std::vector<FilterTestJob> made = kept;
      std::vector<FilterTestJob> fresh = kept, scalar = kept, narrow = kept;
      std::vector<FilterTestJob>* copies[] = {&fresh, &scalar, &narrow};
      auto lanes = std::make_unique<VoiceFilterLanes>();
      auto narrowLanes = std::make_unique<VoiceFilterLanes>();
      for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(testing::Message() << "call " << call);
        for (int j = 0; j < count && (call == 1 || call == 3); j += 3) {
          // the change on the jobs 0, 3, 6, ...; undone (the filters' modes and the routing as made)
          for (std::vector<FilterTestJob>* v : {&kept, &fresh, &scalar, &narrow}) {
            FilterTestJob& t = (*v)[j];
            if (call == 1) {
              c.change(t);
            } else {
              for (int f = 0; f < 3; ++f) t.filters[f].mode = made[j].filters[f].mode;
              t.parallel = made[j].parallel;
              t.hasRamp = made[j].hasRamp;
              t.hasSecond = made[j].hasSecond;
              t.hasLast = made[j].hasLast;
            }
          }
        }
        fillInputs(r, kept, copies, 3);
        runAndCompareJobs(kept, fresh, scalar, count, n, *lanes, &narrow, narrowLanes.get());
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// A kept set-up whose jobs' filters are freed before the next call, with other jobs (as many, or
// another number) in new storage: the set-up is made again without reading the freed filters
// (the sanitizer build catches a read), and the results are the new jobs' own.
TEST(FilterLanesKept, JobsWhoseFiltersAreGone) {
  struct GoneCase {
    int before, after;
  };
  const GoneCase cases[] = {{9, 9}, {9, 16}, {20, 3}, {32, 32}};
  for (const GoneCase& g : cases) {
    SCOPED_TRACE(testing::Message() << g.before << " jobs, then " << g.after);
    constexpr int n = 70;
    Random r{static_cast<uint32_t>(31 * g.before + g.after)};
    auto lanes = std::make_unique<VoiceFilterLanes>();
    auto narrowLanes = std::make_unique<VoiceFilterLanes>();
    std::unique_ptr<std::vector<FilterTestJob>> previous;
    for (int round = 0; round < 2; ++round) {
      const int count = round == 0 ? g.before : g.after;
      auto kept = std::make_unique<std::vector<FilterTestJob>>(count);
      for (int j = 0; j < count; ++j) makeJob(r, (*kept)[j], j + round, n);
      previous.reset();  // the filters of the set-up's jobs gone, the new ones elsewhere
      std::vector<FilterTestJob> fresh = *kept, scalar = *kept, narrow = *kept;
      std::vector<FilterTestJob>* copies[] = {&fresh, &scalar, &narrow};
      for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", call " << call);
        fillInputs(r, *kept, copies, 3);
        runAndCompareJobs(*kept, fresh, scalar, count, n, *lanes, &narrow, narrowLanes.get());
        if (testing::Test::HasFailure()) return;
      }
      previous = std::move(kept);
    }
  }
}

// Jobs of a first filter only, some of them passing their input on: those fill the last groups,
// so that a group of them needs no unit. Each case: the units of the set-up, then the results
// against the scalar sequence; then the same jobs all filtering (another set-up, one unit more
// for each group that had none).
TEST(FilterLanesKept, JobsFilteringNothingFillTheLastGroups) {
  struct SlotCase {
    int count, bypassEvery, units;  // job j bypasses where j % bypassEvery == 1
  };
  const SlotCase cases[] = {{24, 3, 2}, {30, 4, 3}, {32, 1, 0}, {9, 9, 1}, {17, 2, 2}};
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " jobs, every " << c.bypassEvery << " bypassing");
    constexpr int n = 128;
    const int32_t bypassModes[3] = {FilterBypass, 6, 7};
    Random r{static_cast<uint32_t>(c.count * 7 + c.bypassEvery)};
    std::vector<FilterTestJob> kept(c.count);
    for (int j = 0; j < c.count; ++j) {
      makeJob(r, kept[j], j, n);
      kept[j].hasSecond = kept[j].hasLast = false;
      if (c.bypassEvery == 1 || j % c.bypassEvery == 1) kept[j].filters[0].mode = bypassModes[j % 3];
    }
    std::vector<FilterTestJob> fresh = kept, scalar = kept, narrow = kept;
    std::vector<FilterTestJob>* copies[] = {&fresh, &scalar, &narrow};
    auto lanes = std::make_unique<VoiceFilterLanes>();
    auto narrowLanes = std::make_unique<VoiceFilterLanes>();
    fillInputs(r, kept, copies, 3);
    runAndCompareJobs(kept, fresh, scalar, c.count, n, *lanes, &narrow, narrowLanes.get());
    EXPECT_EQ(lanes->unitCount, c.units);
    EXPECT_EQ(lanes->groups, (c.count + 7) / 8);
    for (std::vector<FilterTestJob>* v : {&kept, &fresh, &scalar, &narrow}) {
      for (FilterTestJob& t : *v) t.filters[0].mode = FilterLowPass + (&t - v->data()) % 5;
    }
    fillInputs(r, kept, copies, 3);
    runAndCompareJobs(kept, fresh, scalar, c.count, n, *lanes, &narrow, narrowLanes.get());
    EXPECT_EQ(lanes->unitCount, (c.count + 7) / 8);
  }
}

// A last group with absent slots: those read the rows of the group's first job and write into its
// output before it does, so its samples must stay its own, in place or not, in the staged passes
// (several units) and in the fused run (one unit: single jobs, eight filtering at most), for block
// lengths within one chunk and beyond it.
TEST(FilterLanesKept, AbsentSlotsOfTheLastGroup) {
  struct PartCase {
    int count;
    bool fused;
  };
  const PartCase cases[] = {{1, true}, {7, true}, {9, true}, {15, false}, {20, false}, {31, false}};
  for (const PartCase& c : cases) {
    for (const bool inPlace : {false, true}) {
      for (const int n : {5, 64, 131}) {
        SCOPED_TRACE(testing::Message() << c.count << " jobs, " << (inPlace ? "in place" : "separate") << ", " << n
                                        << " samples");
        Random r{static_cast<uint32_t>(c.count * 131 + n + inPlace)};
        std::vector<FilterTestJob> kept(c.count);
        for (int j = 0; j < c.count; ++j) {
          makeJob(r, kept[j], j, n);
          if (c.fused) {
            // one unit in all: the first eight filter, the others pass their inputs on
            kept[j].hasSecond = kept[j].hasLast = false;
            if (j >= 8) kept[j].filters[0].mode = FilterBypass;
          }
          kept[j].inPlace = j == (c.count - 1) / 8 * 8 ? inPlace : j % 2 == 0;
        }
        std::vector<FilterTestJob> fresh = kept, scalar = kept, narrow = kept;
        std::vector<FilterTestJob>* copies[] = {&fresh, &scalar, &narrow};
        auto lanes = std::make_unique<VoiceFilterLanes>();
        auto narrowLanes = std::make_unique<VoiceFilterLanes>();
        for (int call = 0; call < 2; ++call) {
          fillInputs(r, kept, copies, 3);
          runAndCompareJobs(kept, fresh, scalar, c.count, n, *lanes, &narrow, narrowLanes.get());
          EXPECT_EQ(lanes->fused != 0, c.fused);
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kalidor
