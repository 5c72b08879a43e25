// The state-variable filter (two passes per sample, five outputs) and the ten-type distortion unit
// that voices and channels share.
#pragma once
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

}  // namespace kalidor
