// The filter lanes: processFilterJobs and processVoiceFilters against the scalar filter, for
// every job count a call takes in one or several runs of lanes, every mode, both routings of a
// second filter, last filters, block lengths around the lane width and the pass length, in-place
// and separate buffers, and inputs with NaN, infinities, subnormals and signed zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/filter.h"

namespace kalidor {
namespace {

// NaN where the scalar form gives NaN (the payload may differ), otherwise the same bits.
bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

struct Random {
  uint32_t state;
  uint32_t next() { return state = nextRandom(state); }
  float unit() { return frac23(next()); }  // 0..1
  int below(int n) { return static_cast<int>((next() >> 8) % static_cast<uint32_t>(n)); }
};

// Edge inputs placed among the random samples.
enum Signal { Plain, Edges };

void fillInput(Random& r, float* x, int n, Signal signal) {
  const float edges[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1.0e-40f,
                         -3.0e-39f,
                         std::numeric_limits<float>::denorm_min(),
                         -0.0f,
                         0.0f,
                         1.0e30f,
                         -1.0e-30f};
  for (int i = 0; i < n; ++i) {
    x[i] = 2.0f * r.unit() - 1.0f;
    if (signal == Edges && r.below(6) == 0) x[i] = edges[r.below(10)];
  }
}

// Any mode value (process uses its low 3 bits: 0, 6 and 7 bypass), cutoff, damping and states.
void randomFilter(Random& r, StateVariableFilter& f, Signal signal) {
  f = StateVariableFilter{};
  f.reset();
  f.mode = r.below(20) - 4;
  f.cutoff = r.unit();
  f.damping = r.unit();
  f.low = r.unit() - 0.5f;
  f.band = r.unit() - 0.5f;
  if (signal == Edges && r.below(8) == 0) f.low = 1.0e-39f;
}

void expectSameFilter(const StateVariableFilter& lanes, const StateVariableFilter& scalar, const char* what, int job) {
  EXPECT_TRUE(sameFloat(lanes.low, scalar.low)) << what << " low, job " << job << ": " << lanes.low << " vs " << scalar.low;
  EXPECT_TRUE(sameFloat(lanes.band, scalar.band)) << what << " band, job " << job << ": " << lanes.band << " vs " << scalar.band;
}

// The samples [0, n) of got equal the scalar result; the guard samples after them are untouched.
void expectSameSamples(const std::vector<float>& got, const std::vector<float>& want, int n, int job) {
  ASSERT_EQ(got.size(), want.size());
  int wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sameFloat(got[i], want[i]) && wrong++ < 3) {
      ADD_FAILURE() << "job " << job << " sample " << i << (static_cast<int>(i) >= n ? " (guard)" : "") << ": " << got[i]
                    << " vs " << want[i];
    }
  }
}

const int lengths[] = {1, 2, 7, 8, 9, 15, 64, 127, 128, 129, 200, 280, 300};
constexpr int guard = 16;

// ---- processFilterJobs ----

struct FilterJobsCase {
  int count, n;
  Signal signal;
};

void runFilterJobsCase(const FilterJobsCase& c, uint32_t seed) {
  Random r{seed};
  const int count = c.count, n = c.n;
  const int size = 2 * n + guard;  // room for a stride-2 job
  std::vector<StateVariableFilter> lanes(count), scalar(count);
  std::vector<std::vector<float>> inA(count), outA(count), inB(count), outB(count);
  std::vector<FilterJob> jobsA, jobsB;
  for (int j = 0; j < count; ++j) {
    randomFilter(r, lanes[j], c.signal);
    const bool stereo = r.below(5) == 0;
    lanes[j].stride = stereo ? 2 : 1;
    scalar[j] = lanes[j];
    inA[j].assign(size, 7.0f);
    fillInput(r, inA[j].data(), stereo ? 2 * n : n, c.signal);
    outA[j].assign(size, -9.0f);
    inB[j] = inA[j];
    outB[j] = outA[j];
    const bool inPlace = r.below(2) == 0;
    jobsA.push_back({&lanes[j], inA[j].data(), inPlace ? inA[j].data() : outA[j].data()});
    jobsB.push_back({&scalar[j], inB[j].data(), inPlace ? inB[j].data() : outB[j].data()});
  }
  processFilterJobs(jobsA.data(), count, n);
  for (int j = 0; j < count; ++j) scalar[j].process(jobsB[j].input, jobsB[j].output, n);
  for (int j = 0; j < count; ++j) {
    expectSameSamples(inA[j], inB[j], 2 * n, j);
    expectSameSamples(outA[j], outB[j], 2 * n, j);
    expectSameFilter(lanes[j], scalar[j], "filter", j);
    EXPECT_EQ(lanes[j].stride, scalar[j].stride);
  }
}

TEST(FilterLanes, FilterJobsRunAsTheScalarFilter) {
  uint32_t seed = 1;
  for (int count = 0; count <= 40; ++count) {
    for (int n : {1, 9, 128, 300}) {
      SCOPED_TRACE(testing::Message() << count << " jobs, " << n << " samples");
      runFilterJobsCase({count, n, Plain}, seed++);
    }
  }
  for (int n : lengths) {
    SCOPED_TRACE(testing::Message() << "edge values, " << n << " samples");
    runFilterJobsCase({27, n, Edges}, seed++);
  }
}

// ---- processVoiceFilters ----

// A job's filters and buffers, twice: one copy for the lanes, one for the scalar form.
struct VoiceCase {
  StateVariableFilter filters[3];
  std::vector<float> input, output;
  bool inPlace, hasSecond, hasLast;
  int32_t parallel;
  float gainFirst, gainSecond;
  bool hasRamp;
  float amplitude, amplitudeStep;
};

// The sequence processVoiceFilters promises, one filter after another.
void scalarVoice(VoiceCase& v, int n) {
  float* out = v.inPlace ? v.input.data() : v.output.data();
  StateVariableFilter* second = v.hasSecond ? &v.filters[1] : nullptr;
  if (v.parallel != 0 && second != nullptr) {
    std::vector<float> t(n);
    second->process(v.input.data(), t.data(), n);
    v.filters[0].process(v.input.data(), out, n);
    for (int i = 0; i < n; ++i) out[i] = t[i] * v.gainSecond + out[i] * v.gainFirst;
  } else {
    v.filters[0].process(v.input.data(), out, n);
    if (second != nullptr) second->process(out, out, n);
  }
  if (v.hasLast) v.filters[2].process(out, out, n);
  if (v.hasRamp) {
    for (int i = 0; i < n; ++i) {
      out[i] = out[i] * v.amplitude;
      v.amplitude += v.amplitudeStep;
    }
  }
}

VoiceFilterJob jobOf(VoiceCase& v) {
  return {v.input.data(),
          v.inPlace ? v.input.data() : v.output.data(),
          &v.filters[0],
          v.hasSecond ? &v.filters[1] : nullptr,
          v.hasLast ? &v.filters[2] : nullptr,
          v.parallel,
          v.gainFirst,
          v.gainSecond,
          v.hasRamp ? &v.amplitude : nullptr,
          v.amplitudeStep};
}

// routing: -1 mixed at random, else 0 single, 1 serial, 2 parallel for every job. Bit j of
// bypass: every job's filter j (first, second, last) has a bypassing mode.
void runVoiceCase(int count, int n, Signal signal, int routing, uint32_t seed, int bypass = 0) {
  Random r{seed};
  std::vector<VoiceCase> lanes(count);
  for (VoiceCase& v : lanes) {
    for (int j = 0; j < 3; ++j) {
      randomFilter(r, v.filters[j], signal);
      const int32_t bypassModes[3] = {FilterBypass, 6, 7};
      if (bypass & (1 << j)) v.filters[j].mode = bypassModes[r.below(3)];
    }
    v.input.assign(n + guard, 5.0f);
    fillInput(r, v.input.data(), n, signal);
    v.output.assign(n + guard, -3.0f);
    v.inPlace = r.below(3) != 0;
    const int route = routing >= 0 ? routing : r.below(3);
    v.hasSecond = route != 0;
    v.parallel = route == 2 ? 1 + r.below(3) : (r.below(4) == 0 ? 1 : 0);  // a parallel flag without a second filter is ignored
    if (route == 1) v.parallel = 0;
    v.hasLast = r.below(3) == 0;
    v.gainFirst = r.below(4) == 0 ? 1.0f : r.unit();
    v.gainSecond = r.below(4) == 0 ? 1.0f : r.unit();
    v.hasRamp = r.below(3) != 0;
    v.amplitude = r.unit();
    v.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
  }
  std::vector<VoiceCase> scalar = lanes;
  std::vector<VoiceFilterJob> jobs;
  for (VoiceCase& v : lanes) jobs.push_back(jobOf(v));
  processVoiceFilters(jobs.data(), count, n);
  for (VoiceCase& v : scalar) scalarVoice(v, n);
  for (int j = 0; j < count; ++j) {
    expectSameSamples(lanes[j].input, scalar[j].input, n, j);
    expectSameSamples(lanes[j].output, scalar[j].output, n, j);
    expectSameFilter(lanes[j].filters[0], scalar[j].filters[0], "first", j);
    expectSameFilter(lanes[j].filters[1], scalar[j].filters[1], "second", j);
    expectSameFilter(lanes[j].filters[2], scalar[j].filters[2], "last", j);
    EXPECT_EQ(floatBits(lanes[j].amplitude), floatBits(scalar[j].amplitude)) << "amplitude of job " << j;
  }
}

TEST(FilterLanes, VoiceFiltersRunAsTheScalarSequence) {
  uint32_t seed = 1000;
  for (int count = 0; count <= 40; ++count) {
    for (int n : {1, 9, 128, 300}) {
      SCOPED_TRACE(testing::Message() << count << " jobs, " << n << " samples");
      runVoiceCase(count, n, Plain, -1, seed++);
    }
  }
}

// Every job the same routing, so that all groups need the same stages (up to three passes of
// units), and the edge values in all block lengths.
TEST(FilterLanes, VoiceFiltersOneRoutingAndEdgeValues) {
  uint32_t seed = 5000;
  for (int routing = 0; routing < 3; ++routing) {
    for (int count : {1, 8, 17, 32, 33}) {
      SCOPED_TRACE(testing::Message() << "routing " << routing << ", " << count << " jobs");
      runVoiceCase(count, 128, Plain, routing, seed++);
    }
  }
  for (int n : lengths) {
    SCOPED_TRACE(testing::Message() << "edge values, " << n << " samples");
    runVoiceCase(32, n, Edges, -1, seed++);
  }
}

// Stages in which every lane passes its input on, alone and together, in every routing: the
// stages after them must read that input (the first stage's input, or the first or second
// stage's output) and the bypassing filters keep their states.
TEST(FilterLanes, VoiceFiltersWithBypassingStages) {
  uint32_t seed = 9000;
  for (int bypass = 1; bypass < 8; ++bypass) {
    for (int routing = -1; routing < 3; ++routing) {
      for (int count : {1, 8, 13, 32}) {
        for (int n : {9, 128}) {
          SCOPED_TRACE(testing::Message() << "bypass " << bypass << ", routing " << routing << ", " << count << " jobs, "
                                          << n << " samples");
          runVoiceCase(count, n, routing < 0 ? Edges : Plain, routing, seed++, bypass);
        }
      }
    }
  }
}

// A serial chain whose second filter rings on the first one's output: the second stage must see
// the first stage's sample, not its input, and the states must carry from one call to the next.
TEST(FilterLanes, SerialChainAcrossCalls) {
  VoiceCase v{};
  float p0[3] = {1, 70, 20}, p1[3] = {2, 90, 120}, p2[3] = {3, 40, 0};
  const SynthRates rates{};
  v.filters[0].reset();
  v.filters[0].setParams(p0, rates);
  v.filters[1].reset();
  v.filters[1].setParams(p1, rates);
  v.filters[2].reset();
  v.filters[2].setParams(p2, rates);
  v.inPlace = true;
  v.hasSecond = true;
  v.hasLast = true;
  v.parallel = 0;
  VoiceCase scalar = v;
  std::vector<float> lanesOut, scalarOut;
  for (int call = 0; call < 5; ++call) {
    v.input.assign(128 + guard, 0.0f);
    v.input[0] = call == 0 ? 1.0f : 0.0f;  // an impulse, then the ringing
    scalar.input = v.input;
    VoiceFilterJob job = jobOf(v);
    processVoiceFilters(&job, 1, 128);
    scalarVoice(scalar, 128);
    lanesOut.insert(lanesOut.end(), v.input.begin(), v.input.begin() + 128);
    scalarOut.insert(scalarOut.end(), scalar.input.begin(), scalar.input.begin() + 128);
  }
  expectSameSamples(lanesOut, scalarOut, 5 * 128, 0);
  EXPECT_NE(lanesOut.back(), 0.0f);  // still ringing in the fifth call
}

}  // namespace
}  // namespace kalidor
