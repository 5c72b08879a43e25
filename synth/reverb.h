// The master reverb: four combs with alternating input signs and two allpasses per side, a low cut,
// fed by the mono reverb send bus and added into the master bus.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

constexpr int reverbLineLengths[12] = {1309, 1635, 1811, 1926, 220, 74,    // left combs 1-4, allpasses 1-2
                                       1327, 1631, 1833, 1901, 205, 77};   // right
constexpr int reverbLineTotal = 1309 + 1635 + 1811 + 1926 + 220 + 74 + 1327 + 1631 + 1833 + 1901 + 205 + 77;

// What follows the reverb on the master bus, frame by frame: another unit's output added after
// the reverb's (the global delay), then the master tone filter: a low cut (the difference d from
// its state, low += lowCoeff × d) and a high cut (high += highCoeff × (d - high)), bypassed when
// highCoeff is 1 (the output is d, the high-cut states stay).
struct MasterTail {
  const float* added;  // interleaved frames added after the reverb's output; nullptr: none
  float lowCoeff, highCoeff;
  float lowLeft, lowRight, highLeft, highRight;
};

// The tail on the interleaved frames [from, to) of master, one after the other.
void masterTailFrames(MasterTail& t, float* master, int from, int to);

struct Reverb {
  float gains[6];      // comb 1-4 feedback gains, allpass 1-2 gains
  float inputGain;
  float damping;
  float lowCut;
  int32_t positions[12];
  float combStates[8];  // left combs 1-4, right combs 1-4
  float lowCutStates[2];
  float lines[reverbLineTotal];  // the twelve lines one after another, in the order of positions

  void clear();
  void clearState();
  // g: reverb time, damping, low cut, input gain (0..255 as floats).
  void set(const float* g, const SynthRates& rates);
  // Reads n samples of the send bus and adds the stereo output into n interleaved master frames.
  void process(const float* send, float* master, int n);
  // The same in 128-bit vectors only, whatever the processor (process takes 256-bit vectors where
  // the processor has them); the results are the same.
  void processNarrow(const float* send, float* master, int n);
  // process, then the tail on each master frame (in frame order, its states carried in t); the
  // 256-bit form runs the tail's chain beside its own pass, the others after it.
  void processWithTail(const float* send, float* master, int n, MasterTail& t);
  void processNarrowWithTail(const float* send, float* master, int n, MasterTail& t);
};

}  // namespace kalidor
