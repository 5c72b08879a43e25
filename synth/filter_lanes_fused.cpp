// The voice filter lanes when at most one unit reads each group's inputs (v.fused): the groups
// run one after another with no stage buffers. (Split from filter.cpp for its compile time: see
// filter_lanes.h.)
#include "synth/filter_lanes.h"

namespace kalidor::filterlanes {

namespace {

// The n samples of group g of a fused set-up (v.fused), block by block: eight samples of each
// lane gathered into registers, the eight steps of the group's unit w on them in place (its
// selection the constant Select; SelectInput: no unit, the inputs pass on), the ramp, the scatter.
// No stage buffers, and the transposes of a block overlap the filter's chain of the block before.
// Each lane takes the same operations in the same order as in the passes.
template <int32_t Select, bool Wide>
__attribute__((always_inline)) inline void runFusedGroup(VoiceLanes& v, int g, StageUnit* w, int n) {
  constexpr bool filters = Select != SelectInput;
  UnitRegs<1> r;
  Lanes block[laneCount];
  if constexpr (filters) {
    r.f[0] = w->f;
    r.q[0] = w->q;
    r.L[0] = w->L;
    r.B[0] = w->B;
    r.w = w;
    r.isLow[0] = w->isLow;
    r.isBand[0] = w->isBand;
    r.isHigh[0] = w->isHigh;
    r.isNotch[0] = w->isNotch;
    r.isPeak[0] = w->isPeak;
    r.outputs[0] = w->outputs;
    r.select[0] = w->select;
  }
  r.a[0] = block;
  r.out[0] = block;
  r.input[0] = InputA;
  r.skew[0] = 0;
  const bool ramp = v.ramp[g] != 0;
  Lanes amp = v.amp[g];
  const Lanes step = v.ampStep[g];
  // All n samples in one run: no stage buffers here to keep within a chunk.
  const float* in[laneCount];
  float* out[laneCount];
  inputRows(v, g, 0, in);
  outputRows(v, g, 0, out);
  int i = 0;
  for (; i + laneCount <= n; i += laneCount) {
#pragma GCC unroll 8
    for (int k = 0; k < laneCount; ++k) std::memcpy(&block[k], in[k] + i, sizeof block[k]);
    transpose8(block);
    if constexpr (filters) {
#pragma GCC unroll 8
      for (int k = 0; k < laneCount; ++k) unitsStep<1, false, Wide, true, Select>(r, k, laneCount);
    }
    if (ramp) {
#pragma GCC unroll 8
      for (int k = 0; k < laneCount; ++k) {
        block[k] = block[k] * amp;
        amp = amp + step;
      }
    }
    transpose8(block);
    storeRows(out, i, block);
  }
  for (; i < n; ++i) {
    for (int k = 0; k < laneCount; ++k) block[0][k] = in[k][i];
    if constexpr (filters) unitsStep<1, false, Wide, true, Select>(r, 0, 1);
    if (ramp) {
      block[0] = block[0] * amp;
      amp = amp + step;
    }
    storeSample(out, i, block[0]);
  }
  if constexpr (filters) {
    w->L = r.L[0];
    w->B = r.B[0];
  }
  v.amp[g] = amp;
}

template <bool Wide>
__attribute__((always_inline)) inline void runFusedBody(VoiceLanes& v, int n) {
  for (int g = 0; g < v.groups; ++g) {
    StageUnit* w = v.fusedUnit[g] >= 0 ? &v.units[v.fusedUnit[g]] : nullptr;
    switch (w != nullptr ? w->select & 15 : SelectInput) {
      case SelectLow: runFusedGroup<SelectLow, Wide>(v, g, w, n); break;
      case SelectBand: runFusedGroup<SelectBand, Wide>(v, g, w, n); break;
      case SelectHigh: runFusedGroup<SelectHigh, Wide>(v, g, w, n); break;
      case SelectNotch: runFusedGroup<SelectNotch, Wide>(v, g, w, n); break;
      case SelectPeak: runFusedGroup<SelectPeak, Wide>(v, g, w, n); break;
      case SelectInput: runFusedGroup<SelectInput, Wide>(v, g, w, n); break;
      case SelectInputOrLow: runFusedGroup<SelectInputOrLow, Wide>(v, g, w, n); break;
      case SelectInputOrBand: runFusedGroup<SelectInputOrBand, Wide>(v, g, w, n); break;
      case SelectInputOrHigh: runFusedGroup<SelectInputOrHigh, Wide>(v, g, w, n); break;
      case SelectLowOrBand: runFusedGroup<SelectLowOrBand, Wide>(v, g, w, n); break;
      case SelectLowOrHigh: runFusedGroup<SelectLowOrHigh, Wide>(v, g, w, n); break;
      case SelectInputOrBandOrHigh: runFusedGroup<SelectInputOrBandOrHigh, Wide>(v, g, w, n); break;
      default: runFusedGroup<-1, Wide>(v, g, w, n); break;
    }
  }
}

}  // namespace

// Group after group (the groups share nothing; one of them at most filters).
void runFused(VoiceLanes& v, int n) { runFusedBody<false>(v, n); }

#if KALIDOR_FILTER_LANES_WIDE
KALIDOR_FILTER_LANES_WIDE_TARGET void runFusedWide(VoiceLanes& v, int n) { runFusedBody<true>(v, n); }
#else
void runFusedWide(VoiceLanes& v, int n) { runFusedBody<false>(v, n); }
#endif

}  // namespace kalidor::filterlanes
