#include "synth/reverb.h"
#include "synth/lanes.h"

#include <cmath>
#include <cstring>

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
__attribute__((always_inline)) inline void storeLanes(float* p, typename StageLanes<W>::Floats v) {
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

// Eight frames of the eight combs' damping steps with the combs in the lanes of one vector:
// the frames' inputs (rows of the combs, from frame j) turned into one vector per frame, the
// step per lane as in dampStep, and the states back into the rows.
template <typename Each>
__attribute__((always_inline)) inline void dampLanes8(float* const* rows, int j, Floats8& states, Floats8 damp,
                                                      Each each) {
  Floats8 v[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) v[k] = loadLanes<8>(rows[k] + j);
  transpose8(v);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    states = states + damp * (v[i] - states);
    v[i] = states;
    each(j + i);
  }
  transpose8(v);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) storeLanes<8>(rows[k] + j, v[k]);
}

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
    tiny |= isTiny(c0[j]) | isTiny(c1[j]) | isTiny(c2[j]) | isTiny(c3[j]);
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
  float s0 = r.combStates[0], s1 = r.combStates[1], s2 = r.combStates[2], s3 = r.combStates[3];
  float s4 = r.combStates[4], s5 = r.combStates[5], s6 = r.combStates[6], s7 = r.combStates[7];
  float hL = r.lowCutStates[0], hR = r.lowCutStates[1];
  float acc[2][maxBlockLength];
  float lowCut[2][maxBlockLength];
  int lowFrom = 0, lowTo = 0;  // the frames whose low cuts are still to run
  for (int from = 0; from < n || lowFrom < lowTo;) {
    const int to = from + reverbChunk < n ? from + reverbChunk : n;
    const int combCount = to - from, lowCount = lowTo - lowFrom;
    const int both = combCount < lowCount ? combCount : lowCount;
    float* c0 = comb[0] + from;
    float* c1 = comb[1] + from;
    float* c2 = comb[2] + from;
    float* c3 = comb[3] + from;
    float* c4 = comb[4] + from;
    float* c5 = comb[5] + from;
    float* c6 = comb[6] + from;
    float* c7 = comb[7] + from;
    const float* accL = acc[0] + lowFrom;
    const float* accR = acc[1] + lowFrom;
    float* lowL = lowCut[0] + lowFrom;
    float* lowR = lowCut[1] + lowFrom;
    float* m = master + 2 * lowFrom;
    int combDone = 0, lowDone = 0;
    if constexpr (W == 8) {
      // The 256-bit form: the combs in lanes, eight frames at a time.
      float* const rows[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
      const Floats8 damps = {damp, damp, damp, damp, damp, damp, damp, damp};
      Floats8 states = {s0, s1, s2, s3, s4, s5, s6, s7};
      for (; combDone + 8 <= both; combDone += 8) {
        dampLanes8(rows, combDone, states, damps, [&](int i) __attribute__((always_inline)) {
          lowCutStep(hL, hR, accL[i], accR[i], lowL[i], lowR[i], m + 2 * i, cut);
        });
      }
      lowDone = combDone;
      for (; combDone + 8 <= combCount; combDone += 8) dampLanes8(rows, combDone, states, damps, [](int) {});
      s0 = states[0];
      s1 = states[1];
      s2 = states[2];
      s3 = states[3];
      s4 = states[4];
      s5 = states[5];
      s6 = states[6];
      s7 = states[7];
    } else {
      for (; combDone < both; ++combDone) {
        dampStep(s0, c0[combDone], damp);
        dampStep(s1, c1[combDone], damp);
        dampStep(s2, c2[combDone], damp);
        dampStep(s3, c3[combDone], damp);
        dampStep(s4, c4[combDone], damp);
        dampStep(s5, c5[combDone], damp);
        dampStep(s6, c6[combDone], damp);
        dampStep(s7, c7[combDone], damp);
        lowCutStep(hL, hR, accL[combDone], accR[combDone], lowL[combDone], lowR[combDone], m + 2 * combDone, cut);
      }
      lowDone = combDone;
    }
    for (; combDone < combCount; ++combDone) {
      dampStep(s0, c0[combDone], damp);
      dampStep(s1, c1[combDone], damp);
      dampStep(s2, c2[combDone], damp);
      dampStep(s3, c3[combDone], damp);
      dampStep(s4, c4[combDone], damp);
      dampStep(s5, c5[combDone], damp);
      dampStep(s6, c6[combDone], damp);
      dampStep(s7, c7[combDone], damp);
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
  r.combStates[0] = s0;
  r.combStates[1] = s1;
  r.combStates[2] = s2;
  r.combStates[3] = s3;
  r.combStates[4] = s4;
  r.combStates[5] = s5;
  r.combStates[6] = s6;
  r.combStates[7] = s7;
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
  tiny |= anyTinyBody<W>(lowCut[0], n) | anyTinyBody<W>(lowCut[1], n) | anyTinyBody<W>(master, 2 * n);
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny) r.clearState();
}

void processNarrowBody(Reverb& r, const float* send, float* master, int n) { processBody<4>(r, send, master, n); }

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void processWideBody(Reverb& r, const float* send, float* master, int n) {
  processBody<8>(r, send, master, n);
}
#else
void processWideBody(Reverb& r, const float* send, float* master, int n) { processBody<4>(r, send, master, n); }
#endif

}  // namespace

void Reverb::process(const float* send, float* master, int n) {
  if (wideTest) {
    processWideBody(*this, send, master, n);
  } else {
    processNarrowBody(*this, send, master, n);
  }
}

void Reverb::processNarrow(const float* send, float* master, int n) { processNarrowBody(*this, send, master, n); }

}  // namespace kalidor
