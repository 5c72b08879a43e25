// The filter lanes: processFilterJobs and processVoiceFilters against the scalar filter, for
// every job count a call takes in one or several runs of lanes, every mode, both routings of a
// second filter, last filters, block lengths around the lane width and the pass length, in-place
// and separate buffers, and inputs with NaN, infinities, subnormals and signed zeros; the set-up
// kept from call to call against every change a voice makes between blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "synth/filter.h"
#include "tests/support/bits.h"
#include "tests/support/filter_jobs.h"

namespace kalidor {
namespace {

using test::sameFloat;
using test::scalarFilterJob;
using test::Random;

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
// bypass: every job's filter j (first, second, last) has a bypassing mode. modes: if not empty,
// the modes every filter takes one of.
void runVoiceCase(int count, int n, Signal signal, int routing, uint32_t seed, int bypass = 0,
                  const std::vector<int32_t>& modes = {}) {
  Random r{seed};
  std::vector<VoiceCase> lanes(count);
  for (VoiceCase& v : lanes) {
    for (int j = 0; j < 3; ++j) {
      randomFilter(r, v.filters[j], signal);
      const int32_t bypassModes[3] = {FilterBypass, 6, 7};
      if (!modes.empty()) v.filters[j].mode = modes[r.below(static_cast<int>(modes.size()))];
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

// Stages whose lanes take only two or three of the outputs (and the input), in every routing: each
// lane must get its own mode's output whichever outputs the other lanes of its stage take.
TEST(FilterLanes, VoiceFiltersWithFewOutputsPerStage) {
  const std::vector<std::vector<int32_t>> sets = {
      {FilterBypass, FilterLowPass, FilterHighPass}, {FilterLowPass, FilterBandPass, FilterHighPass},
      {FilterBypass, FilterHighPass, FilterNotch},   {FilterBypass, FilterLowPass, FilterBandPass},
      {FilterLowPass, FilterHighPass},               {FilterBypass, FilterPeak},
      {FilterBandPass, FilterNotch, FilterPeak},     {FilterBypass, FilterLowPass, FilterBandPass, FilterHighPass},
      {FilterBypass, FilterBandPass, FilterHighPass}, {FilterBandPass, FilterHighPass},
      // Low, band or high with a notch or a peak, but not both: a stage taking any output picks
      // each of the two only where some lane takes it.
      {FilterLowPass, FilterBandPass, FilterNotch},  {FilterBypass, FilterHighPass, FilterPeak}};
  uint32_t seed = 12000;
  for (const std::vector<int32_t>& modes : sets) {
    for (int routing = -1; routing < 3; ++routing) {
      for (int count : {3, 8, 20}) {
        SCOPED_TRACE(testing::Message() << "modes " << modes[0] << " of " << modes.size() << ", routing " << routing
                                        << ", " << count << " jobs");
        runVoiceCase(count, 70, routing < 0 ? Edges : Plain, routing, seed++, 0, modes);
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

// ---- processVoiceFilters with a kept set-up ----

// A random voice as runVoiceCase makes them, with buffers for up to `size` samples; mostly low- or
// band-pass filters, so that different voices often have jobs of the same shape.
void randomVoice(Random& r, VoiceCase& v, int size) {
  for (StateVariableFilter& f : v.filters) {
    randomFilter(r, f, Plain);
    if (r.below(4) != 0) f.mode = FilterLowPass + r.below(2);
  }
  v.input.assign(size, 5.0f);
  v.output.assign(size, -3.0f);
  v.inPlace = r.below(3) != 0;
  const int route = r.below(3);
  v.hasSecond = route != 0;
  v.parallel = route == 2 ? 1 + r.below(3) : (r.below(4) == 0 ? 1 : 0);
  if (route == 1) v.parallel = 0;
  v.hasLast = r.below(3) == 0;
  v.gainFirst = r.unit();
  v.gainSecond = r.unit();
  v.hasRamp = r.below(3) != 0;
  v.amplitude = r.unit();
  v.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
}

// One change a voice can make between two blocks, the same on both copies: new coefficients, a
// restart (states cleared, maybe another mode), another mode (bypassing ones among them), another
// routing, last filter or ramp, other gains and amplitude, other buffers, or a new voice in the
// place of the old one.
void changeVoice(Random& r, VoiceCase& a, VoiceCase& b, int size) {
  StateVariableFilter& fa = a.filters[r.below(3)];
  StateVariableFilter& fb = b.filters[&fa - a.filters];
  switch (r.below(9)) {
    case 0:
      fa.cutoff = fb.cutoff = r.unit();
      fa.damping = fb.damping = r.unit();
      break;
    case 1:
      fa.low = fb.low = 0.0f;
      fa.band = fb.band = 0.0f;
      if (r.below(2) == 0) fa.mode = fb.mode = r.below(20) - 4;
      break;
    case 2: fa.mode = fb.mode = r.below(2) == 0 ? r.below(20) - 4 : FilterLowPass + r.below(2); break;
    case 3:
      // Also with the filter in mode 0, whose mode says no more than an absent filter's.
      if (r.below(2) == 0) a.filters[1].mode = b.filters[1].mode = FilterBypass;
      a.hasSecond = b.hasSecond = !a.hasSecond;
      break;
    case 4: a.parallel = b.parallel = a.parallel != 0 ? 0 : 1 + r.below(3); break;
    case 5:
      if (r.below(2) == 0) a.filters[2].mode = b.filters[2].mode = FilterBypass;
      a.hasLast = b.hasLast = !a.hasLast;
      break;
    case 6: a.hasRamp = b.hasRamp = !a.hasRamp; break;
    case 7:
      a.gainFirst = b.gainFirst = r.unit();
      a.gainSecond = b.gainSecond = r.unit();
      a.amplitude = b.amplitude = r.unit();
      a.amplitudeStep = b.amplitudeStep = (r.unit() - 0.5f) * 0.01f;
      a.inPlace = b.inPlace = !a.inPlace;
      break;
    default:
      randomVoice(r, a, size);
      b = a;
      break;
  }
}

// Calls on a kept set-up, most of them with jobs of the same shapes as the call before, the
// others after one change: to a voice (above), to the order of the jobs, or to their number
// (beyond 32 too, where the jobs after the first 32 run without a kept set-up). Every call's
// samples, states and amplitudes must be those of the scalar sequence.
TEST(FilterLanes, KeptSetUpFollowsEveryChangeBetweenCalls) {
  constexpr int pool = 40, size = 300 + guard;
  Random r{4242};
  std::vector<VoiceCase> lanes(pool);
  for (VoiceCase& v : lanes) randomVoice(r, v, size);
  std::vector<VoiceCase> scalar = lanes;
  std::vector<int> order;
  for (int j = 0; j < 20; ++j) order.push_back(j);
  auto kept = std::make_unique<VoiceFilterLanes>();
  for (int call = 0; call < 600; ++call) {
    const int what = r.below(10);
    if (what < 5) {
      // the same shapes as the call before
    } else if (what < 8) {
      const int i = order[r.below(static_cast<int>(order.size()))];
      changeVoice(r, lanes[i], scalar[i], size);
    } else if (what == 8) {
      std::swap(order[r.below(static_cast<int>(order.size()))], order[r.below(static_cast<int>(order.size()))]);
    } else {
      const bool grow = order.size() < 2 || (order.size() < static_cast<size_t>(pool) && r.below(2) == 0);
      if (grow) {
        std::vector<int> unused;
        for (int i = 0; i < pool; ++i) {
          bool used = false;
          for (int j : order) used |= j == i;
          if (!used) unused.push_back(i);
        }
        order.insert(order.begin() + r.below(static_cast<int>(order.size()) + 1),
                     unused[r.below(static_cast<int>(unused.size()))]);
      } else {
        order.erase(order.begin() + r.below(static_cast<int>(order.size())));
      }
    }
    const int n = r.below(6) == 0 ? lengths[r.below(13)] : 128;
    const Signal signal = r.below(4) == 0 ? Edges : Plain;
    std::vector<VoiceFilterJob> jobs;
    for (int i : order) {
      fillInput(r, lanes[i].input.data(), n, signal);
      scalar[i].input = lanes[i].input;
      jobs.push_back(jobOf(lanes[i]));
    }
    SCOPED_TRACE(testing::Message() << "call " << call << ", " << order.size() << " jobs, " << n << " samples");
    processVoiceFilters(jobs.data(), static_cast<int>(jobs.size()), n, *kept);
    for (int i : order) scalarVoice(scalar[i], n);
    for (int i : order) {
      expectSameSamples(lanes[i].input, scalar[i].input, n, i);
      expectSameSamples(lanes[i].output, scalar[i].output, n, i);
      for (int f = 0; f < 3; ++f) expectSameFilter(lanes[i].filters[f], scalar[i].filters[f], "filter", i);
      EXPECT_EQ(floatBits(lanes[i].amplitude), floatBits(scalar[i].amplitude)) << "amplitude of job " << i;
    }
    if (testing::Test::HasFailure()) break;
  }
}

// Jobs of exactly the same shapes (modes, routing, ramp) but another filter in one place, or in
// another order: the kept set-up must follow the filters, not the shapes.
TEST(FilterLanes, KeptSetUpFollowsTheFiltersOfJobsOfTheSameShape) {
  struct Bank {
    StateVariableFilter filters[6];
    float buffers[2][128];
    float amplitudes[2];
  };
  Random r{99};
  Bank lanes{};
  for (StateVariableFilter& f : lanes.filters) {
    randomFilter(r, f, Plain);
    f.mode = FilterLowPass;
  }
  lanes.amplitudes[0] = 0.5f;
  lanes.amplitudes[1] = 0.75f;
  Bank scalar = lanes;
  auto kept = std::make_unique<VoiceFilterLanes>();
  // Job j's filters at places 0..2 (first, second, last) are filters[place[j][p]].
  auto run = [&](const int place[2][3], const int jobOrder[2]) {
    for (int b = 0; b < 2; ++b) {
      for (int i = 0; i < 128; ++i) lanes.buffers[b][i] = scalar.buffers[b][i] = 2.0f * r.unit() - 1.0f;
    }
    VoiceFilterJob a[2], s[2];
    for (int j = 0; j < 2; ++j) {
      const int v = jobOrder[j];
      a[j] = {lanes.buffers[v], lanes.buffers[v], &lanes.filters[place[v][0]], &lanes.filters[place[v][1]],
              &lanes.filters[place[v][2]], 0, 1.0f, 1.0f, &lanes.amplitudes[v], 0.001f};
      s[j] = {scalar.buffers[v], scalar.buffers[v], &scalar.filters[place[v][0]], &scalar.filters[place[v][1]],
              &scalar.filters[place[v][2]], 0, 1.0f, 1.0f, &scalar.amplitudes[v], 0.001f};
    }
    processVoiceFilters(a, 2, 128, *kept);
    for (const VoiceFilterJob& job : s) scalarFilterJob(job, 128);
    for (int b = 0; b < 2; ++b) {
      for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(sameFloat(lanes.buffers[b][i], scalar.buffers[b][i])) << "buffer " << b << " sample " << i;
      }
      EXPECT_EQ(floatBits(lanes.amplitudes[b]), floatBits(scalar.amplitudes[b]));
    }
    for (int f = 0; f < 6; ++f) expectSameFilter(lanes.filters[f], scalar.filters[f], "filter", f);
  };
  const int places[2][3] = {{0, 1, 2}, {3, 4, 5}};
  const int inOrder[2] = {0, 1}, swapped[2] = {1, 0};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(testing::Message() << "filter place " << p);
    int exchanged[2][3] = {{0, 1, 2}, {3, 4, 5}};
    std::swap(exchanged[0][p], exchanged[1][p]);
    run(places, inOrder);
    run(exchanged, inOrder);
    run(places, inOrder);
  }
  SCOPED_TRACE("jobs in the other order");
  run(places, swapped);
  run(places, inOrder);
}

}  // namespace
}  // namespace kalidor
