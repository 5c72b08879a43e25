// What processVoiceFilters promises for one job, run on the job's own filters and buffers one
// filter at a time: the reference the filter lane tests hold the lanes against.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "synth/engine_math.h"
#include "synth/filter.h"
#include "tests/support/bits.h"

namespace kalidor::test {

inline void scalarFilterJob(const VoiceFilterJob& job, int n) {
  if (job.parallel != 0 && job.second != nullptr) {
    std::vector<float> t(n);
    job.second->process(job.input, t.data(), n);
    job.first->process(job.input, job.output, n);
    for (int i = 0; i < n; ++i) job.output[i] = t[i] * job.gainSecond + job.output[i] * job.gainFirst;
  } else {
    job.first->process(job.input, job.output, n);
    if (job.second != nullptr) job.second->process(job.output, job.output, n);
  }
  if (job.last != nullptr) job.last->process(job.output, job.output, n);
  if (job.amplitude != nullptr) {
    for (int i = 0; i < n; ++i) {
      job.output[i] = job.output[i] * *job.amplitude;
      *job.amplitude += job.amplitudeStep;
    }
  }
}

// A job with its own filters and buffers, for holding the lanes against scalarFilterJob: three
// copies of one job (kept lanes, fresh lanes, scalar) run the same calls and must end the same.
struct FilterTestJob {
  StateVariableFilter filters[3];
  std::vector<float> input, output;
  bool inPlace, hasSecond, hasLast, hasRamp;
  int32_t parallel;
  float gainFirst, gainSecond, amplitude, amplitudeStep;
};

inline VoiceFilterJob jobOf(FilterTestJob& j) {
  return {j.input.data(), j.inPlace ? j.input.data() : j.output.data(),
          &j.filters[0],  j.hasSecond ? &j.filters[1] : nullptr,
          j.hasLast ? &j.filters[2] : nullptr, j.parallel,
          j.gainFirst,    j.gainSecond,
          j.hasRamp ? &j.amplitude : nullptr, j.amplitudeStep};
}

// Every input and output sample (the guard after the block too), the three filters' states and
// the amplitude, bit for bit.
inline void expectSameJob(const FilterTestJob& got, const FilterTestJob& want, int j) {
  int wrong = 0;
  for (size_t i = 0; i < got.input.size(); ++i) {
    if (!sameFloat(got.input[i], want.input[i]) && wrong++ < 3) ADD_FAILURE() << "job " << j << " input sample " << i;
    if (!sameFloat(got.output[i], want.output[i]) && wrong++ < 3) ADD_FAILURE() << "job " << j << " output sample " << i;
  }
  for (int f = 0; f < 3; ++f) {
    EXPECT_TRUE(sameFloat(got.filters[f].low, want.filters[f].low)) << "job " << j << " filter " << f;
    EXPECT_TRUE(sameFloat(got.filters[f].band, want.filters[f].band)) << "job " << j << " filter " << f;
  }
  EXPECT_EQ(floatBits(got.amplitude), floatBits(want.amplitude)) << "job " << j;
}

// One call of n samples: the kept jobs through the kept lanes, the fresh ones through lanes of
// their own, the scalar ones one filter at a time; then both lane results against the scalar.
// With narrow (and its own kept lanes), a fourth copy through the 128-bit lanes
// (processVoiceFiltersNarrow, which the AVX2 machines run nowhere else) against the scalar too.
inline void runAndCompareJobs(std::vector<FilterTestJob>& kept, std::vector<FilterTestJob>& fresh,
                              std::vector<FilterTestJob>& scalar, int count, int n, VoiceFilterLanes& lanes,
                              std::vector<FilterTestJob>* narrow = nullptr, VoiceFilterLanes* narrowLanes = nullptr) {
  std::vector<VoiceFilterJob> keptJobs, freshJobs, narrowJobs;
  for (int j = 0; j < count; ++j) {
    keptJobs.push_back(jobOf(kept[j]));
    freshJobs.push_back(jobOf(fresh[j]));
    if (narrow != nullptr) narrowJobs.push_back(jobOf((*narrow)[j]));
    scalarFilterJob(jobOf(scalar[j]), n);
  }
  processVoiceFilters(keptJobs.data(), count, n, lanes);
  processVoiceFilters(freshJobs.data(), count, n);
  if (narrow != nullptr) processVoiceFiltersNarrow(narrowJobs.data(), count, n, *narrowLanes);
  for (int j = 0; j < count; ++j) {
    expectSameJob(kept[j], scalar[j], j);
    expectSameJob(fresh[j], scalar[j], j);
    if (narrow != nullptr) {
      SCOPED_TRACE("128-bit lanes");
      expectSameJob((*narrow)[j], scalar[j], j);
    }
  }
}

}  // namespace kalidor::test
