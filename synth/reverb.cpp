#include "synth/reverb.h"

#include <cmath>
#include <cstring>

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

bool anyTinyNarrow(const float* v, int n) { return anyTinyBody<4>(v, n); }

// The same test in 256-bit vectors where the processor has them.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) bool anyTinyWide(const float* v, int n) { return anyTinyBody<8>(v, n); }
bool detectWideTest() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideTest = detectWideTest();
#else
bool anyTinyWide(const float* v, int n) { return anyTinyBody<4>(v, n); }
constexpr bool wideTest = false;
#endif

bool anyTiny(const float* v, int n) { return wideTest ? anyTinyWide(v, n) : anyTinyNarrow(v, n); }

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

// The stages run one after another over the whole block: the eight combs of both sides
// together, then the allpasses and the low cuts of both sides together. Each stage reads only its
// own lines, its own states and the previous stage's output of the same frame and side, and every
// line is read and written in frame order as in a frame-by-frame pass, so the results are the
// same; the two sides do not depend on each other, and running them in one loop overlaps their
// chains of dependent operations. Each stage runs in stretches between the wrap points of its
// lines.
void Reverb::process(const float* send, float* master, int n) {
  const float damp = damping, cut = lowCut, input = inputGain;
  float in[maxBlockLength];
  for (int i = 0; i < n; ++i) in[i] = send[i] * input;
  // Every value the block writes is checked for the subnormal range afterwards: the comb lines
  // over the stretch written (longer than a block, so nothing is overwritten), the allpass
  // outputs and low-cut states as kept here, the master samples in place.
  float sums[2][maxBlockLength];
  float written[6 * maxBlockLength];  // six rows of n: allpass 1, allpass 2, low cut; left then right
  bool tiny = false;
  // The eight combs; input signs +, -, +, - on each side, the same four gains on both.
  {
    const float g0 = gains[0], g1 = gains[1], g2 = gains[2], g3 = gains[3];
    float* c0 = lines + lineOffsets.at[0];
    float* c1 = lines + lineOffsets.at[1];
    float* c2 = lines + lineOffsets.at[2];
    float* c3 = lines + lineOffsets.at[3];
    float* c4 = lines + lineOffsets.at[6];
    float* c5 = lines + lineOffsets.at[7];
    float* c6 = lines + lineOffsets.at[8];
    float* c7 = lines + lineOffsets.at[9];
    constexpr int32_t len0 = reverbLineLengths[0], len1 = reverbLineLengths[1];
    constexpr int32_t len2 = reverbLineLengths[2], len3 = reverbLineLengths[3];
    constexpr int32_t len4 = reverbLineLengths[6], len5 = reverbLineLengths[7];
    constexpr int32_t len6 = reverbLineLengths[8], len7 = reverbLineLengths[9];
    int32_t p0 = positions[0], p1 = positions[1], p2 = positions[2], p3 = positions[3];
    int32_t p4 = positions[6], p5 = positions[7], p6 = positions[8], p7 = positions[9];
    float s0 = combStates[0], s1 = combStates[1], s2 = combStates[2], s3 = combStates[3];
    float s4 = combStates[4], s5 = combStates[5], s6 = combStates[6], s7 = combStates[7];
    for (int i = 0; i < n;) {
      int32_t run = n - i;
      if (len0 - p0 < run) run = len0 - p0;
      if (len1 - p1 < run) run = len1 - p1;
      if (len2 - p2 < run) run = len2 - p2;
      if (len3 - p3 < run) run = len3 - p3;
      if (len4 - p4 < run) run = len4 - p4;
      if (len5 - p5 < run) run = len5 - p5;
      if (len6 - p6 < run) run = len6 - p6;
      if (len7 - p7 < run) run = len7 - p7;
      float* a0 = c0 + p0;
      float* a1 = c1 + p1;
      float* a2 = c2 + p2;
      float* a3 = c3 + p3;
      float* a4 = c4 + p4;
      float* a5 = c5 + p5;
      float* a6 = c6 + p6;
      float* a7 = c7 + p7;
      const float* x = in + i;
      float* outL = sums[0] + i;
      float* outR = sums[1] + i;
      for (int j = 0; j < run; ++j) {
        const float v = x[j];
        s0 = s0 + damp * ((a0[j] * g0 + v) - s0);
        a0[j] = s0;
        s4 = s4 + damp * ((a4[j] * g0 + v) - s4);
        a4[j] = s4;
        s1 = s1 + damp * ((a1[j] * g1 - v) - s1);
        a1[j] = s1;
        s5 = s5 + damp * ((a5[j] * g1 - v) - s5);
        a5[j] = s5;
        s2 = s2 + damp * ((a2[j] * g2 + v) - s2);
        a2[j] = s2;
        s6 = s6 + damp * ((a6[j] * g2 + v) - s6);
        a6[j] = s6;
        s3 = s3 + damp * ((a3[j] * g3 - v) - s3);
        a3[j] = s3;
        s7 = s7 + damp * ((a7[j] * g3 - v) - s7);
        a7[j] = s7;
        outL[j] = s0 + s1 + s2 + s3;
        outR[j] = s4 + s5 + s6 + s7;
      }
      i += run;
      p0 += run;
      p1 += run;
      p2 += run;
      p3 += run;
      p4 += run;
      p5 += run;
      p6 += run;
      p7 += run;
      if (p0 == len0) p0 = 0;
      if (p1 == len1) p1 = 0;
      if (p2 == len2) p2 = 0;
      if (p3 == len3) p3 = 0;
      if (p4 == len4) p4 = 0;
      if (p5 == len5) p5 = 0;
      if (p6 == len6) p6 = 0;
      if (p7 == len7) p7 = 0;
    }
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 4; ++k) {
        const int32_t p = positions[6 * side + k], len = reverbLineLengths[6 * side + k];
        const float* line = lines + lineOffsets.at[6 * side + k];
        const int32_t head = len - p < n ? len - p : n;
        tiny |= anyTiny(line + p, head) | anyTiny(line, n - head);
      }
    }
    positions[0] = p0;
    positions[1] = p1;
    positions[2] = p2;
    positions[3] = p3;
    positions[6] = p4;
    positions[7] = p5;
    positions[8] = p6;
    positions[9] = p7;
    combStates[0] = s0;
    combStates[1] = s1;
    combStates[2] = s2;
    combStates[3] = s3;
    combStates[4] = s4;
    combStates[5] = s5;
    combStates[6] = s6;
    combStates[7] = s7;
  }
  // The two allpasses and the low cut of each side, added into the master side.
  {
    const float ga0 = gains[4], ga1 = gains[5];
    float* l0 = lines + lineOffsets.at[4];
    float* l1 = lines + lineOffsets.at[5];
    float* r0 = lines + lineOffsets.at[10];
    float* r1 = lines + lineOffsets.at[11];
    constexpr int32_t lenL0 = reverbLineLengths[4], lenL1 = reverbLineLengths[5];
    constexpr int32_t lenR0 = reverbLineLengths[10], lenR1 = reverbLineLengths[11];
    int32_t pl0 = positions[4], pl1 = positions[5], pr0 = positions[10], pr1 = positions[11];
    float hL = lowCutStates[0], hR = lowCutStates[1];
    for (int i = 0; i < n;) {
      int32_t run = n - i;
      if (lenL0 - pl0 < run) run = lenL0 - pl0;
      if (lenL1 - pl1 < run) run = lenL1 - pl1;
      if (lenR0 - pr0 < run) run = lenR0 - pr0;
      if (lenR1 - pr1 < run) run = lenR1 - pr1;
      float* bl0 = l0 + pl0;
      float* bl1 = l1 + pl1;
      float* br0 = r0 + pr0;
      float* br1 = r1 + pr1;
      float* m = master + 2 * i;
      float* row0 = written + i;
      float* row1 = written + n + i;
      float* row2 = written + 2 * n + i;
      float* row3 = written + 3 * n + i;
      float* row4 = written + 4 * n + i;
      float* row5 = written + 5 * n + i;
      for (int j = 0; j < run; ++j) {
        float accL = sums[0][i + j];
        float aL = bl0[j];
        float vL = accL + ga0 * aL;
        bl0[j] = vL;
        row0[j] = vL;
        accL = aL - ga0 * vL;
        float accR = sums[1][i + j];
        float aR = br0[j];
        float vR = accR + ga0 * aR;
        br0[j] = vR;
        row3[j] = vR;
        accR = aR - ga0 * vR;
        aL = bl1[j];
        vL = accL + ga1 * aL;
        bl1[j] = vL;
        row1[j] = vL;
        accL = aL - ga1 * vL;
        aR = br1[j];
        vR = accR + ga1 * aR;
        br1[j] = vR;
        row4[j] = vR;
        accR = aR - ga1 * vR;
        hL = hL + cut * (accL - hL);
        row2[j] = hL;
        hR = hR + cut * (accR - hR);
        row5[j] = hR;
        m[2 * j] = m[2 * j] + (accL - hL);
        m[2 * j + 1] = m[2 * j + 1] + (accR - hR);
      }
      i += run;
      pl0 += run;
      pl1 += run;
      pr0 += run;
      pr1 += run;
      if (pl0 == lenL0) pl0 = 0;
      if (pl1 == lenL1) pl1 = 0;
      if (pr0 == lenR0) pr0 = 0;
      if (pr1 == lenR1) pr1 = 0;
    }
    positions[4] = pl0;
    positions[5] = pl1;
    positions[10] = pr0;
    positions[11] = pr1;
    lowCutStates[0] = hL;
    lowCutStates[1] = hR;
    tiny |= anyTiny(written, 6 * n);
  }
  tiny |= anyTiny(master, 2 * n);
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny) clearState();
}

}  // namespace kalidor
