#include "synth/reverb.h"
#include "synth/lanes.h"

#include <cmath>
#include <cstring>
#include <utility>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// The 256-bit vector types pass only between always-inline helpers, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kalidor {

namespace {

// Base constants per line of the left side: combs 1-4, allpasses 1-2. Each is about
// exp(-0.0000261 × length), so that t^X loses about the same per sample on every line.
constexpr float reverbBase[6] = {0.9663845897f, 0.9581863880f, 0.9537839293f, 0.9509331584f,
                                 0.9942600727f, 0.9980447292f};

struct LineOffsets {
  int at[12];
  constexpr LineOffsets() : at{} {
    int sum = 0;
    for (int i = 0; i < 12; ++i) {
      at[i] = sum;
      sum += reverbLineLengths[i];
    }
  }
};
constexpr LineOffsets lineOffsets;

// A block never writes a comb line position twice.
static_assert(1309 > maxBlockLength && 1327 > maxBlockLength);

// Nonzero with a magnitude below 2^-126: a subnormal.
inline bool isTiny(float v) { return v != 0.0f && std::fabs(v) < 0x1p-126f; }

// True when one of the n values is nonzero with a magnitude below 2^-126 (a subnormal): the bits
// m of the magnitude lie in 1..0x7FFFFF, that is m + 0x7F800000 (modulo 2^32, as a signed word)
// exceeds 0x7F800000 (zero gives it exactly, larger magnitudes wrap below zero). W at a time
// (4 or 8); a last partial group is taken as the last W values (some a second time, which does
// not change the answer).
template <int W>
struct TinyLanes;
template <>
struct TinyLanes<4> {
  using Bits = uint32_t __attribute__((vector_size(16)));
  using Masks = int32_t __attribute__((vector_size(16)));
};
template <>
struct TinyLanes<8> {
  using Bits = uint32_t __attribute__((vector_size(32)));
  using Masks = int32_t __attribute__((vector_size(32)));
};

template <int W>
__attribute__((always_inline)) inline bool anyTinyBody(const float* v, int n) {
  using Bits = typename TinyLanes<W>::Bits;
  using Masks = typename TinyLanes<W>::Masks;
  if (n < W) {
    bool any = false;
    for (int i = 0; i < n; ++i) any |= isTiny(v[i]);
    return any;
  }
  Masks found = {};
  Bits b;
  int i = 0;
  for (; i + W <= n; i += W) {
    std::memcpy(&b, v + i, sizeof b);
    found |= (Masks)((b & 0x7FFFFFFFu) + 0x7F800000u) > 0x7F800000;
  }
  if (i < n) {
    std::memcpy(&b, v + n - W, sizeof b);
    found |= (Masks)((b & 0x7FFFFFFFu) + 0x7F800000u) > 0x7F800000;
  }
  int32_t any = 0;
  for (int k = 0; k < W; ++k) any |= found[k];
  return any != 0;
}

// 256-bit vectors where the processor has them.
#if defined(__GNUC__) && defined(__x86_64__)
bool detectWideTest() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideTest = detectWideTest();
#else
constexpr bool wideTest = false;
#endif

}  // namespace

void Reverb::clear() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

void Reverb::clearState() {
  std::memset(positions, 0, sizeof positions);
  std::memset(combStates, 0, sizeof combStates);
  std::memset(lowCutStates, 0, sizeof lowCutStates);
  std::memset(lines, 0, sizeof lines);
}

void Reverb::set(const float* g, const SynthRates& rates) {
  float q = 64.0f / (g[0] + 1.0f);
  float x = q * q * rates.rateScale;  // 4096 at 0, 1 at 63, 0.25 at 127
  for (int i = 0; i < 6; ++i) gains[i] = power(reverbBase[i], x);
  damping = g[1] * 0.0078125f * rates.rateScale;
  inputGain = g[3] * 0.0078125f;
  float c = g[2] * 0.0078125f;
  float c2 = c * c;
  lowCut = c2 * c2 * rates.rateScale;
}

namespace {

template <int W>
struct StageLanes;
template <>
struct StageLanes<4> : TinyLanes<4> {
  using Floats = float __attribute__((vector_size(16)));
};
template <>
struct StageLanes<8> : TinyLanes<8> {
  using Floats = float __attribute__((vector_size(32)));
};

template <int W>
__attribute__((always_inline)) inline typename StageLanes<W>::Floats loadLanes(const float* p) {
  typename StageLanes<W>::Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int W>
__attribute__((always_inline)) inline void storeLanes(float* p, const typename StageLanes<W>::Floats& v) {
  std::memcpy(p, &v, sizeof v);
}

// All lanes of the mask set where the value is a subnormal (see anyTinyBody).
template <int W>
__attribute__((always_inline)) inline typename StageLanes<W>::Masks tinyLanes(typename StageLanes<W>::Floats v) {
  using Bits = typename StageLanes<W>::Bits;
  using Masks = typename StageLanes<W>::Masks;
  const Bits b = (Bits)v;
  return (Masks)((b & 0x7FFFFFFFu) + 0x7F800000u) > 0x7F800000;
}

// One allpass over the block, in place on acc: v = acc + g × line, line = v, acc = line - g × v,
// in stretches between the line's wrap points. Within a stretch every place of the line is read
// once and then written, and what it reads was written before the stretch (a place comes round
// again only after the wrap), so the frames of a stretch are independent of each other and go W
// at a time. The subnormal test of the written values is taken on the way.
template <int W>
__attribute__((always_inline)) inline void allpassBlock(float* line, int32_t len, int32_t& pos, float g, float* acc,
                                                        int n, typename StageLanes<W>::Masks& found, bool& tiny) {
  using Floats = typename StageLanes<W>::Floats;
  int32_t p = pos;
  for (int i = 0; i < n;) {
    int32_t run = n - i;
    if (len - p < run) run = len - p;
    float* a = line + p;
    float* x = acc + i;
    int j = 0;
    for (; j + W <= run; j += W) {
      const Floats av = loadLanes<W>(a + j);
      const Floats v = loadLanes<W>(x + j) + g * av;
      storeLanes<W>(a + j, v);
      found |= tinyLanes<W>(v);
      storeLanes<W>(x + j, av - g * v);
    }
    for (; j < run; ++j) {
      const float av = a[j];
      const float v = x[j] + g * av;
      a[j] = v;
      tiny |= isTiny(v);
      x[j] = av - g * v;
    }
    i += run;
    p += run;
    if (p == len) p = 0;
  }
  pos = p;
}

// One comb's damping step: the state follows the comb's input through a one-pole lowpass.
__attribute__((always_inline)) inline void dampStep(float& s, float& slot, float damp) {
  s = s + damp * (slot - s);
  slot = s;
}

// One frame of both sides' low cuts, the difference added into the master frame.
// The damping step of frame j of the eight combs, in comb order.
__attribute__((always_inline)) inline void dampCombs(float (&s)[8], float* const (&c)[8], int j, float damp) {
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) dampStep(s[k], c[k][j], damp);
}

__attribute__((always_inline)) inline void lowCutStep(float& hL, float& hR, float accL, float accR, float& lowL,
                                                      float& lowR, float* m, float cut) {
  hL = hL + cut * (accL - hL);
  lowL = hL;
  hR = hR + cut * (accR - hR);
  lowR = hR;
  m[0] = m[0] + (accL - hL);
  m[1] = m[1] + (accR - hR);
}

using Floats8 = StageLanes<8>::Floats;

// Rows of eight values to columns: v[i][k] becomes v[k][i].
__attribute__((always_inline)) inline void transpose8(Floats8* v) { transpose8x8(v, v); }

// Frames per chunk of the block's pipeline in processBody.
constexpr int reverbChunk = 32;

// The four combs' sum of one side, in the combs' order, and the subnormal test of their values.
template <int W>
__attribute__((always_inline)) inline void combSums(const float* c0, const float* c1, const float* c2, const float* c3,
                                                    float* out, int n, typename StageLanes<W>::Masks& found,
                                                    bool& tiny) {
  using Floats = typename StageLanes<W>::Floats;
  int j = 0;
  for (; j + W <= n; j += W) {
    const Floats v0 = loadLanes<W>(c0 + j), v1 = loadLanes<W>(c1 + j);
    const Floats v2 = loadLanes<W>(c2 + j), v3 = loadLanes<W>(c3 + j);
    found |= tinyLanes<W>(v0) | tinyLanes<W>(v1) | tinyLanes<W>(v2) | tinyLanes<W>(v3);
    storeLanes<W>(out + j, v0 + v1 + v2 + v3);
  }
  for (; j < n; ++j) {
    tiny |= isTiny(c0[j]);
    tiny |= isTiny(c1[j]);
    tiny |= isTiny(c2[j]);
    tiny |= isTiny(c3[j]);
    out[j] = c0[j] + c1[j] + c2[j] + c3[j];
  }
}

// The stages run in passes over the block: the eight combs' inputs (line × gain ± input) for the
// whole block, then chunk by chunk their damping recurrences, the sums per side and each
// allpass, the low cuts one chunk behind, and at the end the comb line writes. Each stage reads
// only its own lines, its own states and the previous stage's output of the same frame and side,
// and every line is read and written in frame order as in a frame-by-frame pass, so the results
// are the same. The comb lines are longer than any block, so a block's comb reads are all of
// values written before it and can be taken in advance, and its writes can wait; what stays
// sequential are the eight damping recurrences (run together, so their chains overlap) and the
// two low cuts. Every value the block writes is tested for the subnormal range: the comb and
// allpass values in the vector passes, the low-cut states and the master samples afterwards.
template <int W>
__attribute__((always_inline)) inline void processBody(Reverb& r, const float* send, float* master, int n) {
  using Masks = typename StageLanes<W>::Masks;
  const float damp = r.damping, cut = r.lowCut, input = r.inputGain;
  Masks found = {};
  bool tiny = false;
  float in[maxBlockLength];
  {
    int i = 0;
    for (; i + W <= n; i += W) storeLanes<W>(in + i, loadLanes<W>(send + i) * input);
    for (; i < n; ++i) in[i] = send[i] * input;
  }
  // comb[k]: comb k's values over the block (left combs 1-4, right combs 1-4), first its
  // recurrence input, then its states.
  float comb[8][maxBlockLength];
  for (int k = 0; k < 8; ++k) {
    const int li = k < 4 ? k : k + 2;
    const int32_t len = reverbLineLengths[li], p = r.positions[li];
    const float* line = r.lines + lineOffsets.at[li];
    const float g = r.gains[k & 3];
    const int32_t head = len - p < n ? len - p : n;
    float* u = comb[k];
    // Two stretches: up to the wrap point, then from the start of the line.
    for (int part = 0; part < 2; ++part) {
      const float* a = part == 0 ? line + p : line;
      const int from = part == 0 ? 0 : head, count = part == 0 ? head : n - head;
      const float* x = in + from;
      float* out = u + from;
      int j = 0;
      if (k & 1) {
        for (; j + W <= count; j += W) storeLanes<W>(out + j, loadLanes<W>(a + j) * g - loadLanes<W>(x + j));
        for (; j < count; ++j) out[j] = a[j] * g - x[j];
      } else {
        for (; j + W <= count; j += W) storeLanes<W>(out + j, loadLanes<W>(a + j) * g + loadLanes<W>(x + j));
        for (; j < count; ++j) out[j] = a[j] * g + x[j];
      }
    }
  }
  // The block goes in chunks: the damping recurrences of a chunk, then its sums and allpasses;
  // the low cuts of a chunk run in the loop of the next chunk's recurrences (they do not depend
  // on each other), so that the two sets of dependent chains overlap.
  float st[8];
  for (int k = 0; k < 8; ++k) st[k] = r.combStates[k];
  float hL = r.lowCutStates[0], hR = r.lowCutStates[1];
  float acc[2][maxBlockLength];
  float lowCut[2][maxBlockLength];
  int lowFrom = 0, lowTo = 0;  // the frames whose low cuts are still to run
  for (int from = 0; from < n || lowFrom < lowTo;) {
    const int to = from + reverbChunk < n ? from + reverbChunk : n;
    const int combCount = to - from, lowCount = lowTo - lowFrom;
    const int both = combCount < lowCount ? combCount : lowCount;
    float* c[8];
    for (int k = 0; k < 8; ++k) c[k] = comb[k] + from;
    const float* accL = acc[0] + lowFrom;
    const float* accR = acc[1] + lowFrom;
    float* lowL = lowCut[0] + lowFrom;
    float* lowR = lowCut[1] + lowFrom;
    float* m = master + 2 * lowFrom;
    int combDone = 0, lowDone = 0;
    for (; combDone < both; ++combDone) {
      dampCombs(st, c, combDone, damp);
      lowCutStep(hL, hR, accL[combDone], accR[combDone], lowL[combDone], lowR[combDone], m + 2 * combDone, cut);
    }
    lowDone = combDone;
    for (; combDone < combCount; ++combDone) {
      dampCombs(st, c, combDone, damp);
    }
    for (; lowDone < lowCount; ++lowDone) {
      lowCutStep(hL, hR, accL[lowDone], accR[lowDone], lowL[lowDone], lowR[lowDone], m + 2 * lowDone, cut);
    }
    if (combCount > 0) {
      // The sums per side in the order of the combs, with the test of the comb values, then the
      // two allpasses of each side.
      for (int side = 0; side < 2; ++side) {
        combSums<W>(comb[4 * side] + from, comb[4 * side + 1] + from, comb[4 * side + 2] + from,
                    comb[4 * side + 3] + from, acc[side] + from, combCount, found, tiny);
        for (int k = 4; k < 6; ++k) {
          const int li = 6 * side + k;
          allpassBlock<W>(r.lines + lineOffsets.at[li], reverbLineLengths[li], r.positions[li], r.gains[k],
                          acc[side] + from, combCount, found, tiny);
        }
      }
    }
    lowFrom = from;
    lowTo = to;
    from = to;
  }
  for (int k = 0; k < 8; ++k) r.combStates[k] = st[k];
  r.lowCutStates[0] = hL;
  r.lowCutStates[1] = hR;
  for (int k = 0; k < 8; ++k) {
    const int li = k < 4 ? k : k + 2;
    const int32_t len = reverbLineLengths[li], p = r.positions[li];
    float* line = r.lines + lineOffsets.at[li];
    const int32_t head = len - p < n ? len - p : n;
    std::memcpy(line + p, comb[k], sizeof(float) * head);
    std::memcpy(line, comb[k] + head, sizeof(float) * (n - head));
    r.positions[li] = p + n < len ? p + n : p + n - len;
  }
  int32_t any = 0;
  for (int k = 0; k < W; ++k) any |= found[k];
  tiny |= any != 0;
  tiny |= anyTinyBody<W>(lowCut[0], n);
  tiny |= anyTinyBody<W>(lowCut[1], n);
  tiny |= anyTinyBody<W>(master, 2 * n);
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny) r.clearState();
}

void processNarrowBody(Reverb& r, const float* send, float* master, int n) { processBody<4>(r, send, master, n); }

#if defined(__GNUC__) && defined(__x86_64__)

// The 256-bit form runs the block as one pass over groups of eight frames. The eight combs'
// damping steps are the lanes of one vector (the inputs turned frame-major by an 8 x 8
// transposition); they are the one chain that every other stage waits for, so a group's pass
// runs that chain for its own frames and, step by step beside it, stages whose inputs are ready
// by then: the comb line writes, sums and allpasses of the group two before, the low cuts of the
// group three before (a second chain), and after them the master frames of the group four
// before. Every line is still read and written in frame order: a comb line is longer than any
// block, and an allpass line longer than a group, so what a group reads was written before. Where
// a group goes through a comb line's wrap point it works on a copy of the line's two ends (the
// last eight places and the first eight), which goes back once the group has written it. Each
// allpass runs in a work row: the line from the block's first place on, then what the block
// writes, so that frame i reads place i and writes place i + length; the row's last values go back
// into the line after the block. Frames past the last whole group go one at a time.

using Floats4 = StageLanes<4>::Floats;
using Masks4 = StageLanes<4>::Masks;
using Masks8 = StageLanes<8>::Masks;
using Words4 = int64_t __attribute__((vector_size(32)));

// The lines in the wide form's order: the combs (left 1-4, right 1-4, one per lane), then the
// allpasses left 1, 2 and right 1, 2.
constexpr int wideLine[12] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11};
// Each line's place in Reverb::lines and its length, in that order.
struct WideLines {
  int at[12], length[12];
  constexpr WideLines() : at{}, length{} {
    for (int k = 0; k < 12; ++k) {
      at[k] = lineOffsets.at[wideLine[k]];
      length[k] = reverbLineLengths[wideLine[k]];
    }
  }
};
constexpr WideLines wideLines;
constexpr int allpassLength[4] = {reverbLineLengths[4], reverbLineLengths[5], reverbLineLengths[10],
                                  reverbLineLengths[11]};
// An allpass work row: the line (up to a block of it) and then the block's writes.
constexpr int allpassRow = maxBlockLength + reverbLineLengths[4] + 8;
static_assert(reverbLineLengths[4] >= reverbLineLengths[10]);
// Where frame i of a group has its (left, right) pair in the group's arrays of pairs: the order
// that vunpcklps and vunpckhps leave them in (frames 0, 1, 4, 5, then 2, 3, 6, 7).
constexpr int pairAt[8] = {0, 2, 8, 10, 4, 6, 12, 14};

// The subnormal test in the wide form, gathered as a maximum: twice the bits (the sign shifted
// out) plus 0x7F000000 exceeds 0x7F000000 as a signed word exactly for a subnormal (zero gives it
// exactly, normal values, infinities and NaNs wrap to below it). top starts at 0x7F000000.
__attribute__((target("avx2"), always_inline)) inline void noteTiny(Masks8& top, Floats8 v) {
  const StageLanes<8>::Bits b = (StageLanes<8>::Bits)v;  // unsigned: the doubling wraps
  const Masks8 t = (Masks8)(b + b + 0x7F000000u);
  top = top > t ? top : t;
}

struct WideCoefficients {
  Floats8 gains;  // comb feedback gains by lane
  Floats8 damp;
  Floats8 input;  // the send's gain
  Floats4 cut;
  float allpass[2];
};

// One frame of both low cuts on the pair {left, right, 0, 0} (the two upper lanes stay 0).
__attribute__((target("avx2"), always_inline)) inline void lowCutPair(Floats4& low, const float* acc, float* held,
                                                                      Floats4 cut) {
  double pair;
  std::memcpy(&pair, acc, sizeof pair);
  const Floats4 a = (Floats4)_mm_set_sd(pair);
  low = low + cut * (a - low);
  _mm_storel_pi(reinterpret_cast<__m64*>(held), low);
}

// The master tail of processWideBody in registers: each state {left, right, left, right}.
// Where the high cut runs, the eight frames of a group go through both cuts in one vector of
// states {low left, low right, high left, high right} (skewed), the high cut one frame behind the
// low cut: state, coeffs and diff (the last step's differences, lanes 0 and 1 the low cut's d of
// the frame whose high-cut step is still to come, at pending); low and high are those of the
// skewed states after tailFlush.
struct TailLanes {
  Floats4 low, high, lowCoeff, highCoeff;
  Floats4 state, coeffs, diff;
  float* pending;      // the master frame whose high-cut step is to come, or nullptr
  const float* added;  // the tail's added frames from the block's first on, or nullptr
  bool on, bypass;     // on: a tail to run; bypass: the high cut bypassed
  bool skewed;         // on and not bypass: groups by tailEight
};

// The tail on one master frame, x = {left, right, left, right} (lanes 2 and 3 repeat 0 and 1, so
// that they carry the same values and stay plain numbers as those do): the operations of
// masterTailFrames on each side. Returns the frame's output, in the same layout.
__attribute__((target("avx2"), always_inline)) inline Floats4 tailStep(TailLanes& t, const Floats4& x) {
  const Floats4 d = x - t.low;
  t.low = t.low + t.lowCoeff * d;
  if (t.bypass) return d;
  t.high = t.high + t.highCoeff * (d - t.high);
  return t.high;
}

// The tail on four master frames {L0, R0, L1, R1, L2, R2, L3, R3} in one vector, in frame order.
__attribute__((target("avx2"), always_inline)) inline Floats8 tailFour(TailLanes& t, const Floats8& m) {
  const Floats4 lo = __builtin_shufflevector(m, m, 0, 1, 2, 3), hi = __builtin_shufflevector(m, m, 4, 5, 6, 7);
  const Floats4 y0 = tailStep(t, __builtin_shufflevector(lo, lo, 0, 1, 0, 1));
  const Floats4 y1 = tailStep(t, __builtin_shufflevector(lo, lo, 2, 3, 2, 3));
  const Floats4 y2 = tailStep(t, __builtin_shufflevector(hi, hi, 0, 1, 0, 1));
  const Floats4 y3 = tailStep(t, __builtin_shufflevector(hi, hi, 2, 3, 2, 3));
  const Floats4 a = __builtin_shufflevector(y0, y1, 0, 1, 4, 5), b = __builtin_shufflevector(y2, y3, 0, 1, 4, 5);
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// One step of the skewed tail: lanes 0 and 1 the low cut of a frame (in: its samples), lanes 2
// and 3 the high cut of the frame before (in: that frame's d), each lane the operations of
// tailStep's cut.
__attribute__((target("avx2"), always_inline)) inline void skewStep(Floats4& state, Floats4& diff,
                                                                    const Floats4& coeffs, const Floats4& in) {
  diff = in - state;
  state = state + coeffs * diff;
}

// The skewed tail on the eight frames of a group, m0 = {L0, R0, .. L3, R3} and m1 the next four,
// stored at m (frame 7's output a stand-in until the next group's first step or tailFlush
// stores it). The first step of a block (nothing pending) keeps the high-cut states. follows:
// the group comes right after the one before it in the same pass, so that the pending frame is
// known to be the one just before m (t.pending is then neither read nor set).
__attribute__((target("avx2"), always_inline)) inline void tailEight(TailLanes& t, const Floats8& m0, const Floats8& m1,
                                                                     float* m, bool follows) {
  const Floats4 q0 = __builtin_shufflevector(m0, m0, 0, 1, 2, 3), q1 = __builtin_shufflevector(m0, m0, 4, 5, 6, 7);
  const Floats4 q2 = __builtin_shufflevector(m1, m1, 0, 1, 2, 3), q3 = __builtin_shufflevector(m1, m1, 4, 5, 6, 7);
  const Floats4 c = t.coeffs;
  Floats4 st = t.state, dd = t.diff;
  if (follows) {
    skewStep(st, dd, c, __builtin_shufflevector(q0, dd, 0, 1, 4, 5));
    _mm_storeh_pi(reinterpret_cast<__m64*>(m - 2), st);
  } else if (t.pending != nullptr) {
    skewStep(st, dd, c, __builtin_shufflevector(q0, dd, 0, 1, 4, 5));
    _mm_storeh_pi(reinterpret_cast<__m64*>(t.pending), st);
  } else {
    Floats4 first = st;
    skewStep(first, dd, c, __builtin_shufflevector(q0, dd, 0, 1, 4, 5));
    st = __builtin_shufflevector(first, st, 0, 1, 6, 7);
  }
  skewStep(st, dd, c, __builtin_shufflevector(q0, dd, 2, 3, 4, 5));
  const Floats4 a = st;  // frame 0's output in lanes 2 and 3
  skewStep(st, dd, c, __builtin_shufflevector(q1, dd, 0, 1, 4, 5));
  const Floats4 o01 = __builtin_shufflevector(a, st, 2, 3, 6, 7);
  skewStep(st, dd, c, __builtin_shufflevector(q1, dd, 2, 3, 4, 5));
  const Floats4 b = st;
  skewStep(st, dd, c, __builtin_shufflevector(q2, dd, 0, 1, 4, 5));
  const Floats4 o23 = __builtin_shufflevector(b, st, 2, 3, 6, 7);
  skewStep(st, dd, c, __builtin_shufflevector(q2, dd, 2, 3, 4, 5));
  const Floats4 e = st;
  skewStep(st, dd, c, __builtin_shufflevector(q3, dd, 0, 1, 4, 5));
  const Floats4 o45 = __builtin_shufflevector(e, st, 2, 3, 6, 7);
  skewStep(st, dd, c, __builtin_shufflevector(q3, dd, 2, 3, 4, 5));
  const Floats4 o67 = __builtin_shufflevector(st, st, 2, 3, 2, 3);
  // Four 128-bit stores: joining the halves into 256-bit vectors first costs more (GCC clears the
  // upper halves before each join).
  std::memcpy(m, &o01, sizeof o01);
  std::memcpy(m + 4, &o23, sizeof o23);
  std::memcpy(m + 8, &o45, sizeof o45);
  std::memcpy(m + 12, &o67, sizeof o67);
  t.state = st;
  t.diff = dd;
  if (!follows) t.pending = m + 14;
}

// The pending high-cut step, then the skewed states back into low and high.
__attribute__((target("avx2"), always_inline)) inline void tailFlush(TailLanes& t) {
  Floats4 st = t.state;
  if (t.pending != nullptr) {
    Floats4 last = st, dd = t.diff;
    skewStep(last, dd, t.coeffs, __builtin_shufflevector(dd, dd, 0, 1, 0, 1));
    _mm_storeh_pi(reinterpret_cast<__m64*>(t.pending), last);
    st = __builtin_shufflevector(st, last, 0, 1, 6, 7);
    t.pending = nullptr;
  }
  t.state = st;
  t.low = __builtin_shufflevector(st, st, 0, 1, 0, 1);
  t.high = __builtin_shufflevector(st, st, 2, 3, 2, 3);
}

// The tail on one master frame at m.
__attribute__((target("avx2"), always_inline)) inline void tailFrame(TailLanes& t, float* m) {
  const Floats4 x = {m[0], m[1], m[0], m[1]};
  const Floats4 y = tailStep(t, x);
  m[0] = y[0];
  m[1] = y[1];
}

// The master frames of a group whose low cuts have run (acc - low added in), and the test of its
// low-cut states and of the master samples written; then the tail on the group's eight frames
// (from frame `at` of the block), after the tail's added frames. follows: see tailEight.
__attribute__((target("avx2"), always_inline)) inline void masterGroup(const float* acc, const float* held, float* m,
                                                                       Masks8& found, TailLanes& t, int at,
                                                                       bool follows = false) {
  const Floats8 h0 = load8(held), h1 = load8(held + 8);
  const Floats8 d0 = load8(acc) - h0, d1 = load8(acc + 8) - h1;
  Floats8 m0 = load8(m) + __builtin_shufflevector(d0, d1, 0, 1, 2, 3, 8, 9, 10, 11);
  Floats8 m1 = load8(m + 8) + __builtin_shufflevector(d0, d1, 4, 5, 6, 7, 12, 13, 14, 15);
  noteTiny(found, h0);
  noteTiny(found, h1);
  noteTiny(found, m0);
  noteTiny(found, m1);
  if (t.added != nullptr) {
    m0 = m0 + load8(t.added + 2 * at);
    m1 = m1 + load8(t.added + 2 * at + 8);
  }
  if (t.skewed) {
    tailEight(t, m0, m1, m, follows);
    return;
  }
  if (t.on) {
    m0 = tailFour(t, m0);
    m1 = tailFour(t, m1);
  }
  store8(m, m0);
  store8(m + 8, m1);
}

// A group's comb line writes (its damping states v, frame-major, turned back into the lanes' rows
// at[k] + atFrom), the sums in the combs' order, each side's two allpasses (ap: the work rows from
// the group's first frame on, o), and the outputs into acc in pairs; in eight steps, one beside
// each damping step of a later pass (w carries the values between the steps): the three levels of
// the transposition with the line writes, the tests, the sums, the two allpasses, the outputs.
// The allpass work rows (see processWideBody), a block's array on the stack, so that a row's place
// is an offset from the stack pointer rather than a pointer to load.
using AllpassRows = float (*)[allpassRow];

struct AfterWork {
  Floats8 r[8];
  Floats8 side[2];
};

template <int Step>
__attribute__((target("avx2"), always_inline)) inline void wideAfterStep(AfterWork& w, float* const* at, int atFrom,
                                                                         const Floats8* v, AllpassRows ap, int o,
                                                                         const WideCoefficients& c, Masks8& found,
                                                                         float* acc) {
  Floats8* r = w.r;
  if constexpr (Step == 0) {
#pragma GCC unroll 4
    for (int k = 0; k < 8; k += 2) {
      const Floats8 a = v[k], b = v[k + 1];
      r[k] = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
      r[k + 1] = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
    }
  } else if constexpr (Step == 1) {
    // r[0..7] = t0..t7; u0 = (t0, t2) low pairs, u1 = (t0, t2) high, u2 = (t1, t3) low, u3 = (t1, t3) high
    const Floats8 t0 = r[0], t1 = r[1], t2 = r[2], t3 = r[3], t4 = r[4], t5 = r[5], t6 = r[6], t7 = r[7];
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    r[4] = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    r[5] = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    r[6] = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    r[7] = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
  } else if constexpr (Step == 2) {
    const Floats8 u0 = r[0], u1 = r[1], u2 = r[2], u3 = r[3], u4 = r[4], u5 = r[5], u6 = r[6], u7 = r[7];
    r[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
    r[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
    r[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
    r[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
    r[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
    r[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
    r[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
    r[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) store8(at[k] + atFrom, r[k]);
  } else if constexpr (Step == 3) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) noteTiny(found, r[k]);
  } else if constexpr (Step == 4) {
#pragma GCC unroll 4
    for (int k = 4; k < 8; ++k) noteTiny(found, r[k]);
    w.side[0] = ((r[0] + r[1]) + r[2]) + r[3];
    w.side[1] = ((r[4] + r[5]) + r[6]) + r[7];
  } else if constexpr (Step == 5 || Step == 6) {
    constexpr int k = Step - 5;
#pragma GCC unroll 2
    for (int s = 0; s < 2; ++s) {
      float* p = ap[2 * s + k] + o;
      const float g = c.allpass[k];
      const Floats8 a = load8(p);
      const Floats8 y = w.side[s] + g * a;
      store8(p + allpassLength[2 * s + k], y);
      noteTiny(found, y);
      w.side[s] = a - g * y;
    }
  } else {
    store8(acc, __builtin_shufflevector(w.side[0], w.side[1], 0, 8, 1, 9, 4, 12, 5, 13));
    store8(acc + 8, __builtin_shufflevector(w.side[0], w.side[1], 2, 10, 3, 11, 6, 14, 7, 15));
  }
}

template <int... Step>
__attribute__((target("avx2"), always_inline)) inline void wideAfterSteps(std::integer_sequence<int, Step...>,
                                                                          AfterWork& w, float* const* at, int atFrom,
                                                                          const Floats8* v, AllpassRows ap, int o,
                                                                          const WideCoefficients& c, Masks8& found,
                                                                          float* acc) {
  (wideAfterStep<Step>(w, at, atFrom, v, ap, o, c, found, acc), ...);
}

template <int I>
__attribute__((target("avx2"), always_inline)) inline void dampFrame(
    Floats8* u, Floats8* mine, Floats8& states, const WideCoefficients& c, bool after, AfterWork& w,
    float* const* earlier, int earlierFrom, const Floats8* v, AllpassRows ap, int o, Masks8& found, float* accAfter,
    bool lowOn, Floats4& low, const float* accLow, float* heldLow) {
  states = states + c.damp * (u[I] - states);
  mine[I] = states;
  if (after) wideAfterStep<I>(w, earlier, earlierFrom, v, ap, o, c, found, accAfter);
  if (lowOn) lowCutPair(low, accLow + pairAt[I], heldLow + pairAt[I], c.cut);
}

// The eight damping steps of a pass, each with its step of wideAfter and its low cut.
template <int... I>
__attribute__((target("avx2"), always_inline)) inline void dampFrames(
    std::integer_sequence<int, I...>, Floats8* u, Floats8* mine, Floats8& states, const WideCoefficients& c, bool after,
    AfterWork& w, float* const* earlier, int earlierFrom, const Floats8* v, AllpassRows ap, int o, Masks8& found,
    float* accAfter, bool lowOn, Floats4& low, const float* accLow, float* heldLow) {
  (dampFrame<I>(u, mine, states, c, after, w, earlier, earlierFrom, v, ap, o, found, accAfter, lowOn, low, accLow,
                heldLow),
   ...);
}

__attribute__((target("avx2"), always_inline)) inline void wideGroup(
    float* const* at, int atFrom, float* const* earlier, int earlierFrom, AllpassRows ap, int o, const float* x,
    const WideCoefficients& c, Floats8* mine, Floats8* v, Floats8& states, Floats4& low, Masks8& found, bool after,
    float* accAfter, bool lowOn, const float* accLow, float* heldLow, bool out, const float* accOut,
    const float* heldOut, float* mOut, TailLanes& tail, int outAt, bool follows) {
  // The comb inputs (line × gain ± the send × its gain) by lane, then frame-major.
  Floats8 u[8];
  const Floats8 xs = load8(x) * c.input;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const Floats8 a = load8(at[k] + atFrom) * c.gains[k & 3];  // the sides share the gains
    u[k] = (k & 1) ? a - xs : a + xs;
  }
  transpose8(u);
  AfterWork w;
  dampFrames(std::make_integer_sequence<int, 8>{}, u, mine, states, c, after, w, earlier, earlierFrom, v, ap, o, found,
             accAfter, lowOn, low, accLow, heldLow);
  if (out) masterGroup(accOut, heldOut, mOut, found, tail, outAt, follows);
}

// Line k of the wide form's order (see wideLine) in the reverb's lines.
__attribute__((target("avx2"), always_inline)) inline float* lineOf(float* lines, int k) {
  return lines + wideLines.at[k];
}

// count floats from src to dst (apart from each other).
__attribute__((target("avx2"), always_inline)) inline void copyFloats(float* dst, const float* src, int count) {
  if (count < 8) {
    for (int i = 0; i < count; ++i) dst[i] = src[i];
    return;
  }
  // Whole vectors, four at a time from 32 floats on, the last ones ending at count (over places
  // already copied, with the same values).
  if (count >= 32) {
    for (int i = 0; i < count - 32; i += 32) {
#pragma GCC unroll 4
      for (int k = 0; k < 32; k += 8) {
        Floats8 v = load8(src + i + k);
        asm("" : "+x"(v));  // vector moves, not a call of memcpy
        store8(dst + i + k, v);
      }
    }
#pragma GCC unroll 4
    for (int k = count - 32; k < count; k += 8) store8(dst + k, load8(src + k));
    return;
  }
  for (int i = 0; i < count - 8; i += 8) {
    Floats8 v = load8(src + i);
    asm("" : "+x"(v));
    store8(dst + i, v);
  }
  store8(dst + count - 8, load8(src + count - 8));
}

// The places of a group that went through the wrap points of the lines in the mask, from the
// copies of the lines' ends back into the lines (left[k]: the group's places before the wrap
// point); the other places of the copies may be older than the lines by now and stay out.
__attribute__((target("avx2"), always_inline)) inline void putEnds(uint32_t lines, float* all, const int32_t* left,
                                                                   float (*ends)[16]) {
  const Masks8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
  for (; lines != 0; lines &= lines - 1) {
    const int k = __builtin_ctz(lines);
    const Masks8 last = lane >= 8 - left[k];  // the group's lanes among the last eight places
    float* const line = lineOf(all, k);
    float* tail = line + wideLines.length[k] - 8;
    store8(tail, last ? load8(ends[k]) : load8(tail));
    store8(line, last ? load8(line) : load8(ends[k] + 8));
  }
}

__attribute__((target("avx2"))) void processWideBody(Reverb& r, const float* send, float* master, int n,
                                                     MasterTail* masterTail) {
  TailLanes tail = {};
  tail.on = masterTail != nullptr;
  if (tail.on) {
    const MasterTail& m = *masterTail;
    tail.low = Floats4{m.lowLeft, m.lowRight, m.lowLeft, m.lowRight};
    tail.high = Floats4{m.highLeft, m.highRight, m.highLeft, m.highRight};
    tail.lowCoeff = Floats4{m.lowCoeff, m.lowCoeff, m.lowCoeff, m.lowCoeff};
    tail.highCoeff = Floats4{m.highCoeff, m.highCoeff, m.highCoeff, m.highCoeff};
    tail.added = m.added;
    tail.bypass = m.highCoeff == 1.0f;
    tail.skewed = !tail.bypass;
    tail.state = Floats4{m.lowLeft, m.lowRight, m.highLeft, m.highRight};
    tail.coeffs = Floats4{m.lowCoeff, m.lowCoeff, m.highCoeff, m.highCoeff};
    tail.diff = Floats4{0.0f, 0.0f, 0.0f, 0.0f};
    tail.pending = nullptr;
  }
  const float input = r.inputGain;
  WideCoefficients c;
  for (int k = 0; k < 8; ++k) {
    c.gains[k] = r.gains[k & 3];
    c.damp[k] = r.damping;
    c.input[k] = input;
  }
  c.cut = Floats4{r.lowCut, r.lowCut, r.lowCut, r.lowCut};
  c.allpass[0] = r.gains[4];
  c.allpass[1] = r.gains[5];
  float* const lines = r.lines;
  // lineOf(lines, k): line k in the wide form's order, len[k] its length; q: the cursors (the
  // combs' are taken from combAt after the pass).
  const int* const len = wideLines.length;
  int32_t q[12];
  // The comb lines' places (lines 0-3 and 6-9 of Reverb, see wideLine), lengths and first places,
  // one per lane.
  static_assert(wideLine[3] == 3 && wideLine[4] == 6 && wideLine[7] == 9);
  Masks8 combAt;
  std::memcpy(&combAt, r.positions, sizeof(int32_t) * 4);
  {
    Masks4 right;
    std::memcpy(&right, r.positions + 6, sizeof right);
    combAt = __builtin_shufflevector((Masks4)__builtin_shufflevector(combAt, combAt, 0, 1, 2, 3), right, 0, 1, 2, 3,
                                     4, 5, 6, 7);
  }
  for (int k = 8; k < 12; ++k) q[k] = r.positions[wideLine[k]];
  const Masks8 combLength = {len[0], len[1], len[2], len[3], len[4], len[5], len[6], len[7]};
  static_assert(sizeof(float*) == sizeof(int64_t));
  const int64_t linesAt = reinterpret_cast<intptr_t>(lines);
  const Words4 combLines[2] = {
      Words4{linesAt, linesAt, linesAt, linesAt} + 4 * Words4{wideLines.at[0], wideLines.at[1], wideLines.at[2],
                                                              wideLines.at[3]},
      Words4{linesAt, linesAt, linesAt, linesAt} + 4 * Words4{wideLines.at[4], wideLines.at[5], wideLines.at[6],
                                                              wideLines.at[7]}};
  // The allpass rows: the places the block reads that it has not written itself.
  float rows[4][allpassRow];
  AllpassRows ap = rows;
  for (int k = 0; k < 4; ++k) {
    const int32_t length = allpassLength[k], p = q[8 + k], m = n < length ? n : length;
    const int32_t first = length - p < m ? length - p : m;
    copyFloats(rows[k], lineOf(lines, 8 + k) + p, first);
    copyFloats(rows[k] + first, lineOf(lines, 8 + k), m - first);
  }
  Floats8 states;
  for (int k = 0; k < 8; ++k) states[k] = r.combStates[k];
  Floats4 low = {r.lowCutStates[0], r.lowCutStates[1], 0.0f, 0.0f};
  Masks8 found = {0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000};
  bool tiny = false;
  // slots[g & 3]: group g's damping states (frame-major), allpass outputs and low-cut states.
  struct Slot {
    Floats8 v[8];
    float acc[16];
    float held[16];
  } slots[4];
  // ends[k]: the last eight and the first eight places of comb line k, for a group through its
  // wrap point.
  float ends[8][16];
  int32_t endsLeft[8];
  // Where the groups have their frames in the comb lines: group g's in line k at
  // bases[b][k] + 8 * g, b the set of the last look at the lines before g; a new set at each look,
  // its places (in a line or in a copy of its ends) taken back by 8 frames for each group before
  // the look, so that no group needs its distance from the look. The pointers are made as
  // addresses (integers) and only used with a group's 8 * g added, within the lines or the copies.
  float* bases[3][8];
  int base = 2;
  float** lookAt = bases[0];  // the set of the last look
  // Group g's set and the comb lines whose ends it works on (crossed), then those of groups g - 1
  // and g - 2.
  float **atNow = nullptr, **atOne = nullptr, **atTwo = nullptr;
  uint32_t crossedNow = 0, crossedOne = 0, crossedTwo = 0;
  const int groups = n / 8;
  // The cursors q hold the comb lines' places at group mark; no comb line reaches its wrap point
  // before group next.
  int mark = 0, next = 0;
  // slots[g & 3], slots[(g - 1) & 3], slots[(g - 2) & 3], slots[(g - 3) & 3]
  Slot *slotNow = slots, *slotOne = slots + 3, *slotTwo = slots + 2, *slotThree = slots + 1;
  for (int g = 0; g < groups; ++g) {
    if (g == next) {
      base = base == 2 ? 0 : base + 1;
      float** at = bases[base];
      lookAt = at;
      next = groups;
      // The eight comb lines at once: their places, the pointers to them, the lines whose wrap
      // point is within the group (left below 8) and the first group at which the next one is.
      Masks8 p = combAt + 8 * (g - mark);
      p = p >= combLength ? p - combLength : p;
      combAt = p;
      const Masks8 left = combLength - p;
      const __m256i places = (__m256i)p;
      const Words4 lo = (Words4)_mm256_cvtepi32_epi64(_mm256_castsi256_si128(places));
      const Words4 hi = (Words4)_mm256_cvtepi32_epi64(_mm256_extracti128_si256(places, 1));
      const int64_t back = 32 * int64_t(g);  // 8 floats (32 bytes) for each group before g
      const Words4 atLo = combLines[0] + (lo << 2) - back, atHi = combLines[1] + (hi << 2) - back;
      std::memcpy(at, &atLo, sizeof atLo);
      std::memcpy(at + 4, &atHi, sizeof atHi);
      const Masks8 steps = left >> 3;  // whole groups up to each wrap point
      const Masks4 stepsLo = __builtin_shufflevector(steps, steps, 0, 1, 2, 3);
      const Masks4 stepsHi = __builtin_shufflevector(steps, steps, 4, 5, 6, 7);
      const Masks4 half = stepsLo < stepsHi ? stepsLo : stepsHi;
      const Masks4 halfTurned = __builtin_shufflevector(half, half, 2, 3, 0, 1);
      const Masks4 quarter = half < halfTurned ? half : halfTurned;
      const int32_t fewest = quarter[0] < quarter[1] ? quarter[0] : quarter[1];
      // A line with its wrap point in the group (no whole group left) gives the next look at g + 1.
      next = g + (fewest < 1 ? 1 : fewest);
      if (next > groups) next = groups;
      uint32_t crossing = static_cast<uint32_t>(_mm256_movemask_ps((__m256)(left < 8)));
      for (; crossing != 0; crossing &= crossing - 1) {
        const int k = __builtin_ctz(crossing);
        std::memcpy(ends[k], lineOf(lines, k) + len[k] - 8, sizeof(float) * 8);
        std::memcpy(ends[k] + 8, lineOf(lines, k), sizeof(float) * 8);
        at[k] = reinterpret_cast<float*>(reinterpret_cast<intptr_t>(ends[k] + 8 - left[k]) - 32 * intptr_t(g));
        endsLeft[k] = left[k];
        crossedNow |= 1u << k;
      }
      mark = g;
    }
    atNow = lookAt;
    const int fromNow = 8 * g, fromTwo = 8 * (g - 2);
    Slot& s0 = *slotNow;
    Slot& s2 = *slotTwo;
    Slot& s3 = *slotThree;
    // From the sixth group on every stage runs, each master group right after the one before: a
    // form of the pass without the tests of g.
    if (g >= 5) {
      wideGroup(atNow, fromNow, atTwo, fromTwo, ap, 8 * (g - 2), send + 8 * g, c, s0.v, s2.v, states, low, found, true,
                s2.acc, true, s3.acc, s3.held, true, s0.acc, s0.held, master + 16 * (g - 4), tail, 8 * (g - 4), true);
    } else {
      wideGroup(atNow, fromNow, atTwo, fromTwo, ap, 8 * (g - 2), send + 8 * g, c, s0.v, s2.v, states, low, found,
                g >= 2, s2.acc, g >= 3, s3.acc, s3.held, g >= 4, s0.acc, s0.held, master + 16 * (g - 4), tail,
                8 * (g - 4), false);
    }
    if (g >= 2) putEnds(crossedTwo, lines, endsLeft, ends);
    atTwo = atOne;
    crossedTwo = crossedOne;
    atOne = atNow;
    crossedOne = crossedNow;
    crossedNow = 0;
    Slot* const freed = slotThree;
    slotThree = slotTwo;
    slotTwo = slotOne;
    slotOne = slotNow;
    slotNow = freed;
  }
  // The groups after the fifth left t.pending as it was: the last one's frame 7.
  if (tail.skewed && groups > 5) tail.pending = master + 16 * (groups - 5) + 14;
  // What the pass leaves: the line writes and allpasses of the last two groups, the low cuts of
  // the last three, the master frames of the last four.
  float** const lastAt[2] = {atTwo, atOne};
  const uint32_t lastCrossed[2] = {crossedTwo, crossedOne};
  for (int g = groups < 2 ? 0 : groups - 2; g < groups; ++g) {
    const int i = g - (groups - 2);
    AfterWork w;
    wideAfterSteps(std::make_integer_sequence<int, 8>{}, w, lastAt[i], 8 * g, slots[g & 3].v, ap, 8 * g, c,
                   found, slots[g & 3].acc);
    putEnds(lastCrossed[i], lines, endsLeft, ends);
  }
  if (groups >= 4) {
    const Slot& s = slots[(groups - 4) & 3];
    masterGroup(s.acc, s.held, master + 16 * (groups - 4), found, tail, 8 * (groups - 4));
  }
  for (int g = groups < 3 ? 0 : groups - 3; g < groups; ++g) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) lowCutPair(low, slots[g & 3].acc + pairAt[i], slots[g & 3].held + pairAt[i], c.cut);
    masterGroup(slots[g & 3].acc, slots[g & 3].held, master + 16 * g, found, tail, 8 * g);
  }
  if (tail.skewed) tailFlush(tail);
  {
    Masks8 p = combAt + 8 * (groups - mark);
    p = p >= combLength ? p - combLength : p;
    std::memcpy(q, &p, sizeof p);
  }
  float s[8];
  for (int k = 0; k < 8; ++k) s[k] = states[k];
  float hL = low[0], hR = low[1];
  // The frames past the last whole group, one at a time.
  for (int j = 8 * groups; j < n; ++j) {
    const float xj = send[j] * input;
    for (int k = 0; k < 8; ++k) {
      float& slot = lineOf(lines, k)[q[k]];
      const float u = (k & 1) ? slot * c.gains[k] - xj : slot * c.gains[k] + xj;
      s[k] = s[k] + c.damp[k] * (u - s[k]);
      slot = s[k];
      tiny |= isTiny(s[k]);
    }
    float side[2] = {s[0] + s[1] + s[2] + s[3], s[4] + s[5] + s[6] + s[7]};
    for (int sd = 0; sd < 2; ++sd) {
      for (int k = 0; k < 2; ++k) {
        const float a = ap[2 * sd + k][j];
        const float w = side[sd] + c.allpass[k] * a;
        ap[2 * sd + k][j + allpassLength[2 * sd + k]] = w;
        tiny |= isTiny(w);
        side[sd] = a - c.allpass[k] * w;
      }
    }
    const float cut = r.lowCut;
    hL = hL + cut * (side[0] - hL);
    hR = hR + cut * (side[1] - hR);
    master[2 * j] = master[2 * j] + (side[0] - hL);
    master[2 * j + 1] = master[2 * j + 1] + (side[1] - hR);
    tiny |= isTiny(hL);
    tiny |= isTiny(hR);
    tiny |= isTiny(master[2 * j]);
    tiny |= isTiny(master[2 * j + 1]);
    if (tail.added != nullptr) {
      master[2 * j] = master[2 * j] + tail.added[2 * j];
      master[2 * j + 1] = master[2 * j + 1] + tail.added[2 * j + 1];
    }
    if (tail.on) tailFrame(tail, master + 2 * j);
    for (int k = 0; k < 8; ++k)
      if (++q[k] == len[k]) q[k] = 0;
  }
  // The allpass rows' last values back into the lines: place (p + i) % length took the value of
  // frame i, the last of them from frame n - m on. That place is p itself where the block is
  // shorter than the line (m = n), else (m = length) the line's next place (p + n) % length.
  for (int k = 0; k < 4; ++k) {
    const int32_t length = allpassLength[k], m = n < length ? n : length;
    const int32_t next = (q[8 + k] + n) % length;
    const int32_t start = n < length ? q[8 + k] : next;
    const int32_t first = length - start < m ? length - start : m;
    const float* written = rows[k] + length + n - m;
    copyFloats(lineOf(lines, 8 + k) + start, written, first);
    copyFloats(lineOf(lines, 8 + k), written + first, m - first);
    r.positions[wideLine[8 + k]] = next;
  }
  // The combs' cursors back: lines 0-3 and 6-9 (see wideLine).
  std::memcpy(r.positions, q, sizeof(int32_t) * 4);
  std::memcpy(r.positions + 6, q + 4, sizeof(int32_t) * 4);
  for (int k = 0; k < 8; ++k) r.combStates[k] = s[k];
  r.lowCutStates[0] = hL;
  r.lowCutStates[1] = hR;
  const int any = _mm256_movemask_ps((__m256)(found > 0x7F000000));
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny || any != 0) r.clearState();
  if (tail.on) {
    masterTail->lowLeft = tail.low[0];
    masterTail->lowRight = tail.low[1];
    masterTail->highLeft = tail.high[0];
    masterTail->highRight = tail.high[1];
  }
}

#else
void processWideBody(Reverb& r, const float* send, float* master, int n, MasterTail* masterTail) {
  processBody<4>(r, send, master, n);
  if (masterTail != nullptr) masterTailFrames(*masterTail, master, 0, n);
}
#endif

}  // namespace

void masterTailFrames(MasterTail& t, float* master, int from, int to) {
  const float low = t.lowCoeff, high = t.highCoeff;
  float lowL = t.lowLeft, lowR = t.lowRight, highL = t.highLeft, highR = t.highRight;
  for (int i = from; i < to; ++i) {
    float xL = master[2 * i], xR = master[2 * i + 1];
    if (t.added != nullptr) {
      xL = xL + t.added[2 * i];
      xR = xR + t.added[2 * i + 1];
    }
    const float dL = xL - lowL;
    lowL = lowL + low * dL;
    const float dR = xR - lowR;
    lowR = lowR + low * dR;
    if (high == 1.0f) {
      master[2 * i] = dL;
      master[2 * i + 1] = dR;
    } else {
      highL = highL + high * (dL - highL);
      highR = highR + high * (dR - highR);
      master[2 * i] = highL;
      master[2 * i + 1] = highR;
    }
  }
  t.lowLeft = lowL;
  t.lowRight = lowR;
  t.highLeft = highL;
  t.highRight = highR;
}

void Reverb::process(const float* send, float* master, int n) {
  if (wideTest) {
    processWideBody(*this, send, master, n, nullptr);
  } else {
    processNarrowBody(*this, send, master, n);
  }
}

void Reverb::processNarrow(const float* send, float* master, int n) { processNarrowBody(*this, send, master, n); }

void Reverb::processWithTail(const float* send, float* master, int n, MasterTail& t) {
  if (wideTest) {
    processWideBody(*this, send, master, n, &t);
  } else {
    processNarrowWithTail(send, master, n, t);
  }
}

void Reverb::processNarrowWithTail(const float* send, float* master, int n, MasterTail& t) {
  processNarrowBody(*this, send, master, n);
  masterTailFrames(t, master, 0, n);
}

}  // namespace kalidor
