// What processVoiceFilters promises for one job, run on the job's own filters and buffers one
// filter at a time: the reference the filter lane tests hold the lanes against.
#pragma once
#include <vector>

#include "synth/filter.h"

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

}  // namespace kalidor::test
