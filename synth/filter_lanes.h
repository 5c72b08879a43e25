// The voice filter lanes of processVoiceFilters (filter.cpp), shared by the files that hold their
// passes: the lane types and selections, the step of the units and the body of a pass.
//
// The passes are many template instances (unit counts, selections, input forms, 128- and 256-bit
// vectors). Inlined into two functions of one file they took far longer to compile than any other
// file: seven minutes and 3.1 GB in the clang sanitizer build (the time there grows much faster
// than a function's size). So each pass is a function of its own, called once per pass of up to
// 64 samples, and they are spread over files that compile in parallel: filter_lanes_chunk.cpp
// (gather, the choice of passes, scatter), filter_lanes_units_<U>.cpp (the passes of U units) and
// filter_lanes_fused.cpp (the groups run one after another).
#pragma once
#include <cstdint>
#include <cstring>

#include "synth/filter.h"
#include "synth/lanes.h"

// The 256-bit vector types pass only between always-inline helpers, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

// The wide forms: compiled for AVX2 where the processor family has it, else the narrow code again.
#if defined(__GNUC__) && defined(__x86_64__)
#define KALIDOR_FILTER_LANES_WIDE 1
#define KALIDOR_FILTER_LANES_WIDE_TARGET __attribute__((target("avx2")))
#else
#define KALIDOR_FILTER_LANES_WIDE 0
#define KALIDOR_FILTER_LANES_WIDE_TARGET
#endif

namespace kalidor::filterlanes {

// Eight filters in the lanes of one vector, each lane computing exactly the scalar filterRun of
// its own filter; the mode picks the lane's output by masks.
using voicelanes::Lanes;
using voicelanes::LaneBits;
using voicelanes::laneCount;

// ---- processVoiceFilters: the filter sections of up to 32 voices in lanes ----
//
// Slot 8 g + k is lane k of group g. A group has up to three stages: the first filters, the second
// filters (on the input for a parallel job, on the first's output for a serial one) and the last
// filters (on the parallel mix, or on the output of the second or the first). A unit is one stage
// of one group, eight filters in lanes; a lane without a filter in that stage (or with a bypass
// mode) passes its input on and keeps no states. The units of one pass go over the samples
// together, each stage one sample behind the stage before it, so that their chains of dependent
// operations overlap.
using voicelanes::slotCount;
using voicelanes::groupCount;
using voicelanes::chunkLength;
using voicelanes::StageUnit;
using VoiceLanes = VoiceFilterLanes;
constexpr int maxUnitsPerPass = 6;
constexpr int stageDelay = 1;  // samples each stage runs behind the one before

enum UnitInput : int32_t { InputA = 0, InputAOrB = 1, InputAOrBOrMix = 2 };
enum UnitOutput : int32_t { OutInput = 1, OutLow = 2, OutBand = 4, OutHigh = 8, OutNotch = 16, OutPeak = 32 };
// The output selections of the filter loop, numbered densely so that its switch needs no range test.
enum UnitSelect : int32_t {
  SelectLow, SelectBand, SelectHigh, SelectNotch, SelectPeak, SelectInput, SelectInputOrLow, SelectInputOrBand,
  SelectInputOrHigh, SelectLowOrBand, SelectLowOrHigh, SelectInputOrBandOrHigh, SelectInputOrLowOrHigh,
  SelectLowOrBandOrHigh, SelectInputOrHighOrNotch, SelectAny
};

// The values of U units while they run, in registers where they fit.
template <int U>
struct UnitRegs {
  Lanes f[U], q[U], L[U], B[U];
  LaneBits isLow[U], isBand[U], isHigh[U], isNotch[U], isPeak[U];  // copies in plain passes
  const StageUnit* w;  // the units themselves
  const Lanes* a[U];
  const Lanes* b[U];
  Lanes* out[U];
  int32_t input[U], outputs[U], select[U], skew[U];
};

// m < 0 ? a : b in each lane, for masks of all ones or all zeros. In GCC's AVX2 form one blend
// on the mask's sign bits: written out, since GCC turns the blend builtin back into the select
// and puts a comparison with zero before the blend. (Clang takes no 256-bit asm operand in a
// function compiled without AVX, which this one is until it is inlined.)
template <bool Wide>
__attribute__((always_inline)) inline Lanes pick(const LaneBits& m, const Lanes& a, const Lanes& b) {
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  if constexpr (Wide) {
    Lanes y;
    __asm__("vblendvps %3, %2, %1, %0" : "=x"(y) : "x"(b), "xm"(a), "x"(m));
    return y;
  }
#endif
  return m < 0 ? a : b;
}

// Step i of the units: unit u works on sample i - skew[u]. Checked: a unit whose sample lies
// outside [0, n) does nothing (the first and last steps of a pass). Plain: every unit's input is a.
static_assert(SelectAny == 15, "the selections fill 0..15");

// Select: the selection of every unit, or -1 for each unit's own r.select (a pass of one unit
// takes its selection as a constant, so that its loop has no jump per sample).
template <int U, bool Checked, bool Wide, bool Plain, int32_t Select = -1>
__attribute__((always_inline)) inline void unitsStep(UnitRegs<U>& r, int i, int n) {
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) {
    const int t = i - r.skew[u];
    if (Checked && static_cast<unsigned>(t) >= static_cast<unsigned>(n)) continue;
    // The output masks: copies in a plain pass; else, with the input masks and the gains, read
    // from the unit itself (fewer copies to make for each pass).
    const StageUnit& w = r.w[u];
    const LaneBits& isLow = Plain ? r.isLow[u] : w.isLow;
    const LaneBits& isBand = Plain ? r.isBand[u] : w.isBand;
    const LaneBits& isHigh = Plain ? r.isHigh[u] : w.isHigh;
    const LaneBits& isNotch = Plain ? r.isNotch[u] : w.isNotch;
    const LaneBits& isPeak = Plain ? r.isPeak[u] : w.isPeak;
    Lanes in = r.a[u][t];
    if (!Plain && r.input[u] != InputA) {
      const Lanes other = r.b[u][t];
      Lanes picked = other;
      if (r.input[u] == InputAOrBOrMix) picked = pick<Wide>(w.takeB, other, other * w.gainB + in * w.gainA);
      in = pick<Wide>(w.takeA, in, picked);
    }
    // A unit passing its selected input on in all lanes (a parallel mix without last filters,
    // second filters all in bypass; rare) takes the steps too, on its cleared coefficients, and
    // its selection gives the input: it has no filter to keep states for, and no test per step.
    Lanes l = r.L[u], band = r.B[u];
    const Lanes f = r.f[u], q = r.q[u];
    l = l + f * band;
    Lanes H = in - q * band - l;
    band = band + f * H;
    l = l + f * band;
    H = in - q * band - l;
    band = band + f * H;
    // Only the outputs that some lane of the unit takes: one output alone needs no selection, two
    // one (the lanes not taking the first take the second; absent lanes take anything), the
    // commonest three two (a lane takes at most one output). (The selections end at 15, so that
    // the jump needs no range test.)
    Lanes y;
    switch ((Select >= 0 ? Select : r.select[u]) & 15) {
      case SelectLow: y = l; break;
      case SelectBand: y = band; break;
      case SelectHigh: y = H; break;
      case SelectNotch: y = H + l; break;
      case SelectPeak: y = H + band + l; break;
      case SelectInput: y = in; break;
      case SelectInputOrLow: y = pick<Wide>(isLow, l, in); break;
      case SelectInputOrBand: y = pick<Wide>(isBand, band, in); break;
      case SelectInputOrHigh: y = pick<Wide>(isHigh, H, in); break;
      case SelectLowOrBand: y = pick<Wide>(isLow, l, band); break;
      case SelectLowOrHigh: y = pick<Wide>(isLow, l, H); break;
      case SelectInputOrBandOrHigh: y = pick<Wide>(isBand, band, pick<Wide>(isHigh, H, in)); break;
      case SelectInputOrLowOrHigh: y = pick<Wide>(isLow, l, pick<Wide>(isHigh, H, in)); break;
      case SelectLowOrBandOrHigh: y = pick<Wide>(isLow, l, pick<Wide>(isBand, band, H)); break;
      case SelectInputOrHighOrNotch: y = pick<Wide>(isHigh, H, pick<Wide>(isNotch, H + l, in)); break;
      case SelectAny: {
        // The low, band and high picks without a test: a lane not taking that output has a zero
        // mask, and its pick keeps y. Notch and peak (an addition more each) only where taken.
        const int32_t o = r.outputs[u];
        y = pick<Wide>(isHigh, H, in);
        y = pick<Wide>(isBand, band, y);
        y = pick<Wide>(isLow, l, y);
        if (o & (OutNotch | OutPeak)) {
          if (o & OutNotch) y = pick<Wide>(isNotch, H + l, y);
          if (o & OutPeak) y = pick<Wide>(isPeak, H + band + l, y);
        }
        break;
      }
    }
    r.out[u][t] = y;
    r.L[u] = l;
    r.B[u] = band;
  }
}

template <int U, bool Wide, bool Plain, int32_t Select = -1>
__attribute__((always_inline)) inline void runUnitsBody(StageUnit* units, int n) {
  UnitRegs<U> r;
  const int32_t base = units[0].stage;
  r.w = units;
  for (int u = 0; u < U; ++u) {
    const StageUnit& w = units[u];
    r.f[u] = w.f;
    r.q[u] = w.q;
    r.L[u] = w.L;
    r.B[u] = w.B;
    if (Plain) {
      r.isLow[u] = w.isLow;
      r.isBand[u] = w.isBand;
      r.isHigh[u] = w.isHigh;
      r.isNotch[u] = w.isNotch;
      r.isPeak[u] = w.isPeak;
    }
    r.a[u] = w.a;
    r.b[u] = w.b;
    r.out[u] = w.out;
    r.input[u] = w.input;
    r.outputs[u] = w.outputs;
    r.select[u] = w.select;
    r.skew[u] = (w.stage - base) * stageDelay;
  }
  const int lag = (units[U - 1].stage - base) * stageDelay;
  const int steps = n + lag;
  // Every unit has a sample in [0, n) from step lag up to step n - 1.
  const int full = n < lag ? lag : n;
  int i = 0;
  for (; i < lag; ++i) unitsStep<U, true, Wide, Plain, Select>(r, i, n);
  // One unit: four steps per round, one loop test for four samples (more units would not stay in
  // the registers).
  for (; U == 1 && i + 3 < full; i += 4) {
    unitsStep<U, false, Wide, Plain, Select>(r, i, n);
    unitsStep<U, false, Wide, Plain, Select>(r, i + 1, n);
    unitsStep<U, false, Wide, Plain, Select>(r, i + 2, n);
    unitsStep<U, false, Wide, Plain, Select>(r, i + 3, n);
  }
  for (; i < full; ++i) unitsStep<U, false, Wide, Plain, Select>(r, i, n);
  for (; i < steps; ++i) unitsStep<U, true, Wide, Plain, Select>(r, i, n);
  for (int u = 0; u < U; ++u) {
    units[u].L = r.L[u];
    units[u].B = r.B[u];
  }
}

// r[k] holds eight samples of lane k; afterwards r[i] holds sample i of the eight lanes.
__attribute__((always_inline)) inline void transpose8(Lanes r[laneCount]) { transpose8x8(r, r); }

// Four zeros: the coefficients and states that the lanes without a filter read (one address in
// every file).
alignas(32) inline const float zeroSamples[chunkLength] = {};

// The eight input rows of group g from sample s on. An absent slot (only the last group has them)
// reads the rows of the group's first slot, and writes into its output rows before that slot
// does: so the stores of a group's rows go from lane 7 down to lane 0 (storeRows).
__attribute__((always_inline)) inline void inputRows(const VoiceLanes& v, int g, int s, const float* rows[laneCount]) {
#pragma GCC unroll 8
  for (int k = 0; k < laneCount; ++k) rows[k] = v.inputs[g * laneCount + k] + s;
}

// The eight output rows of group g from sample s on (an absent slot's: those of the first slot).
__attribute__((always_inline)) inline void outputRows(VoiceLanes& v, int g, int s, float* rows[laneCount]) {
#pragma GCC unroll 8
  for (int k = 0; k < laneCount; ++k) rows[k] = v.outputs[g * laneCount + k] + s;
}

// rows[k][i..i+8) = r[k] for the eight lanes, lane 0 last (see inputRows).
__attribute__((always_inline)) inline void storeRows(float* const* rows, int i, const Lanes r[laneCount]) {
#pragma GCC unroll 8
  for (int k = laneCount - 1; k >= 0; --k) std::memcpy(rows[k] + i, &r[k], sizeof r[k]);
}

// rows[k][i] = y[k] for the eight lanes, lane 0 last.
__attribute__((always_inline)) inline void storeSample(float* const* rows, int i, const Lanes& y) {
#pragma GCC unroll 8
  for (int k = laneCount - 1; k >= 0; --k) rows[k][i] = y[k];
}

// A pass of one unit, its selection a constant.
template <bool Wide, bool Plain>
__attribute__((always_inline)) inline void runOneUnit(StageUnit* units, int c) {
  switch (units[0].select & 15) {
    case SelectLow: runUnitsBody<1, Wide, Plain, SelectLow>(units, c); break;
    case SelectBand: runUnitsBody<1, Wide, Plain, SelectBand>(units, c); break;
    case SelectHigh: runUnitsBody<1, Wide, Plain, SelectHigh>(units, c); break;
    case SelectNotch: runUnitsBody<1, Wide, Plain, SelectNotch>(units, c); break;
    case SelectPeak: runUnitsBody<1, Wide, Plain, SelectPeak>(units, c); break;
    case SelectInputOrLow: runUnitsBody<1, Wide, Plain, SelectInputOrLow>(units, c); break;
    case SelectInputOrBand: runUnitsBody<1, Wide, Plain, SelectInputOrBand>(units, c); break;
    case SelectInputOrHigh: runUnitsBody<1, Wide, Plain, SelectInputOrHigh>(units, c); break;
    case SelectLowOrBand: runUnitsBody<1, Wide, Plain, SelectLowOrBand>(units, c); break;
    case SelectLowOrHigh: runUnitsBody<1, Wide, Plain, SelectLowOrHigh>(units, c); break;
    case SelectInputOrBandOrHigh: runUnitsBody<1, Wide, Plain, SelectInputOrBandOrHigh>(units, c); break;
    default: runUnitsBody<1, Wide, Plain>(units, c); break;
  }
}

// A pass of U units (1 to maxUnitsPerPass; one: its selection a constant).
template <int U, bool Wide, bool Plain>
__attribute__((always_inline)) inline void runPassBody(StageUnit* units, int c) {
  if constexpr (U == 1) {
    runOneUnit<Wide, Plain>(units, c);
  } else {
    runUnitsBody<U, Wide, Plain>(units, c);
  }
}

// The passes out of line; Plain: every unit's input is a. Each instance is made in one of the
// filter_lanes_units_*.cpp files only (extern below).
template <int U, bool Plain>
void runPassNarrow(StageUnit* units, int c) {
  runPassBody<U, false, Plain>(units, c);
}
#if KALIDOR_FILTER_LANES_WIDE
template <int U, bool Plain>
KALIDOR_FILTER_LANES_WIDE_TARGET void runPassWide(StageUnit* units, int c) {
  runPassBody<U, true, Plain>(units, c);
}
#endif

// The passes of U units in the four forms (narrow and wide, plain or not): declared here, made by
// the file that names them in KALIDOR_FILTER_LANES_PASSES(template, U).
#if KALIDOR_FILTER_LANES_WIDE
#define KALIDOR_FILTER_LANES_PASSES(kind, U)              \
  kind void runPassNarrow<U, false>(StageUnit*, int);     \
  kind void runPassNarrow<U, true>(StageUnit*, int);      \
  kind void runPassWide<U, false>(StageUnit*, int);       \
  kind void runPassWide<U, true>(StageUnit*, int)
#else
#define KALIDOR_FILTER_LANES_PASSES(kind, U)              \
  kind void runPassNarrow<U, false>(StageUnit*, int);     \
  kind void runPassNarrow<U, true>(StageUnit*, int)
#endif
static_assert(maxUnitsPerPass == 6, "the passes of 1 to 6 units");
KALIDOR_FILTER_LANES_PASSES(extern template, 1);
KALIDOR_FILTER_LANES_PASSES(extern template, 2);
KALIDOR_FILTER_LANES_PASSES(extern template, 3);
KALIDOR_FILTER_LANES_PASSES(extern template, 4);
KALIDOR_FILTER_LANES_PASSES(extern template, 5);
KALIDOR_FILTER_LANES_PASSES(extern template, 6);

// The samples [s, s + c) of every slot of a staged set-up: gather, the passes, scatter
// (filter_lanes_chunk.cpp).
void runVoiceChunk(VoiceLanes& v, int s, int c);
KALIDOR_FILTER_LANES_WIDE_TARGET void runVoiceChunkWide(VoiceLanes& v, int s, int c);

// A fused set-up (v.fused), group after group over all n samples (filter_lanes_fused.cpp).
void runFused(VoiceLanes& v, int n);
KALIDOR_FILTER_LANES_WIDE_TARGET void runFusedWide(VoiceLanes& v, int n);

}  // namespace kalidor::filterlanes
