// The staged passes of the voice filter lanes: each chunk of samples gathered into the stage
// buffers, the passes of the units (out of line, filter_lanes_units_*.cpp) and the scatter with the
// ramps and the last picks. (Split from filter.cpp for its compile time: see filter_lanes.h.)
#include "synth/filter_lanes.h"

namespace kalidor::filterlanes {

namespace {

// x[i][k] = rows[k][i] for i < n.
__attribute__((always_inline)) inline void gatherLanes(Lanes* x, const float* const* rows, int n) {
  int i = 0;
  for (; i + laneCount <= n; i += laneCount) {
    Lanes r[laneCount];
#pragma GCC unroll 8
    for (int k = 0; k < laneCount; ++k) std::memcpy(&r[k], rows[k] + i, sizeof r[k]);  // any float address
    transpose8(r);
#pragma GCC unroll 8
    for (int k = 0; k < laneCount; ++k) x[i + k] = r[k];
  }
  for (; i < n; ++i) {
    for (int k = 0; k < laneCount; ++k) x[i][k] = rows[k][i];
  }
}

// Sample i of a group's results: y[i], or with Pick (the input of the group's last unit w, which
// only passes its selected input on) the selection unitsStep makes on w's inputs.
template <int32_t Pick, bool Wide>
__attribute__((always_inline)) inline Lanes resultAt(const Lanes* y, const StageUnit& w, int i) {
  if constexpr (Pick == 0) {
    return y[i];
  } else {
    const Lanes in = w.a[i];
    const Lanes other = w.b[i];
    Lanes picked = other;
    if constexpr (Pick == InputAOrBOrMix) picked = pick<Wide>(w.takeB, other, other * w.gainB + in * w.gainA);
    return pick<Wide>(w.takeA, in, picked);
  }
}

// rows[k][i] = y[i][k] (or resultAt) for i < n and all eight lanes; with Ramp each sample times
// the running amplitude first: y[i] × amp, then amp += step.
template <bool Ramp, int32_t Pick, bool Wide>
__attribute__((always_inline)) inline void scatterLanes(const Lanes* y, const StageUnit& w, float* const* rows, int n,
                                                        Lanes& amp, const Lanes& step) {
  Lanes a = amp;
  int i = 0;
  for (; i + laneCount <= n; i += laneCount) {
    Lanes r[laneCount];
#pragma GCC unroll 8
    for (int k = 0; k < laneCount; ++k) {
      r[k] = resultAt<Pick, Wide>(y, w, i + k);
      if (Ramp) {
        r[k] = r[k] * a;
        a = a + step;
      }
    }
    transpose8(r);
    storeRows(rows, i, r);
  }
  for (; i < n; ++i) {
    Lanes r = resultAt<Pick, Wide>(y, w, i);
    if (Ramp) {
      r = r * a;
      a = a + step;
    }
    storeSample(rows, i, r);
  }
  amp = a;
}

template <int32_t Pick, bool Wide>
__attribute__((always_inline)) inline void scatterGroup(VoiceLanes& v, int g, float* const* rows, int n) {
  if (v.ramp[g]) {
    scatterLanes<true, Pick, Wide>(v.results[g], v.lastUnit[g], rows, n, v.amp[g], v.ampStep[g]);
  } else {
    scatterLanes<false, Pick, Wide>(v.results[g], v.lastUnit[g], rows, n, v.amp[g], v.ampStep[g]);
  }
}

// The out-of-line pass of U units in the form of the caller.
template <int U, bool Wide, bool Plain>
__attribute__((always_inline)) inline void runPassOf(StageUnit* units, int c) {
#if KALIDOR_FILTER_LANES_WIDE
  if constexpr (Wide) {
    runPassWide<U, Plain>(units, c);
    return;
  }
#endif
  runPassNarrow<U, Plain>(units, c);
}

// One pass of `take` (1 to maxUnitsPerPass) units.
template <bool Wide, bool Plain>
__attribute__((always_inline)) inline void runPass(StageUnit* units, int take, int c) {
  static_assert(maxUnitsPerPass == 6, "one case per unit count");
  switch (take) {
    case 1: runPassOf<1, Wide, Plain>(units, c); break;
    case 2: runPassOf<2, Wide, Plain>(units, c); break;
    case 3: runPassOf<3, Wide, Plain>(units, c); break;
    case 4: runPassOf<4, Wide, Plain>(units, c); break;
    case 5: runPassOf<5, Wide, Plain>(units, c); break;
    default: runPassOf<6, Wide, Plain>(units, c); break;
  }
}

// The samples [s, s + c) of every slot: gather, the passes, scatter.
template <bool Wide>
__attribute__((always_inline)) inline void runVoiceChunkBody(VoiceLanes& v, int s, int c) {
  for (int g = 0; g < v.groups; ++g) {
    const float* rows[laneCount];
    inputRows(v, g, s, rows);
    gatherLanes(v.buffers.x[g], rows, c);
  }
  // The passes of the set-up.
  StageUnit* units = v.units;
  for (int p = 0; p < v.passCount; ++p) {
    const int take = v.passTake[p];
    if (v.passPlain[p]) {
      runPass<Wide, true>(units, take, c);
    } else {
      runPass<Wide, false>(units, take, c);
    }
    units += take;
  }
  for (int g = 0; g < v.groups; ++g) {
    float* rows[laneCount];
    outputRows(v, g, s, rows);
    switch (v.lastPick[g]) {
      case 0: scatterGroup<0, Wide>(v, g, rows, c); break;
      case InputAOrB: scatterGroup<InputAOrB, Wide>(v, g, rows, c); break;
      default: scatterGroup<InputAOrBOrMix, Wide>(v, g, rows, c); break;
    }
  }
}

}  // namespace

void runVoiceChunk(VoiceLanes& v, int s, int c) { runVoiceChunkBody<false>(v, s, c); }

#if KALIDOR_FILTER_LANES_WIDE
KALIDOR_FILTER_LANES_WIDE_TARGET void runVoiceChunkWide(VoiceLanes& v, int s, int c) { runVoiceChunkBody<true>(v, s, c); }
#else
void runVoiceChunkWide(VoiceLanes& v, int s, int c) { runVoiceChunkBody<false>(v, s, c); }
#endif

}  // namespace kalidor::filterlanes
