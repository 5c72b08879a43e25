// The state-variable filter (two passes per sample, five outputs) and the ten-type distortion unit
// that voices and channels share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

enum FilterMode : int32_t { FilterBypass = 0, FilterLowPass = 1, FilterBandPass = 2, FilterHighPass = 3, FilterNotch = 4, FilterPeak = 5 };

struct StateVariableFilter {
  int32_t mode;    // FilterMode; only the low 3 bits are used
  float cutoff;    // frequency coefficient f
  float damping;   // q = 1 - resonance / 128
  float low;       // low-pass state
  float band;      // band-pass state
  int32_t stride;  // 1 for a mono buffer, 2 for one side of an interleaved stereo buffer
  Exp2Memo cutoffCurve;  // conversion of setParams

  void reset();
  // p: mode, cutoff, resonance (0..128).
  void setParams(const float* p, const SynthRates& rates);
  // input and output step by stride and may be the same buffer.
  void process(const float* input, float* output, int n);
};

// One filter run for processFilterJobs: the filter and its input and output of n samples.
struct FilterJob {
  StateVariableFilter* filter;
  const float* input;
  float* output;
};

// Runs each job exactly as job.filter->process(job.input, job.output, n), eight filters at a time
// in the lanes of one vector. No job may write a buffer that another job of the same call reads.
void processFilterJobs(const FilterJob* jobs, int count, int n);

// One voice's filter section for processVoiceFilters.
struct VoiceFilterJob {
  const float* input;           // n samples
  float* output;                // n samples; may be input
  StateVariableFilter* first;   // runs on the input
  StateVariableFilter* second;  // null, or runs on the input (parallel) or on first's output
  StateVariableFilter* last;    // null, or runs on the result
  int32_t parallel;             // non-zero: the result is second × gainSecond + first × gainFirst
  float gainFirst;
  float gainSecond;
  float* amplitude;             // null, or the result is multiplied by an amplitude ramp (below)
  float amplitudeStep;
};

// The lane set-up of processVoiceFilters, kept from one call to the next: plain data, valid zeroed
// (it then holds no set-up). Defined in filter.cpp's terms below.
struct VoiceFilterLanes;

// Runs each job exactly as
//   parallel (and a second filter): second->process(input, t, n); first->process(input, output, n);
//             output[i] = t[i] * gainSecond + output[i] * gainFirst;
//   else:     first->process(input, output, n); second->process(output, output, n) if given;
//   then last->process(output, output, n) if given;
//   then, with an amplitude: output[i] = output[i] × a_i, where a_0 = *amplitude and
//   a_(i+1) = a_i + amplitudeStep, and *amplitude = a_n afterwards.
// The filters of up to 32 jobs run together in vector lanes, the later filters of a job a sample
// behind the earlier ones in the same pass. The jobs share no buffer and no filter; every filter
// has stride 1.
void processVoiceFilters(const VoiceFilterJob* jobs, int count, int n);
// The same, keeping the set-up of the lanes in `kept` for the next call: while the first 32 jobs
// have the same filters, modes, routings and ramps in the same order, only their coefficients,
// states, gains, amplitudes and buffers are read again.
void processVoiceFilters(const VoiceFilterJob* jobs, int count, int n, VoiceFilterLanes& kept);
// The same in the 128-bit lanes whatever the processor, with the same results: for the tests, since
// processVoiceFilters runs only the AVX2 forms where the processor has them.
void processVoiceFiltersNarrow(const VoiceFilterJob* jobs, int count, int n, VoiceFilterLanes& kept);

enum DistortionType : int32_t {
  DistOff = 0, DistArctangent = 1, DistClip = 2, DistCrush = 3, DistDecimate = 4,
  DistLowPass = 5, DistBandPass = 6, DistHighPass = 7, DistNotch = 8, DistPeak = 9
};

struct Distortion {
  int32_t type;          // DistortionType
  float gain;            // input gain
  float outputScale;     // level after shaping
  float bias;            // offset added after the gain
  float crushScale;      // input scale before quantising
  int32_t crushStep;     // integer multiplier after quantising
  int32_t crushMask;     // XOR mask on the quantised value
  uint32_t holdPhase;    // phase of the hold clock
  uint32_t holdStep;     // hold clock step per sample
  float heldLeft;        // held sample (mono, or left)
  float heldRight;       // held right sample
  StateVariableFilter filterA;  // mono, or left
  StateVariableFilter filterB;  // right
  Exp2Memo gainCurve, holdCurve;  // conversions of setParams

  void reset();
  // p: type, gain, parameter A, parameter B (0..128).
  void setParams(const float* p, const SynthRates& rates);
  void processMono(float* buffer, int n);
  // n interleaved stereo frames.
  void processStereo(float* buffer, int n);
};

// ---- The lane set-up that processVoiceFilters keeps (its parts are filter.cpp's) ----

namespace voicelanes {

using Lanes = float __attribute__((vector_size(32)));
using LaneBits = int32_t __attribute__((vector_size(32)));
constexpr int laneCount = 8;
constexpr int slotCount = 32;
constexpr int groupCount = slotCount / laneCount;
constexpr int chunkLength = 64;  // samples per pass (the stage buffers then stay within the first-level cache)

struct StageBuffers {
  Lanes x[groupCount][chunkLength];  // the inputs, then the third stage's results
  Lanes first[groupCount][chunkLength];
  Lanes second[groupCount][chunkLength];
};

// One stage of one group: eight filters in lanes.
struct StageUnit {
  Lanes f, q, L, B;
  LaneBits isLow, isBand, isHigh, isNotch, isPeak;
  LaneBits takeA, takeB;  // -1: the lane's input is a (takeA) or b (takeB); else b × gainB + a × gainA
  Lanes gainA, gainB;
  int32_t input;    // UnitInput
  int32_t outputs;  // UnitOutput bits: what the lanes of the unit take (absent lanes take nothing)
  int32_t select;   // UnitSelect of outputs
  int32_t stage;    // 0, 1 or 2
  int32_t group;
  int32_t mixes;    // non-zero: some lane mixes a and b by the gains
  const Lanes* a;
  const Lanes* b;
  Lanes* out;
  // Per lane, where its cutoff, damping, low and band are read (a filter's four floats from its
  // cutoff on) and where its low and band go back afterwards: for a lane passing its input on, four
  // zeros (zeroSamples) and a scratch row (VoiceFilterLanes::unused).
  const float* coefficients[laneCount];
  float* states[laneCount];
};

// What the set-up of one call read of each job: its filters, its parallel word and its amplitude
// (the modes of its filters are in VoiceFilterLanes::modes).
struct JobShape {
  const StateVariableFilter* filter[3];
  const float* amplitude;
  int32_t parallel;
};

}  // namespace voicelanes

struct VoiceFilterLanes {
  voicelanes::StageBuffers buffers;
  voicelanes::StageUnit units[3 * voicelanes::groupCount];
  int32_t unitCount;
  int32_t groups;
  int32_t jobCount;                                 // of the set-up; 0: none
  int32_t parallelJobs;                             // of the set-up's jobs, those with a parallel mix
  voicelanes::JobShape shapes[voicelanes::slotCount];  // of the set-up's jobs in their order
  // The set-up's filters, those of each job in turn, and their modes when it was made.
  int32_t modeCount;
  const StateVariableFilter* modeFilters[3 * voicelanes::slotCount];
  int32_t modes[3 * voicelanes::slotCount];
  int8_t slotOf[voicelanes::slotCount];             // job j sits in slot slotOf[j]
  int32_t lanes[voicelanes::groupCount];            // filled lanes of each group
  const voicelanes::Lanes* results[voicelanes::groupCount];  // the last stage's output of each group
  // Non-zero (the unit's input): the group's last unit only passes its selected input on, and does
  // so as the group's results leave the lanes; it is then lastUnit[g], not among units.
  int32_t lastPick[voicelanes::groupCount];
  voicelanes::StageUnit lastUnit[voicelanes::groupCount];
  // The unit that mixes group g's parallel jobs by their gains (lastUnit[g] or one of units), or
  // null: where readValues puts the gains.
  voicelanes::StageUnit* mixUnit[voicelanes::groupCount];
  // The passes over each chunk: passTake[p] units from the end of the passes before, all of them
  // reading a alone where passPlain[p] (at most 3 × groupCount units, 6 a pass).
  int32_t passCount;
  int8_t passTake[2];
  int8_t passPlain[2];
  // Non-zero: one unit at most, on its group's inputs, and no pick in the scatter, so the groups
  // run one after another, each block of samples gathered, filtered and scattered in turn; the
  // unit of group g is then units[fusedUnit[g]] (-1: none, the group's inputs pass on).
  int32_t fused;
  int8_t fusedUnit[voicelanes::groupCount];
  int32_t ramp[voicelanes::groupCount];             // non-zero: the group's results times amp (below)
  voicelanes::Lanes amp[voicelanes::groupCount], ampStep[voicelanes::groupCount];  // 1 and 0 in lanes without a ramp
  float* amplitude[voicelanes::slotCount];          // where the slot's ramp ends, or unusedAmplitude
  float unusedAmplitude;                            // where the amplitudes of slots without a ramp go
  // The jobs' buffers by slot; an absent slot has those of its group's first slot (the lanes write
  // their rows from the last down to the first, so the first slot's samples stay). Eight more, so
  // that the absent slots take their buffers in one run of eight.
  const float* inputs[voicelanes::slotCount + voicelanes::laneCount];
  float* outputs[voicelanes::slotCount + voicelanes::laneCount];
  float unused[voicelanes::chunkLength];            // scratch: the states of lanes without a filter
};

}  // namespace kalidor
