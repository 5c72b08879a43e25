#include "synth/effects.h"
#include "synth/lanes.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kalidor {

// ---- BassBoost: cookbook low shelf, slope 1, corner 150 Hz ----

void BassBoost::set(float p, const SynthRates& rates) {
  enabled = roundToInt(p);
  if (enabled == 0) return;  // coefficients stay as they are
  float A = gainCurve(p * 0.0078125f);
  float c = rates.boostCos;
  float S = std::sqrt((A * A + 1.0f) - (A - 1.0f) * (A - 1.0f)) * rates.boostSin;
  float a0 = (A + 1.0f) + (A - 1.0f) * c + S;
  float na1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
  float na2 = (A + 1.0f) + (A - 1.0f) * c - S;
  float nb0 = A * ((A + 1.0f) - (A - 1.0f) * c + S);
  float nb1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
  float nb2 = A * ((A + 1.0f) - (A - 1.0f) * c - S);
  a1 = na1 / a0;
  a2 = na2 / a0;
  b0 = nb0 / a0;
  b1 = nb1 / a0;
  b2 = nb2 / a0;
}

namespace {

#if defined(__SSE2__)
// Direct form I on each side of the interleaved buffer, frame by frame: the two sides in the
// lanes 0 and 1 of one vector (they do not depend on each other), each lane with the operations of
// the one-side form; lanes 2 and 3 stay 0 and go nowhere.
struct OneBoost {
  using Pair = float __attribute__((vector_size(16)));
  BassBoost& u;
  float* buffer;
  Pair b0, b1, b2, a1, a2;
  Pair x1, x2, y1, y2;  // {left, right, 0, 0}
  static Pair all(float v) { return Pair{v, v, v, v}; }
  OneBoost(BassBoost& unit, float* b)
      : u(unit), buffer(b), b0(all(unit.b0)), b1(all(unit.b1)), b2(all(unit.b2)), a1(all(unit.a1)),
        a2(all(unit.a2)), x1{unit.x1L, unit.x1R, 0.0f, 0.0f}, x2{unit.x2L, unit.x2R, 0.0f, 0.0f},
        y1{unit.y1L, unit.y1R, 0.0f, 0.0f}, y2{unit.y2L, unit.y2R, 0.0f, 0.0f} {}
  __attribute__((always_inline)) void step(int i) {
    const __m128 in = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(buffer + 2 * i));
    Pair x;
    std::memcpy(&x, &in, sizeof x);
    const Pair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    __m128 out;
    std::memcpy(&out, &y, sizeof out);
    _mm_storel_pi(reinterpret_cast<__m64*>(buffer + 2 * i), out);
  }
  // step(i) and step(i + 1), the states' shifts as renamings.
  __attribute__((always_inline)) void twoSteps(int i) {
    const __m128 inA = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(buffer + 2 * i));
    const __m128 inB = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(buffer + 2 * i + 2));
    Pair xa, xb;
    std::memcpy(&xa, &inA, sizeof xa);
    std::memcpy(&xb, &inB, sizeof xb);
    const Pair ya = b0 * xa + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    const Pair yb = b0 * xb + b1 * xa + b2 * x1 - a1 * ya - a2 * y1;
    x2 = xa;
    x1 = xb;
    y2 = ya;
    y1 = yb;
    __m128 outA, outB;
    std::memcpy(&outA, &ya, sizeof outA);
    std::memcpy(&outB, &yb, sizeof outB);
    _mm_storel_pi(reinterpret_cast<__m64*>(buffer + 2 * i), outA);
    _mm_storel_pi(reinterpret_cast<__m64*>(buffer + 2 * i + 2), outB);
  }
  void store() const {
    u.x1L = x1[0];
    u.x2L = x2[0];
    u.y1L = y1[0];
    u.y2L = y2[0];
    u.x1R = x1[1];
    u.x2R = x2[1];
    u.y1R = y1[1];
    u.y2R = y2[1];
  }
};
#else
// Direct form I on each side of the interleaved buffer, frame by frame, the state in locals; the
// two sides in one step (they do not depend on each other), each with the operations of the
// one-side form.
struct OneBoost {
  BassBoost& u;
  float* buffer;
  float b0, b1, b2, a1, a2;
  float lx1, lx2, ly1, ly2, rx1, rx2, ry1, ry2;
  OneBoost(BassBoost& unit, float* b)
      : u(unit), buffer(b), b0(unit.b0), b1(unit.b1), b2(unit.b2), a1(unit.a1), a2(unit.a2), lx1(unit.x1L),
        lx2(unit.x2L), ly1(unit.y1L), ly2(unit.y2L), rx1(unit.x1R), rx2(unit.x2R), ry1(unit.y1R), ry2(unit.y2R) {}
  __attribute__((always_inline)) void step(int i) {
    const float xl = buffer[2 * i];
    const float yl = b0 * xl + b1 * lx1 + b2 * lx2 - a1 * ly1 - a2 * ly2;
    lx2 = lx1;
    lx1 = xl;
    ly2 = ly1;
    ly1 = yl;
    buffer[2 * i] = yl;
    const float xr = buffer[2 * i + 1];
    const float yr = b0 * xr + b1 * rx1 + b2 * rx2 - a1 * ry1 - a2 * ry2;
    rx2 = rx1;
    rx1 = xr;
    ry2 = ry1;
    ry1 = yr;
    buffer[2 * i + 1] = yr;
  }
  void store() const {
    u.x1L = lx1;
    u.x2L = lx2;
    u.y1L = ly1;
    u.y2L = ly2;
    u.x1R = rx1;
    u.x2R = rx2;
    u.y1R = ry1;
    u.y2R = ry2;
  }
};
#endif

// The frames of one boost; the AVX2 form has the same operations (three-operand forms of them).
__attribute__((always_inline)) inline void boostFrames(BassBoost& u, float* buffer, int n) {
  OneBoost b(u, buffer);
  int i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    b.twoSteps(i);
    b.twoSteps(i + 2);
  }
  for (; i + 2 <= n; i += 2) b.twoSteps(i);
#endif
  for (; i < n; ++i) b.step(i);
  b.store();
}

#if defined(__GNUC__) && defined(__x86_64__)
// A frame's two sides in lanes 0 and 1 (2 and 3 are 0 after a load and go nowhere).
__attribute__((target("avx2"), always_inline)) inline OneBoost::Pair loadPair(const float* p) {
  const __m128 in = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
  OneBoost::Pair v;
  std::memcpy(&v, &in, sizeof v);
  return v;
}
__attribute__((target("avx2"), always_inline)) inline void storePair(float* p, const OneBoost::Pair& v) {
  __m128 out;
  std::memcpy(&out, &v, sizeof out);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), out);
}

// The first pass of the AVX2 forms: the part of each of c frames of s that does not depend on the
// outputs, (b0 x + b1 x1) + b2 x2, every float of the interleaved frames a lane of 256-bit vectors,
// into part. before holds the inputs of the two frames before the first, {x2L, x2R, x1L, x1R}, and
// is left with those of the last two frames.
struct BoostInputs {
  Floats8 b0s, b1s, b2s;
  float b0, b1, b2;
  float before[4];
};
__attribute__((target("avx2"), always_inline)) inline void loadInputs(const BassBoost& u, BoostInputs& in) {
  const float b0 = u.b0, b1 = u.b1, b2 = u.b2;
  in.b0s = Floats8{b0, b0, b0, b0, b0, b0, b0, b0};
  in.b1s = Floats8{b1, b1, b1, b1, b1, b1, b1, b1};
  in.b2s = Floats8{b2, b2, b2, b2, b2, b2, b2, b2};
  in.b0 = b0;
  in.b1 = b1;
  in.b2 = b2;
  in.before[0] = u.x2L;
  in.before[1] = u.x2R;
  in.before[2] = u.x1L;
  in.before[3] = u.x1R;
}
__attribute__((target("avx2"), always_inline)) inline void boostParts(BoostInputs& in, const float* s, int c,
                                                                      float* part) {
  const float b0 = in.b0, b1 = in.b1, b2 = in.b2;
  float* const before = in.before;
  const int floats = 2 * c;
  int k = 0;
  if (floats >= 8) {
    // The first four frames from a copy behind the inputs of the two frames before.
    float head[12];
    std::memcpy(head, before, 4 * sizeof(float));
    std::memcpy(head + 4, s, 8 * sizeof(float));
    store8(part, (in.b0s * load8(head + 4) + in.b1s * load8(head + 2)) + in.b2s * load8(head));
    k = 8;
  } else {
    for (; k < 4 && k < floats; ++k) part[k] = (b0 * s[k] + b1 * (k >= 2 ? s[k - 2] : before[k + 2])) + b2 * before[k];
  }
#pragma GCC unroll 2
  for (; k + 8 <= floats; k += 8)
    store8(part + k, (in.b0s * load8(s + k) + in.b1s * load8(s + k - 2)) + in.b2s * load8(s + k - 4));
  for (; k < floats; ++k) part[k] = (b0 * s[k] + b1 * s[k - 2]) + b2 * s[k - 4];
  if (c >= 2) {
    before[0] = s[floats - 4];
    before[1] = s[floats - 3];
  } else {
    before[0] = before[2];
    before[1] = before[3];
  }
  before[2] = s[floats - 2];
  before[3] = s[floats - 1];
}
__attribute__((target("avx2"), always_inline)) inline void storeInputs(const BoostInputs& in, BassBoost& u) {
  u.x2L = in.before[0];
  u.x2R = in.before[1];
  u.x1L = in.before[2];
  u.x1R = in.before[3];
}

// boostFrames in two passes over up to 128 frames at a time: first boostParts, then frame by frame
// y = (that - a1 y1) - a2 y2: the same operations per side, in the same order.
__attribute__((target("avx2"))) void boostFramesWide(BassBoost& u, float* buffer, int n) {
  using Pair = OneBoost::Pair;
  constexpr int chunk = 128;
  float part[2 * chunk];
  BoostInputs in;
  loadInputs(u, in);
  const Pair a1 = OneBoost::all(u.a1), a2 = OneBoost::all(u.a2);
  Pair y1 = {u.y1L, u.y1R, 0.0f, 0.0f}, y2 = {u.y2L, u.y2R, 0.0f, 0.0f};
  for (int at = 0; at < n; at += chunk) {
    const int c = n - at < chunk ? n - at : chunk;
    float* const s = buffer + 2 * at;
    boostParts(in, s, c, part);
    int i = 0;
    for (; i + 4 <= c; i += 4) {
      const Pair ya = loadPair(part + 2 * i) - a1 * y1 - a2 * y2;
      const Pair yb = loadPair(part + 2 * i + 2) - a1 * ya - a2 * y1;
      const Pair yc = loadPair(part + 2 * i + 4) - a1 * yb - a2 * ya;
      const Pair yd = loadPair(part + 2 * i + 6) - a1 * yc - a2 * yb;
      y2 = yc;
      y1 = yd;
      storePair(s + 2 * i, ya);
      storePair(s + 2 * i + 2, yb);
      storePair(s + 2 * i + 4, yc);
      storePair(s + 2 * i + 6, yd);
    }
    for (; i < c; ++i) {
      const Pair y = loadPair(part + 2 * i) - a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      storePair(s + 2 * i, y);
    }
  }
  storeInputs(in, u);
  u.y1L = y1[0];
  u.y1R = y1[1];
  u.y2L = y2[0];
  u.y2R = y2[1];
}

// boostFramesWide of two units p and q, the second pass with both in one 128-bit vector {p left,
// p right, q left, q right}, so that their chains overlap.
__attribute__((target("avx2"), always_inline)) inline OneBoost::Pair loadTwoPairs(const float* p, const float* q) {
  const __m128 in = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                                 reinterpret_cast<const __m64*>(q));
  OneBoost::Pair v;
  std::memcpy(&v, &in, sizeof v);
  return v;
}
__attribute__((target("avx2"), always_inline)) inline void storeTwoPairs(float* p, float* q, const OneBoost::Pair& v) {
  __m128 out;
  std::memcpy(&out, &v, sizeof out);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), out);
  _mm_storeh_pi(reinterpret_cast<__m64*>(q), out);
}
__attribute__((target("avx2"))) void boostPairWide(BassBoost& p, float* bufferP, BassBoost& q, float* bufferQ, int n) {
  using Pair = OneBoost::Pair;
  constexpr int chunk = 128;
  float partP[2 * chunk], partQ[2 * chunk];
  BoostInputs inP, inQ;
  loadInputs(p, inP);
  loadInputs(q, inQ);
  const Pair a1 = {p.a1, p.a1, q.a1, q.a1}, a2 = {p.a2, p.a2, q.a2, q.a2};
  Pair y1 = {p.y1L, p.y1R, q.y1L, q.y1R}, y2 = {p.y2L, p.y2R, q.y2L, q.y2R};
  for (int at = 0; at < n; at += chunk) {
    const int c = n - at < chunk ? n - at : chunk;
    float* const sp = bufferP + 2 * at;
    float* const sq = bufferQ + 2 * at;
    boostParts(inP, sp, c, partP);
    boostParts(inQ, sq, c, partQ);
    int i = 0;
    for (; i + 4 <= c; i += 4) {
      const Pair ya = loadTwoPairs(partP + 2 * i, partQ + 2 * i) - a1 * y1 - a2 * y2;
      const Pair yb = loadTwoPairs(partP + 2 * i + 2, partQ + 2 * i + 2) - a1 * ya - a2 * y1;
      const Pair yc = loadTwoPairs(partP + 2 * i + 4, partQ + 2 * i + 4) - a1 * yb - a2 * ya;
      const Pair yd = loadTwoPairs(partP + 2 * i + 6, partQ + 2 * i + 6) - a1 * yc - a2 * yb;
      y2 = yc;
      y1 = yd;
      storeTwoPairs(sp + 2 * i, sq + 2 * i, ya);
      storeTwoPairs(sp + 2 * i + 2, sq + 2 * i + 2, yb);
      storeTwoPairs(sp + 2 * i + 4, sq + 2 * i + 4, yc);
      storeTwoPairs(sp + 2 * i + 6, sq + 2 * i + 6, yd);
    }
    for (; i < c; ++i) {
      const Pair y = loadTwoPairs(partP + 2 * i, partQ + 2 * i) - a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      storeTwoPairs(sp + 2 * i, sq + 2 * i, y);
    }
  }
  storeInputs(inP, p);
  storeInputs(inQ, q);
  p.y1L = y1[0];
  p.y1R = y1[1];
  q.y1L = y1[2];
  q.y1R = y1[3];
  p.y2L = y2[0];
  p.y2R = y2[1];
  q.y2L = y2[2];
  q.y2R = y2[3];
}
#endif

}  // namespace

void BassBoost::processNarrow(float* buffer, int n) {
  if (enabled == 0) return;
  boostFrames(*this, buffer, n);
}

// ---- ModDelay: triangle-modulated, linearly interpolated tap with feedback ----

void ModDelay::attach(float* left, float* right, int32_t lineMask) {
  lineLeft = left;
  lineRight = right;
  mask = lineMask;
}

void ModDelay::clear() {
  writeIndex = 0;
  phase = 0;
  for (int32_t i = 0; i <= mask; ++i) lineLeft[i] = lineRight[i] = 0;
}

void ModDelay::set(const float* m, const SynthRates& rates) {
  wet = (m[0] - 64.0f) * 0.015625f;  // -1 .. 63/64; 64 gives exactly 0 (off)
  dry = 1.0f - std::fabs(wet);
  feedback = (m[1] - 64.0f) * 0.015625f;
  float step = static_cast<float>(mask - 1023) * 0.0078125f;  // 8 for 2048 lines, 248 for 32768
  delayLeft = roundToInt(m[2] * step);
  delayRight = roundToInt(m[3] * step);
  rate = static_cast<uint32_t>(roundToInt64(rateCurve.curve10(m[4] * 0.0078125f) * 1973915.5f * rates.rateScale));
  depth = static_cast<uint32_t>(roundToInt64(m[5] * 0.0078125f * 1023.0f));
  // Two's complement: the doubled value wraps modulo 2^32.
  phaseOffset = 2u * static_cast<uint32_t>(roundToInt64((m[6] - 64.0f) * 0.0078125f * 2147483648.0f));
}

namespace {
// The modulated tap: `back` is 1 for the right side (w - D - 1) and 0 for the left (w - D).
inline float readTap(const float* line, int32_t mask, int32_t w, uint32_t p, int32_t base, uint32_t depth,
                     int32_t back) {
  uint32_t t = p << 1;
  if (p & 0x80000000u) t = ~t;
  uint64_t m = static_cast<uint64_t>(t) * depth;
  int32_t d = base + static_cast<int32_t>(m >> 32);
  float f = frac23(static_cast<uint32_t>(m));
  int32_t r = (w - d - back) & mask;
  float a = line[r];
  float b = line[(r + 1) & mask];
  return a + (b - a) * (1.0f - f);
}
}  // namespace

// Without modulation (depth 0) the tap is fixed: readTap's fraction is 0 and its weight 1 - f is
// exactly 1, so the tap is a + (b - a) with a at w - D - back and b after it.
inline float fixedTap(const float* line, int32_t mask, int32_t r) {
  const float a = line[r];
  const float b = line[(r + 1) & mask];
  return a + (b - a);
}

namespace {

using Bits8 = uint32_t __attribute__((vector_size(32)));
using Ints8 = int32_t __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

// The frames of a stretch whose taps read only samples written before the stretch (or slots the
// stretch has not reached yet): a tap of frame i of the stretch reads the samples of frames i - D
// and i - D + 1, D = d + back between base + back and base + back + depth - 1 (the high word of
// t × depth is below depth; d = base without modulation). With D at most the line length these
// lie before the stretch's first frame for every i below base + back - 1, so a stretch of that
// many frames can take all its taps before writing; 0 when the longest D exceeds the line.
inline int32_t tapSpan(int32_t delayLeft, int32_t delayRight, uint32_t depth, int32_t mask) {
  const int64_t swing = depth > 0 ? static_cast<int64_t>(depth) - 1 : 0;
  const int64_t length = static_cast<int64_t>(mask) + 1;
  if (delayLeft + swing > length || delayRight + 1 + swing > length) return 0;
  return delayLeft - 1 < delayRight ? delayLeft - 1 : delayRight;
}

constexpr int tapLanes = 8;
constexpr int mostTaps = maxBlockLength;

// The taps of both sides for c frames where the processor has 256-bit vectors (with 128-bit
// vectors the lanes are slower than the per-sample loop), eight frames of each side at a time (up
// to seven lanes beyond c are computed, their positions in the line, and not used): readTap's
// positions and weights in the lanes, the two samples of each tap loaded by gathers, a + (b - a) ×
// weight. t × depth is formed whole, as 64-bit products of the even and of the odd lanes.
#if defined(__GNUC__) && defined(__x86_64__)
// One side's eight taps into tap: phase its lanes' phases, from their w - (base + back).
__attribute__((target("avx2"), always_inline)) inline void tapValues(const float* line, const Bits8& phase,
                                                                     const Ints8& from, const __m256i& depth,
                                                                     int32_t mask, Floats8& tap) {
  const Ints8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Bits8 t = (phase << 1) ^ (Bits8)((Ints8)(phase) >> 31);
  __m256i tv;
  std::memcpy(&tv, &t, sizeof tv);
  const __m256i even = _mm256_mul_epu32(tv, depth);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(tv, 32), depth);
  const __m256i highWords = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  const __m256i lowWords = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  Ints8 high;
  Bits8 low;
  std::memcpy(&high, &highWords, sizeof high);
  std::memcpy(&low, &lowWords, sizeof low);
  // w - (base + high) - back as (w - (base + back)) - high: small integers, the same value.
  const Ints8 r = (from - high) & mask;
  const Bits8 fracBits = 0x3F800000u | (low >> 9);
  Floats8 f;
  std::memcpy(&f, &fracBits, sizeof f);
  f -= 1.0f;
  const Floats8 weight = 1.0f - f;
  Floats8 sa, sb;
  // While the delay stays the same over the eight frames their taps are consecutive samples:
  // two plain loads (when neither run wraps) instead of the gathers. Every b position equal to
  // r[0] + 1 + k means both runs lie before the line's end (a b at the end's successor is 0).
  const Ints8 next = (r + 1) & mask;
  const Ints8 run = __builtin_shufflevector(r, r, 0, 0, 0, 0, 0, 0, 0, 0) + (lane + 1);
  const Ints8 equal = next == run;
  __m256i same;
  std::memcpy(&same, &equal, sizeof same);
  if (_mm256_testc_si256(same, _mm256_set1_epi32(-1))) {
    const uint32_t first = static_cast<uint32_t>(r[0]);  // 0 .. mask
    std::memcpy(&sa, line + first, sizeof sa);
    std::memcpy(&sb, line + first + 1, sizeof sb);
  } else {
    __m256i at, after;
    std::memcpy(&at, &r, sizeof at);
    std::memcpy(&after, &next, sizeof after);
    const __m256 va = _mm256_i32gather_ps(line, at, 4);
    const __m256 vb = _mm256_i32gather_ps(line, after, 4);
    std::memcpy(&sa, &va, sizeof sa);
    std::memcpy(&sb, &vb, sizeof sb);
  }
  tap = sa + (sb - sa) * weight;
}
// tapValues stored into y.
__attribute__((target("avx2"), always_inline)) inline void tapGroup(const float* line, const Bits8& phase,
                                                                    const Ints8& from, const __m256i& depth,
                                                                    int32_t mask, float* y) {
  Floats8 tap;
  tapValues(line, phase, from, depth, mask, tap);
  std::memcpy(y, &tap, sizeof tap);
}

// The right side's taps into yR (phase p + offset, delay delayRight, one sample further back) and
// the left side's into yL (phase p, delay delayLeft), from write index w.
__attribute__((target("avx2"))) void tapsWide(const float* left, const float* right, uint32_t p, uint32_t offset,
                                              uint32_t rate, uint32_t depth, int32_t delayLeft, int32_t delayRight,
                                              int32_t w, int32_t mask, int c, float* yL, float* yR) {
  const Bits8 lane = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u};
  Bits8 phaseR = (p + offset) + lane * rate;
  Bits8 phaseL = p + lane * rate;
  Ints8 fromR = (w - (delayRight + 1)) + (Ints8)(lane);
  Ints8 fromL = (w - delayLeft) + (Ints8)(lane);
  const uint32_t phaseStep = tapLanes * rate;
  const __m256i dv = _mm256_set1_epi32(static_cast<int32_t>(depth));
  for (int i = 0; i < c; i += tapLanes) {
    tapGroup(right, phaseR, fromR, dv, mask, yR + i);
    tapGroup(left, phaseL, fromL, dv, mask, yL + i);
    phaseR += phaseStep;
    phaseL += phaseStep;
    fromR += tapLanes;
    fromL += tapLanes;
  }
}
bool detectWideTaps() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool wideTaps = detectWideTaps();
#else
void tapsWide(const float*, const float*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
              int, float*, float*) {}
constexpr bool wideTaps = false;
#endif

}  // namespace

void BassBoost::process(float* buffer, int n) {
  if (enabled == 0) return;
#if defined(__GNUC__) && defined(__x86_64__)
  if (wideTaps) {
    boostFramesWide(*this, buffer, n);
    return;
  }
#endif
  boostFrames(*this, buffer, n);
}

namespace {

// The outputs and line writes of c frames whose taps are in yL and yR, from write index w (which
// does not wrap within the c frames): per frame the operations of the per-sample loop.
__attribute__((always_inline)) inline void insertOutputsBody(float* s, const float* yL, const float* yR, float* left,
                                                             float* right, int32_t w, int c, float wet, float dry,
                                                             float feedback) {
  int j = 0;
  for (; j + 4 <= c; j += 4) {
    Floats4 a, b, tl, tr;
    std::memcpy(&a, s + 2 * j, sizeof a);
    std::memcpy(&b, s + 2 * j + 4, sizeof b);
    std::memcpy(&tl, yL + j, sizeof tl);
    std::memcpy(&tr, yR + j, sizeof tr);
    const Floats4 xL = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const Floats4 xR = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    const Floats4 outR = wet * tr + dry * xR;
    const Floats4 backR = xR + feedback * tr;
    const Floats4 outL = wet * tl + dry * xL;
    const Floats4 backL = xL + feedback * tl;
    std::memcpy(right + w + j, &backR, sizeof backR);
    std::memcpy(left + w + j, &backL, sizeof backL);
    const Floats4 lo = __builtin_shufflevector(outL, outR, 0, 4, 1, 5);
    const Floats4 hi = __builtin_shufflevector(outL, outR, 2, 6, 3, 7);
    std::memcpy(s + 2 * j, &lo, sizeof lo);
    std::memcpy(s + 2 * j + 4, &hi, sizeof hi);
  }
  for (; j < c; ++j) {
    const float xL = s[2 * j], xR = s[2 * j + 1];
    const float outR = wet * yR[j] + dry * xR;
    right[w + j] = xR + feedback * yR[j];
    const float outL = wet * yL[j] + dry * xL;
    left[w + j] = xL + feedback * yL[j];
    s[2 * j] = outL;
    s[2 * j + 1] = outR;
  }
}

void insertOutputs(float* s, const float* yL, const float* yR, float* left, float* right, int32_t w, int c,
                   float wet, float dry, float feedback) {
  insertOutputsBody(s, yL, yR, left, right, w, c, wet, dry, feedback);
}

// fixedTap for c frames from position r: a at (r + j) & mask, b after it. Four at a time where
// a and b both lie before the line's end, the frame at the end (b at 0) alone.
void fixedTaps(const float* line, int32_t mask, int32_t r, int c, float* y) {
  int j = 0;
  while (j < c) {
    const int32_t at = (r + j) & mask;
    if (at == mask) {
      y[j] = fixedTap(line, mask, at);
      ++j;
      continue;
    }
    const int run = mask - at < c - j ? mask - at : c - j;
    const float* a = line + at;
    float* out = y + j;
    int k = 0;
    for (; k + 4 <= run; k += 4) {
      Floats4 va, vb;
      std::memcpy(&va, a + k, sizeof va);
      std::memcpy(&vb, a + k + 1, sizeof vb);
      const Floats4 tap = va + (vb - va);
      std::memcpy(out + k, &tap, sizeof tap);
    }
    for (; k < run; ++k) out[k] = a[k] + (a[k + 1] - a[k]);
    j += run;
  }
}

// Frames j to c of sendOutputs one at a time: stores of the frames' own places only (a wider
// store there would hold up the next stretch's loads).
template <bool Apart>
__attribute__((always_inline)) inline void sendOutputFrames(const float* x, float* master, const float* yL,
                                                            const float* yR, float* left, float* right, int32_t w,
                                                            int j, int c, float wet, float feedback) {
  for (; j < c; ++j) {
    right[w + j] = x[j] + feedback * yR[j];
    left[w + j] = x[j] + feedback * yL[j];
    if (Apart) {
      master[2 * j] = wet * yL[j];
      master[2 * j + 1] = wet * yR[j];
    } else {
      master[2 * j] += wet * yL[j];
      master[2 * j + 1] += wet * yR[j];
    }
  }
}

// The line writes and the master additions of processSend for c frames whose taps are in yL and
// yR, from write index w (which does not wrap within the c frames); Apart: the wet frames stored
// into master (processSendApart's out) instead of added.
template <bool Apart>
void sendOutputs(const float* x, float* master, const float* yL, const float* yR, float* left, float* right,
                 int32_t w, int c, float wet, float feedback) {
  int j = 0;
  for (; j + 4 <= c; j += 4) {
    Floats4 v, tl, tr, m0, m1;
    std::memcpy(&v, x + j, sizeof v);
    std::memcpy(&tl, yL + j, sizeof tl);
    std::memcpy(&tr, yR + j, sizeof tr);
    const Floats4 backR = v + feedback * tr;
    const Floats4 backL = v + feedback * tl;
    std::memcpy(right + w + j, &backR, sizeof backR);
    std::memcpy(left + w + j, &backL, sizeof backL);
    const Floats4 wl = wet * tl, wr = wet * tr;
    if (Apart) {
      m0 = __builtin_shufflevector(wl, wr, 0, 4, 1, 5);
      m1 = __builtin_shufflevector(wl, wr, 2, 6, 3, 7);
    } else {
      std::memcpy(&m0, master + 2 * j, sizeof m0);
      std::memcpy(&m1, master + 2 * j + 4, sizeof m1);
      m0 += __builtin_shufflevector(wl, wr, 0, 4, 1, 5);
      m1 += __builtin_shufflevector(wl, wr, 2, 6, 3, 7);
    }
    std::memcpy(master + 2 * j, &m0, sizeof m0);
    std::memcpy(master + 2 * j + 4, &m1, sizeof m1);
  }
  sendOutputFrames<Apart>(x, master, yL, yR, left, right, w, j, c, wet, feedback);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Lanes of the frame pairs {0, 1, 4, 5, 2, 3, 6, 7}: the order in which vshufps leaves one side of
// eight interleaved frames, and from which vunpcklps and vunpckhps give them back interleaved.
// The swap of the middle pairs is its own inverse.
__attribute__((target("avx2"), always_inline)) inline Floats8 swapMiddlePairs(const Floats8& v) {
  __m256 x;
  std::memcpy(&x, &v, sizeof x);
  const __m256 y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(x), 0xD8));
  Floats8 r;
  std::memcpy(&r, &y, sizeof r);
  return r;
}

// fixedTaps eight at a time up to the line's end (a and b both before it: the same operations per
// tap); the frames from there, the end frame and any after the wrap, as fixedTaps takes them.
__attribute__((target("avx2"))) void fixedTapsWide(const float* line, int32_t mask, int32_t r, int c, float* y) {
  const int32_t at = r & mask;
  const int run = mask - at < c ? mask - at : c;
  const float* a = line + at;
  int k = 0;
  for (; k + 8 <= run; k += 8) {
    const Floats8 va = load8(a + k), vb = load8(a + k + 1);
    store8(y + k, va + (vb - va));
  }
  if (k < c) fixedTaps(line, mask, r + k, c - k, y + k);
}

// Eight frames of the send's outputs from their send samples v and taps: the lines' writes and the
// master's (left, right) pairs. left, right and master point at the group's first frame.
template <bool Apart>
__attribute__((target("avx2"), always_inline)) inline void sendGroupWide(const Floats8& v, const Floats8& tl,
                                                                         const Floats8& tr, float* master, float* left,
                                                                         float* right, float wet, float feedback) {
  const Floats8 backR = v + feedback * tr;
  const Floats8 backL = v + feedback * tl;
  store8(right, backR);
  store8(left, backL);
  const Floats8 wl = swapMiddlePairs(wet * tl), wr = swapMiddlePairs(wet * tr);
  Floats8 m0 = __builtin_shufflevector(wl, wr, 0, 8, 1, 9, 4, 12, 5, 13);
  Floats8 m1 = __builtin_shufflevector(wl, wr, 2, 10, 3, 11, 6, 14, 7, 15);
  if (!Apart) {
    m0 = load8(master) + m0;
    m1 = load8(master + 8) + m1;
  }
  store8(master, m0);
  store8(master + 8, m1);
}

// sendOutputs eight frames at a time (the same operations per lane).
template <bool Apart>
__attribute__((target("avx2"))) void sendOutputsWide(const float* x, float* master, const float* yL, const float* yR,
                                                     float* left, float* right, int32_t w, int c, float wet,
                                                     float feedback) {
  int j = 0;
  for (; j + 8 <= c; j += 8) {
    const Floats8 v = load8(x + j), tl = load8(yL + j), tr = load8(yR + j);
    sendGroupWide<Apart>(v, tl, tr, master + 2 * j, left + w + j, right + w + j, wet, feedback);
  }
  sendOutputFrames<Apart>(x, master, yL, yR, left, right, w, j, c, wet, feedback);
}

// fixedTapsWide's taps of c frames from write index w (which does not wrap within them) and
// sendOutputsWide of them, the two taken together eight frames at a time while neither side's taps
// reach the line's end, the rest as those two take it. Each frame's taps read slots that no earlier
// frame of the stretch writes (see tapSpan), so the taps may follow the writes of the frames before.
template <bool Apart>
__attribute__((target("avx2"))) void fixedSendWide(const float* x, float* master, float* left, float* right,
                                                   int32_t mask, int32_t delayLeft, int32_t delayRight, int32_t w,
                                                   int c, float wet, float feedback) {
  const int32_t rR = (w - delayRight - 1) & mask, rL = (w - delayLeft) & mask;
  int limit = c;
  if (mask - rR < limit) limit = mask - rR;
  if (mask - rL < limit) limit = mask - rL;
  int j = 0;
  for (; j + 8 <= limit; j += 8) {
    const Floats8 ar = load8(right + rR + j), br = load8(right + rR + j + 1);
    const Floats8 al = load8(left + rL + j), bl = load8(left + rL + j + 1);
    const Floats8 tr = ar + (br - ar), tl = al + (bl - al);
    const Floats8 v = load8(x + j);
    sendGroupWide<Apart>(v, tl, tr, master + 2 * j, left + w + j, right + w + j, wet, feedback);
  }
  if (j < c) {
    float yL[mostTaps], yR[mostTaps];
    fixedTapsWide(right, mask, rR + j, c - j, yR);
    fixedTapsWide(left, mask, rL + j, c - j, yL);
    sendOutputsWide<Apart>(x + j, master + 2 * j, yL, yR, left, right, w + j, c - j, wet, feedback);
  }
}

// insertOutputsWide of five to seven frames (r) as one group of eight: the loads and stores beyond
// the first four frames masked to them (the taps' arrays have room for the lanes beyond, whose
// values go nowhere).
__attribute__((target("avx2"), always_inline)) inline void insertOutputsFewBody(float* s, const float* yL,
                                                                                const float* yR, float* left,
                                                                                float* right, int32_t w, int r,
                                                                                float wet, float dry, float feedback) {
  static const int32_t ramp[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  __m256i frames, high;
  std::memcpy(&frames, ramp + 8 - r, sizeof frames);
  std::memcpy(&high, ramp + 16 - 2 * r, sizeof high);
  const Floats8 a = load8(s);
  const __m256 lb = _mm256_maskload_ps(s + 8, high);
  Floats8 b;
  std::memcpy(&b, &lb, sizeof b);
  const Floats8 xL = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
  const Floats8 xR = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  const Floats8 tl = swapMiddlePairs(load8(yL)), tr = swapMiddlePairs(load8(yR));
  const Floats8 outR = wet * tr + dry * xR;
  const Floats8 backR = xR + feedback * tr;
  const Floats8 outL = wet * tl + dry * xL;
  const Floats8 backL = xL + feedback * tl;
  const Floats8 lineR = swapMiddlePairs(backR), lineL = swapMiddlePairs(backL);
  __m256 v;
  std::memcpy(&v, &lineR, sizeof v);
  _mm256_maskstore_ps(right + w, frames, v);
  std::memcpy(&v, &lineL, sizeof v);
  _mm256_maskstore_ps(left + w, frames, v);
  store8(s, __builtin_shufflevector(outL, outR, 0, 8, 1, 9, 4, 12, 5, 13));
  const Floats8 o1 = __builtin_shufflevector(outL, outR, 2, 10, 3, 11, 6, 14, 7, 15);
  std::memcpy(&v, &o1, sizeof v);
  _mm256_maskstore_ps(s + 8, high, v);
}
__attribute__((target("avx2"))) void insertOutputsFewWide(float* s, const float* yL, const float* yR, float* left,
                                                          float* right, int32_t w, int r, float wet, float dry,
                                                          float feedback) {
  insertOutputsFewBody(s, yL, yR, left, right, w, r, wet, dry, feedback);
}

// insertOutputs of eight frames from their taps tapL and tapR (the same operations per lane): the
// sides taken apart in the order of swapMiddlePairs, the taps turned to it, the line writes turned
// back. s, left and right point at the group's first frame.
template <class Gain>
__attribute__((target("avx2"), always_inline)) inline void insertGroupWide(float* s, const Floats8& tapL,
                                                                           const Floats8& tapR, float* left,
                                                                           float* right, const Gain& wet,
                                                                           const Gain& dry, const Gain& feedback) {
  const Floats8 a = load8(s), b = load8(s + 8);
  const Floats8 xL = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
  const Floats8 xR = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  const Floats8 tl = swapMiddlePairs(tapL), tr = swapMiddlePairs(tapR);
  const Floats8 outR = wet * tr + dry * xR;
  const Floats8 backR = xR + feedback * tr;
  const Floats8 outL = wet * tl + dry * xL;
  const Floats8 backL = xL + feedback * tl;
  store8(right, swapMiddlePairs(backR));
  store8(left, swapMiddlePairs(backL));
  store8(s, __builtin_shufflevector(outL, outR, 0, 8, 1, 9, 4, 12, 5, 13));
  store8(s + 8, __builtin_shufflevector(outL, outR, 2, 10, 3, 11, 6, 14, 7, 15));
}

// insertOutputs eight frames at a time (insertGroupWide), the frames after the last whole group
// as insertOutputs takes them.
__attribute__((target("avx2"), always_inline)) inline void insertOutputsWideBody(float* s, const float* yL,
                                                                                 const float* yR, float* left,
                                                                                 float* right, int32_t w, int c,
                                                                                 float wet, float dry,
                                                                                 float feedback) {
  int j = 0;
  for (; j + 8 <= c; j += 8) {
    const Floats8 tl = load8(yL + j), tr = load8(yR + j);
    insertGroupWide<float>(s + 2 * j, tl, tr, left + w + j, right + w + j, wet, dry, feedback);
  }
  if (j < c) insertOutputsBody(s + 2 * j, yL + j, yR + j, left, right, w + j, c - j, wet, dry, feedback);
}
__attribute__((target("avx2"))) void insertOutputsWide(float* s, const float* yL, const float* yR, float* left,
                                                       float* right, int32_t w, int c, float wet, float dry,
                                                       float feedback) {
  insertOutputsWideBody(s, yL, yR, left, right, w, c, wet, dry, feedback);
}

// processInsert's block with modulated taps (depth 1 .. 32767) where every tap reads samples at
// least eight frames back (span at least tapLanes, see tapSpan; taken for spans below 32): eight frames at a time, each
// group's taps as tapsWide takes them and then its outputs and line writes, the taps kept in the
// registers. A group's taps read no slot that the group writes, so this gives what the frames one
// by one give. The whole groups before the line's end or the block's end run in one loop; a group
// that one of those ends cuts goes through insertOutputsWide (the part up to the line's end, then
// the rest from slot 0). Moves the write index and the phase on.
__attribute__((target("avx2"))) void insertGroupsWide(ModDelay& d, float* buffer, int n) {
  const float* const tapLeft = d.lineLeft;
  const float* const tapRight = d.lineRight;
  float* const left = d.lineLeft;
  float* const right = d.lineRight;
  const int32_t mask = d.mask, delayLeft = d.delayLeft, delayRight = d.delayRight;
  const uint32_t rate = d.rate, offset = d.phaseOffset;
  const float wet = d.wet, dry = d.dry, feedback = d.feedback;
  const __m256i dv = _mm256_set1_epi32(static_cast<int32_t>(d.depth));
  const Bits8 lane = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u};
  const Bits8 laneRate = lane * rate;
  const uint32_t phaseStep = tapLanes * rate;
  int32_t w = d.writeIndex;
  uint32_t ph = d.phase;
  for (int i = 0; i < n;) {
    Bits8 phaseR = (ph + offset) + laneRate;
    Bits8 phaseL = ph + laneRate;
    Ints8 fromR = (w - (delayRight + 1)) + (Ints8)(lane);
    Ints8 fromL = (w - delayLeft) + (Ints8)(lane);
    const int room = mask + 1 - w < n - i ? mask + 1 - w : n - i;
    const int groups = room / tapLanes;
    if (groups > 0) {
      const Floats8 wetLanes = Floats8{} + wet, dryLanes = Floats8{} + dry, feedbackLanes = Floats8{} + feedback;
      float* s = buffer + 2 * i;
      float* l = left + w;
      float* r = right + w;
      for (int g = 0; g < groups; ++g) {
        Floats8 tr, tl;
        tapValues(tapRight, phaseR, fromR, dv, mask, tr);
        tapValues(tapLeft, phaseL, fromL, dv, mask, tl);
        insertGroupWide(s, tl, tr, l, r, wetLanes, dryLanes, feedbackLanes);
        phaseR += phaseStep;
        phaseL += phaseStep;
        fromR += tapLanes;
        fromL += tapLanes;
        s += 2 * tapLanes;
        l += tapLanes;
        r += tapLanes;
      }
      const int c = groups * tapLanes;
      w = (w + c) & mask;
      ph += static_cast<uint32_t>(c) * rate;
      i += c;
    } else {
      float yL[tapLanes], yR[tapLanes];
      tapGroup(tapRight, phaseR, fromR, dv, mask, yR);
      tapGroup(tapLeft, phaseL, fromL, dv, mask, yL);
      const int c = n - i < tapLanes ? n - i : tapLanes;
      float* const s = buffer + 2 * i;
      insertOutputsWide(s, yL, yR, left, right, w, room, wet, dry, feedback);
      if (room < c) insertOutputsWide(s + 2 * room, yL + room, yR + room, left, right, 0, c - room, wet, dry, feedback);
      w = (w + c) & mask;
      ph += static_cast<uint32_t>(c) * rate;
      i += c;
    }
  }
  d.writeIndex = w;
  d.phase = ph;
}

// processInsert's block with modulated taps (depth 1 .. 32767) where the stretches are of 32
// frames or more: the stretches of inStretches, each one's taps as tapsWide takes them and then
// its outputs as insertOutputsWide, in one function instead of two calls a stretch. (With the
// longer stretches the taps of a whole stretch before its outputs run faster than insertGroupsWide,
// though with a few more instructions.) Moves the write index and the phase on.
__attribute__((target("avx2"))) void insertStretchesWide(ModDelay& d, float* buffer, int n, int32_t span) {
  float yL[mostTaps + tapLanes - 1], yR[mostTaps + tapLanes - 1];
  const float* const tapLeft = d.lineLeft;
  const float* const tapRight = d.lineRight;
  float* const left = d.lineLeft;
  float* const right = d.lineRight;
  const int32_t mask = d.mask, delayLeft = d.delayLeft, delayRight = d.delayRight;
  const uint32_t rate = d.rate, offset = d.phaseOffset;
  const float wet = d.wet, dry = d.dry, feedback = d.feedback;
  const __m256i dv = _mm256_set1_epi32(static_cast<int32_t>(d.depth));
  const Bits8 lane = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u};
  const Bits8 laneRate = lane * rate;
  const uint32_t phaseStep = tapLanes * rate;
  const int32_t whole = span >= 2 * tapLanes ? span & -tapLanes : span;
  int32_t w = d.writeIndex;
  uint32_t ph = d.phase;
  for (int i = 0; i < n;) {
    int c = n - i;
    if (c > span) c = whole;
    if (c > mostTaps) c = mostTaps;
    Bits8 phaseR = (ph + offset) + laneRate;
    Bits8 phaseL = ph + laneRate;
    Ints8 fromR = (w - (delayRight + 1)) + (Ints8)(lane);
    Ints8 fromL = (w - delayLeft) + (Ints8)(lane);
    for (int k = 0; k < c; k += tapLanes) {
      tapGroup(tapRight, phaseR, fromR, dv, mask, yR + k);
      tapGroup(tapLeft, phaseL, fromL, dv, mask, yL + k);
      phaseR += phaseStep;
      phaseL += phaseStep;
      fromR += tapLanes;
      fromL += tapLanes;
    }
    float* const s = buffer + 2 * i;
    const int head = mask + 1 - w < c ? mask + 1 - w : c;
    insertOutputsWideBody(s, yL, yR, left, right, w, head, wet, dry, feedback);
    if (head < c) insertOutputsWide(s + 2 * head, yL + head, yR + head, left, right, 0, c - head, wet, dry, feedback);
    w = (w + c) & mask;
    ph += static_cast<uint32_t>(c) * rate;
    i += c;
  }
  d.writeIndex = w;
  d.phase = ph;
}

// The modulated taps of c frames (at most tapLanes; tapsWide's one group) from write index w (which
// does not wrap within them) and phase p, and their outputs as the few-frame stretches take them:
// five to seven frames as insertOutputsFewWide, fewer as insertOutputsWide.
__attribute__((target("avx2"))) void insertTapsFewWide(float* s, float* left, float* right, uint32_t p,
                                                       uint32_t offset, uint32_t rate, uint32_t depth,
                                                       int32_t delayLeft, int32_t delayRight, int32_t w, int32_t mask,
                                                       int c, float wet, float dry, float feedback) {
  const Bits8 lane = {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u};
  const Bits8 phaseR = (p + offset) + lane * rate;
  const Bits8 phaseL = p + lane * rate;
  const Ints8 fromR = (w - (delayRight + 1)) + (Ints8)(lane);
  const Ints8 fromL = (w - delayLeft) + (Ints8)(lane);
  const __m256i dv = _mm256_set1_epi32(static_cast<int32_t>(depth));
  float yR[tapLanes], yL[tapLanes];
  tapGroup(right, phaseR, fromR, dv, mask, yR);
  tapGroup(left, phaseL, fromL, dv, mask, yL);
  if (c > 4)
    insertOutputsFewBody(s, yL, yR, left, right, w, c, wet, dry, feedback);
  else
    insertOutputsWide(s, yL, yR, left, right, w, c, wet, dry, feedback);
}
#else
void insertTapsFewWide(float*, float*, float*, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t,
                       int32_t, int, float, float, float) {}
void fixedTapsWide(const float* line, int32_t mask, int32_t r, int c, float* y) { fixedTaps(line, mask, r, c, y); }
void insertOutputsFewWide(float* s, const float* yL, const float* yR, float* left, float* right, int32_t w, int r,
                          float wet, float dry, float feedback) {
  insertOutputs(s, yL, yR, left, right, w, r, wet, dry, feedback);
}
void insertOutputsWide(float* s, const float* yL, const float* yR, float* left, float* right, int32_t w, int c,
                       float wet, float dry, float feedback) {
  insertOutputs(s, yL, yR, left, right, w, c, wet, dry, feedback);
}
void insertGroupsWide(ModDelay&, float*, int) {}
void insertStretchesWide(ModDelay&, float*, int, int32_t) {}
template <bool Apart>
void sendOutputsWide(const float* x, float* master, const float* yL, const float* yR, float* left, float* right,
                     int32_t w, int c, float wet, float feedback) {
  sendOutputs<Apart>(x, master, yL, yR, left, right, w, c, wet, feedback);
}
template <bool Apart>
void fixedSendWide(const float*, float*, float*, float*, int32_t, int32_t, int32_t, int32_t, int, float, float) {}
#endif

// Runs n frames from write index w and phase ph in stretches of at most span frames (and of
// mostTaps): taps(c, w, ph, yL, yR) takes the taps of a stretch, all before its writes;
// outputs(i, c, w, yL, yR) then writes c frames from frame i and write index w, called once more
// when the write index wraps within them. w and ph are advanced. Where the frames left are more
// than the span, a span of 16 or more is cut to whole groups of tapLanes, which the wide forms
// take without a frame-by-frame tail (any stretch within the span gives the same results).
template <class Taps, class Outputs>
inline void inStretches(int n, int32_t span, int32_t mask, uint32_t rate, int32_t& w, uint32_t& ph, Taps taps,
                        Outputs outputs) {
  float yL[mostTaps + tapLanes - 1], yR[mostTaps + tapLanes - 1];
  const int32_t whole = span >= 2 * tapLanes ? span & -tapLanes : span;
  for (int i = 0; i < n;) {
    int c = n - i;
    if (c > span) c = whole;
    if (c > mostTaps) c = mostTaps;
    taps(c, w, ph, yL, yR);
    const int head = mask + 1 - w < c ? mask + 1 - w : c;
    outputs(i, head, w, yL, yR);
    if (head < c) outputs(i + head, c - head, (w + head) & mask, yL + head, yR + head);
    w = (w + c) & mask;
    ph += static_cast<uint32_t>(c) * rate;
    i += c;
  }
}

// The stretched forms where the delays allow them: fixed taps (no modulation) four at a time, or
// modulated taps in the AVX2 lanes (for stretches of four frames or more: below that the
// frame-by-frame form takes fewer instructions); outputs takes each stretch's taps. Moves the write index and
// the phase on and returns true when it ran; false leaves the block to the frame-by-frame form.
// MayWide false: the 128-bit forms whatever the processor.
template <bool MayWide, class Outputs>
bool inStretchedForm(ModDelay& d, int n, int32_t span, Outputs outputs) {
  const bool wide = MayWide && wideTaps;
  const float* const left = d.lineLeft;
  const float* const right = d.lineRight;
  const int32_t m = d.mask;
  int32_t w = d.writeIndex;
  uint32_t ph = d.phase;
  if (d.depth == 0 && span >= 4) {
    const int32_t dL = d.delayLeft, dR = d.delayRight;
    auto taps = [&](int c, int32_t at, uint32_t, float* yL, float* yR) {
      (wide ? fixedTapsWide : fixedTaps)(right, m, (at - dR - 1) & m, c, yR);
      (wide ? fixedTapsWide : fixedTaps)(left, m, (at - dL) & m, c, yL);
    };
    inStretches(n, span, m, d.rate, w, ph, taps, outputs);
  } else if (wide && d.depth != 0 && span >= tapLanes / 2 && d.depth < 32768u) {
    const int32_t dL = d.delayLeft, dR = d.delayRight;
    const uint32_t r = d.rate, dp = d.depth, offset = d.phaseOffset;
    auto taps = [&](int c, int32_t at, uint32_t p, float* yL, float* yR) {
      tapsWide(left, right, p, offset, r, dp, dL, dR, at, m, c, yL, yR);
    };
    inStretches(n, span, m, d.rate, w, ph, taps, outputs);
  } else {
    return false;
  }
  d.writeIndex = w;
  d.phase = ph;
  return true;
}

// The stretched forms (taps before writes, see tapSpan) where the delays allow them: the fixed
// taps four at a time, the modulated ones in the AVX2 lanes; otherwise frame by frame. MayWide
// false: the 128-bit forms whatever the processor.
template <bool MayWide>
void insertBlock(ModDelay& d, float* buffer, int n) {
  const bool wide = MayWide && wideTaps;
  int32_t w = d.writeIndex;
  uint32_t ph = d.phase;
  const int32_t span = tapSpan(d.delayLeft, d.delayRight, d.depth, d.mask);
  float* const left = d.lineLeft;
  float* const right = d.lineRight;
  const float wetGain = d.wet, dryGain = d.dry, back = d.feedback;
  auto outputs = [&](int i, int c, int32_t at, const float* yL, const float* yR) {
    (wide ? insertOutputsWide : insertOutputs)(buffer + 2 * i, yL, yR, left, right, at, c, wetGain, dryGain, back);
  };
  if (wide && span < tapLanes) {
    if (d.depth != 0 && span >= tapLanes / 2 && d.depth < 32768u) {
      // Modulated taps in stretches of four to seven frames: each stretch's taps and outputs in
      // one call, the phase of frame i that of the block's first frame moved on by i steps.
      const int32_t m = d.mask, dL = d.delayLeft, dR = d.delayRight;
      const uint32_t r = d.rate, dp = d.depth, offset = d.phaseOffset, first = ph;
      auto noTaps = [](int, int32_t, uint32_t, float*, float*) {};
      auto tapOutputs = [&](int i, int c, int32_t at, const float*, const float*) {
        insertTapsFewWide(buffer + 2 * i, left, right, first + static_cast<uint32_t>(i) * r, offset, r, dp, dL, dR,
                          at, m, c, wetGain, dryGain, back);
      };
      inStretches(n, span, m, r, w, ph, noTaps, tapOutputs);
      d.writeIndex = w;
      d.phase = ph;
      return;
    }
    // Stretches of fewer than eight frames: those of five to seven as one masked group.
    auto fewOutputs = [&](int i, int c, int32_t at, const float* yL, const float* yR) {
      if (c > 4)
        insertOutputsFewWide(buffer + 2 * i, yL, yR, left, right, at, c, wetGain, dryGain, back);
      else
        insertOutputsWide(buffer + 2 * i, yL, yR, left, right, at, c, wetGain, dryGain, back);
    };
    if (inStretchedForm<MayWide>(d, n, span, fewOutputs)) return;
  } else if (wide && d.depth != 0 && d.depth < 32768u) {
    if (span < 4 * tapLanes)
      insertGroupsWide(d, buffer, n);
    else
      insertStretchesWide(d, buffer, n, span);
    return;
  } else if (inStretchedForm<MayWide>(d, n, span, outputs)) {
    return;
  }
  float* const lineLeft = left;
  float* const lineRight = right;
  const int32_t mask = d.mask, delayLeft = d.delayLeft, delayRight = d.delayRight;
  const uint32_t rate = d.rate, depth = d.depth, phaseOffset = d.phaseOffset;
  const float wet = d.wet, dry = d.dry, feedback = d.feedback;
  // Frame by frame: each side's tap before that side's line write.
  auto frames = [&](auto tapRight, auto tapLeft) {
    for (int i = 0; i < n; ++i) {
      float xL = buffer[2 * i], xR = buffer[2 * i + 1];
      float yR = tapRight(w, ph);
      float outR = wet * yR + dry * xR;
      lineRight[w] = xR + feedback * yR;
      float yL = tapLeft(w, ph);
      float outL = wet * yL + dry * xL;
      lineLeft[w] = xL + feedback * yL;
      buffer[2 * i] = outL;
      buffer[2 * i + 1] = outR;
      ph += rate;
      w = (w + 1) & mask;
    }
    d.writeIndex = w;
    d.phase = ph;
  };
  if (depth == 0) {
    frames([&](int32_t at, uint32_t) { return fixedTap(lineRight, mask, (at - delayRight - 1) & mask); },
           [&](int32_t at, uint32_t) { return fixedTap(lineLeft, mask, (at - delayLeft) & mask); });
  } else {
    frames([&](int32_t at, uint32_t p) { return readTap(lineRight, mask, at, p + phaseOffset, delayRight, depth, 1); },
           [&](int32_t at, uint32_t p) { return readTap(lineLeft, mask, at, p, delayLeft, depth, 0); });
  }
}

// processSend (Apart false) or processSendApart (true: the wet frames stored into master); MayWide
// false: the 128-bit forms whatever the processor.
template <bool MayWide, bool Apart>
void sendBlock(ModDelay& d, const float* send, float* master, int n) {
  const bool wide = MayWide && wideTaps;
  int32_t w = d.writeIndex;
  uint32_t ph = d.phase;
  const int32_t span = tapSpan(d.delayLeft, d.delayRight, d.depth, d.mask);
  float* const left = d.lineLeft;
  float* const right = d.lineRight;
  const float wetGain = d.wet, back = d.feedback;
  auto outputs = [&](int i, int c, int32_t at, const float* yL, const float* yR) {
    (wide ? sendOutputsWide<Apart> : sendOutputs<Apart>)(send + i, master + 2 * i, yL, yR, left, right, at, c,
                                                         wetGain, back);
  };
  if (wide && d.depth == 0 && span >= 4) {
    // Fixed taps with the AVX2 instructions: taken in the outputs' loop.
    const int32_t m = d.mask, dL = d.delayLeft, dR = d.delayRight;
    auto noTaps = [](int, int32_t, uint32_t, float*, float*) {};
    auto fixedOutputs = [&](int i, int c, int32_t at, const float*, const float*) {
      fixedSendWide<Apart>(send + i, master + 2 * i, left, right, m, dL, dR, at, c, wetGain, back);
    };
    inStretches(n, span, m, d.rate, w, ph, noTaps, fixedOutputs);
    d.writeIndex = w;
    d.phase = ph;
    return;
  }
  if (inStretchedForm<MayWide>(d, n, span, outputs)) return;
  // Frame by frame: each side's tap before that side's line write.
  const int32_t mask = d.mask;
  const uint32_t rate = d.rate;
  const float feedback = d.feedback, wet = d.wet;
  auto frames = [&](auto tapRight, auto tapLeft) {
    for (int i = 0; i < n; ++i) {
      float x = send[i];
      float yR = tapRight(w, ph);
      right[w] = x + feedback * yR;
      float yL = tapLeft(w, ph);
      left[w] = x + feedback * yL;
      if (Apart) {
        master[2 * i] = wet * yL;
        master[2 * i + 1] = wet * yR;
      } else {
        master[2 * i] += wet * yL;
        master[2 * i + 1] += wet * yR;
      }
      ph += rate;
      w = (w + 1) & mask;
    }
    d.writeIndex = w;
    d.phase = ph;
  };
  const int32_t delayLeft = d.delayLeft, delayRight = d.delayRight;
  const uint32_t depth = d.depth, phaseOffset = d.phaseOffset;
  if (depth == 0) {
    frames([&](int32_t at, uint32_t) { return fixedTap(right, mask, (at - delayRight - 1) & mask); },
           [&](int32_t at, uint32_t) { return fixedTap(left, mask, (at - delayLeft) & mask); });
  } else {
    frames([&](int32_t at, uint32_t p) { return readTap(right, mask, at, p + phaseOffset, delayRight, depth, 1); },
           [&](int32_t at, uint32_t p) { return readTap(left, mask, at, p, delayLeft, depth, 0); });
  }
}
}  // namespace

// Off (wet 0) the buffer stays as it is; the test comes before the call, which most blocks of most
// channels then skip.
void ModDelay::processInsert(float* buffer, int n) {
  if (wet == 0.0f) return;
  insertBlock<true>(*this, buffer, n);
}

void ModDelay::processInsertNarrow(float* buffer, int n) {
  if (wet == 0.0f) return;
  insertBlock<false>(*this, buffer, n);
}

void ModDelay::processSend(const float* send, float* master, int n) {
  if (wet == 0.0f) return;
  sendBlock<true, false>(*this, send, master, n);
}

void ModDelay::processSendNarrow(const float* send, float* master, int n) {
  if (wet == 0.0f) return;
  sendBlock<false, false>(*this, send, master, n);
}

bool ModDelay::processSendApart(const float* send, float* out, int n) {
  if (wet == 0.0f) return false;
  sendBlock<true, true>(*this, send, out, n);
  return true;
}

bool ModDelay::processSendApartNarrow(const float* send, float* out, int n) {
  if (wet == 0.0f) return false;
  sendBlock<false, true>(*this, send, out, n);
  return true;
}

// ---- Compressor: feed-forward, peak or RMS, linked or per side, with lookahead ----

void Compressor::init() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mode = 2;
}

void Compressor::set(const float* c) {
  mode = ((roundToInt(c[0]) - 1) & 5) + 2 * roundToInt(c[1]);
  if (mode != previousMode) {
    previousMode = mode;
    peakLeft = peakRight = 0.0f;
    rmsSumLeft = rmsSumRight = 0.0f;
    // A ring no RMS mode has had since it was last zero is zero still.
    if (rmsRingUsed != 0) std::memset(rmsRing, 0, sizeof rmsRing);
    rmsRingUsed = (mode & 5) == 1;
    gainLeft = gainRight = 1.0f;
  }
  lookahead = roundToInt(c[3] * 44.1f);
  // Values above 128 (possible only in a global block) would overrun the ring.
  if (lookahead > compressorLookaheadFrames - 1) lookahead = compressorLookaheadFrames - 1;
  if (lookahead < 0) lookahead = 0;
  float threshold = thresholdCurve.curve10(c[4] * 0.0078125f);
  detectorScale = 1.0f / (8.0f * threshold);
  float g = roundToInt(c[2]) != 0 ? 1.0f : 8.0f * threshold;
  outputGain = gainCurve((c[8] - 64.0f) * 0.0625f) * g;
  ratio = c[5] * 0.0078125f;
  attack = attackCurve(-12.0f * c[6] * 0.0078125f);
  release = releaseCurve(-16.0f * c[7] * 0.0078125f);
}

namespace {

constexpr float peakDecay = 0.9998f;           // 0x3F7FF2E5: a time constant of 5000 samples
constexpr float rmsNormal = 0.0110485433f;     // 0x3C3504F3: 1 / sqrt(8192)
constexpr int rmsMask = compressorRmsLength - 1;

inline float peakFollow(float m, float peak) {
  float decayed = peak * peakDecay;
  return m > decayed ? m : decayed;
}

// The detectors, one frame at a time: step(l, r, eL, eR) takes a frame and gives the two levels
// (the same for both sides when linked); the states live in the detector while a block runs.
struct PeakLinked {
  float peak, scale;
  explicit PeakLinked(const Compressor& k) : peak(k.peakLeft), scale(k.detectorScale) {}
  void step(float l, float r, float& eL, float& eR) {
    float m = std::fabs((l + r) * 0.5f);
    peak = peakFollow(m, peak);
    eL = eR = peak * scale;
  }
  void store(Compressor& k) const { k.peakLeft = peak; }
};

struct RmsLinked {
  Compressor& k;
  float sum, scale;
  int32_t idx;
  int32_t base = 0;  // the passes' stretches: the ring slot of frame i is base + i
  explicit RmsLinked(Compressor& unit) : k(unit), sum(unit.rmsSumLeft), scale(unit.detectorScale), idx(unit.rmsIndex) {}
  void step(float l, float r, float& eL, float& eR) {
    float mid = (l + r) * 0.5f;
    float sq = mid * mid;
    sum = sum - k.rmsRing[idx] + sq;
    k.rmsRing[idx] = sq;
    float level = std::sqrt(sum) * rmsNormal;
    idx = (idx + 1) & rmsMask;
    eL = eR = level * scale;
  }
  void store(Compressor& unit) const {
    unit.rmsSumLeft = sum;
    unit.rmsIndex = idx;
  }
};

struct PeakSides {
  float peakL, peakR, scale;
  explicit PeakSides(const Compressor& k) : peakL(k.peakLeft), peakR(k.peakRight), scale(k.detectorScale) {}
  void step(float l, float r, float& eL, float& eR) {
    peakL = peakFollow(std::fabs(l), peakL);
    peakR = peakFollow(std::fabs(r), peakR);
    eL = peakL * scale;
    eR = peakR * scale;
  }
  void store(Compressor& k) const {
    k.peakLeft = peakL;
    k.peakRight = peakR;
  }
};

struct RmsSides {
  Compressor& k;
  float sumL, sumR, scale;
  int32_t idx;
  int32_t base = 0;  // the passes' stretches: the ring slot of frame i is base + i
  explicit RmsSides(Compressor& unit)
      : k(unit), sumL(unit.rmsSumLeft), sumR(unit.rmsSumRight), scale(unit.detectorScale), idx(unit.rmsIndex) {}
  void step(float l, float r, float& eL, float& eR) {
    float sL = l * l;
    float sR = r * r;
    sumL = sumL - k.rmsRing[2 * idx] + sL;
    sumR = sumR - k.rmsRing[2 * idx + 1] + sR;
    k.rmsRing[2 * idx] = sL;
    k.rmsRing[2 * idx + 1] = sR;
    eL = std::sqrt(sumL) * rmsNormal * scale;
    eR = std::sqrt(sumR) * rmsNormal * scale;
    idx = (idx + 1) & rmsMask;
  }
  void store(Compressor& unit) const {
    unit.rmsSumLeft = sumL;
    unit.rmsSumRight = sumR;
    unit.rmsIndex = idx;
  }
};

// One vector V (eight or four floats, the sides alternating) of the lookahead ring's step below:
// the ring's samples times the output gain (and, Gained, the sides' gains g) into to, from times
// the detector scale into the ring in their place.
template <bool Gained, class V>
__attribute__((always_inline)) inline void lookaheadGroup(float* ring, const float* from, float* to, float scale,
                                                          float out, const V& g) {
  V r, v;
  std::memcpy(&r, ring, sizeof r);
  std::memcpy(&v, from, sizeof v);
  v *= scale;
  r *= out;
  if (Gained) r *= g;
  std::memcpy(ring, &v, sizeof v);
  std::memcpy(to, &r, sizeof r);
}

// The lookahead ring for n frames, both sides together (they use the two slots of a pair), in
// stretches between its wrap points: each slot gives the sample written lookahead + 1 samples
// before, times the output gain, into d (the first product of the output, ring × output gain ×
// gain) and takes x × scale in its place. Gained: for a block whose gains stay as they are, the
// whole output, ring × output gain × the side's gain, into d, which may be x (each float of x is
// read before its place in d is written). Wide: eight floats at a time first (the same operations
// on each float; the body inlined into a function built with AVX2).
template <bool Gained, bool Wide>
__attribute__((always_inline)) inline void lookaheadBody(Compressor& k, const float* x, float* d, int n, float gainL,
                                                         float gainR) {
  const Floats4 g = {gainL, gainR, gainL, gainR};
  const float scale = k.detectorScale, out = k.outputGain;
  const int32_t last = k.lookahead;
  int32_t idx = k.lookaheadIndex;
  for (int i = 0; i < n;) {
    // An index beyond the ring (the lookahead shortened since the last block) serves one
    // sample, then the ring starts again at 0, as the per-sample step does.
    int32_t run = idx <= last ? last + 1 - idx : 1;
    if (run > n - i) run = n - i;
    float* ring = k.lookaheadRing + 2 * idx;
    const float* from = x + 2 * i;
    float* to = d + 2 * i;
    int j = 0;
    if constexpr (Wide) {
      const Floats8 g8 = {gainL, gainR, gainL, gainR, gainL, gainR, gainL, gainR};
      for (; j + 8 <= 2 * run; j += 8) lookaheadGroup<Gained>(ring + j, from + j, to + j, scale, out, g8);
    }
    for (; j + 4 <= 2 * run; j += 4) lookaheadGroup<Gained>(ring + j, from + j, to + j, scale, out, g);
    for (; j < 2 * run; ++j) {
      const float r = ring[j] * out;
      ring[j] = from[j] * scale;
      to[j] = Gained ? r * ((j & 1) != 0 ? gainR : gainL) : r;
    }
    i += run;
    idx += run;
    if (idx > last) idx = 0;
  }
  k.lookaheadIndex = idx;
}

template <bool Gained>
void lookaheadNarrow(Compressor& k, const float* x, float* d, int n, float gainL, float gainR) {
  lookaheadBody<Gained, false>(k, x, d, n, gainL, gainR);
}
#if defined(__GNUC__) && defined(__x86_64__)
template <bool Gained>
__attribute__((target("avx2"))) void lookaheadWide(Compressor& k, const float* x, float* d, int n, float gainL,
                                                   float gainR) {
  lookaheadBody<Gained, true>(k, x, d, n, gainL, gainR);
}
#else
template <bool Gained>
void lookaheadWide(Compressor& k, const float* x, float* d, int n, float gainL, float gainR) {
  lookaheadBody<Gained, false>(k, x, d, n, gainL, gainR);
}
#endif
// wide: with the AVX2 form (only where the processor has it).
template <bool Gained>
inline void lookaheadRing(Compressor& k, const float* x, float* d, int n, float gainL, float gainR, bool wide) {
  (wide ? lookaheadWide<Gained> : lookaheadNarrow<Gained>)(k, x, d, n, gainL, gainR);
}
inline void lookaheadStage(Compressor& k, const float* x, float* d, int n, bool wide) {
  lookaheadRing<false>(k, x, d, n, 0.0f, 0.0f, wide);
}

// One gain step: the target from the level e, then the gain towards it with the attack (target
// below the gain) or the release. The choice is a branch (the attack or the release lasts many
// samples, so it is well predicted) rather than a select, which would lengthen the chain from one
// gain to the next.
inline float gainStep(float gain, float e, float ratio, float attack, float release) {
  const float target = e < 1.0f ? 1.0f : 1.0f / (1.0f + (e - 1.0f) * ratio);
  if (__builtin_expect(target < gain, 0)) return gain + (target - gain) * attack;
  return gain + (target - gain) * release;
}

// Whether the detector gives both sides the same level (then two gains that start with the same
// bits keep the same bits: the same operations on the same values).
template <class Detector> struct Linked { static constexpr bool value = false; };
template <> struct Linked<PeakLinked> { static constexpr bool value = true; };
template <> struct Linked<RmsLinked> { static constexpr bool value = true; };

inline bool sameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// One unit's detector and gains for a block. Either frame by frame, the detector and the gains
// in one loop (frame), or, where both gains are at the fixed point of the step with target 1
// (the step gives back the same bits; with every level below 1 the target is 1 and the step the
// same operations on the same values every frame, so the gains stay as they are), the detector
// alone over the block first (detect: its chain is shorter than the gains') and then, if every
// level was below 1, each output the ring sample × output gain × the unchanged gain, four at a
// time; else the gains frame by frame from the kept levels (fromLevels). A level that is not a
// number is not below 1. One gain for both sides where the detector is linked and the gains have
// the same bits.
template <class Detector>
struct GainPath {
  Detector detector;
  float* s;
  const float* d;
  float ratio, attack, release, firstL, firstR, gainL, gainR;
  bool one, nan, fixed, below;
  GainPath(Compressor& k, float* samples, const float* ring)
      : detector(k), s(samples), d(ring), ratio(k.ratio), attack(k.attack), release(k.release),
        firstL(k.gainLeft), firstR(k.gainRight), gainL(k.gainLeft), gainR(k.gainRight),
        one(Linked<Detector>::value && sameBits(k.gainLeft, k.gainRight)), nan(false),
        fixed(sameBits(gainStep(gainL, 0.0f, ratio, attack, release), gainL) &&
              sameBits(gainStep(gainR, 0.0f, ratio, attack, release), gainR)),
        below(true) {}
  __attribute__((always_inline)) void gains(int i, float eL, float eR) {
    if (Linked<Detector>::value && one) {
      nan |= std::isnan(eL);
      gainL = gainStep(gainL, eL, ratio, attack, release);
      s[2 * i] = d[2 * i] * gainL;
      s[2 * i + 1] = d[2 * i + 1] * gainL;
    } else {
      nan |= std::isnan(eL);
      nan |= std::isnan(eR);
      gainL = gainStep(gainL, eL, ratio, attack, release);
      s[2 * i] = d[2 * i] * gainL;
      gainR = gainStep(gainR, eR, ratio, attack, release);
      s[2 * i + 1] = d[2 * i + 1] * gainR;
    }
  }
  // With levels, the frame's two levels go to levels[2i] and levels[2i + 1].
  __attribute__((always_inline)) void frame(int i, float* levels = nullptr) {
    float eL, eR;
    detector.step(s[2 * i], s[2 * i + 1], eL, eR);
    if (levels != nullptr) {
      levels[2 * i] = eL;
      levels[2 * i + 1] = eR;
    }
    gains(i, eL, eR);
  }
  __attribute__((always_inline)) void detect(int i, float* levels) {
    float eL, eR;
    detector.step(s[2 * i], s[2 * i + 1], eL, eR);
    levels[2 * i] = eL;
    levels[2 * i + 1] = eR;
    below &= (eL < 1.0f) & (eR < 1.0f);
  }
  // After detect over the n frames.
  __attribute__((always_inline)) void fromLevels(const float* levels, int n) {
    if (below) {
      const Floats4 g = {gainL, gainR, gainL, gainR};
      int j = 0;
      for (; j + 4 <= 2 * n; j += 4) {
        Floats4 v;
        std::memcpy(&v, d + j, sizeof v);
        v *= g;
        std::memcpy(s + j, &v, sizeof v);
      }
      if (j < 2 * n) {
        s[j] = d[j] * gainL;
        s[j + 1] = d[j + 1] * gainR;
      }
      return;
    }
    for (int i = 0; i < n; ++i) gains(i, levels[2 * i], levels[2 * i + 1]);
  }
  __attribute__((always_inline)) void finish(Compressor& k, int n) {
    detector.store(k);
    if (Linked<Detector>::value && one) gainR = gainL;
    if (nan) {
      gainL = firstL;
      gainR = firstR;
      for (int i = 0; i < n; ++i) {
        gainL = gainStep(gainL, 0.0f, ratio, attack, release);
        s[2 * i] = d[2 * i] * gainL;
        gainR = gainStep(gainR, 0.0f, ratio, attack, release);
        s[2 * i + 1] = d[2 * i + 1] * gainR;
      }
    }
    k.gainLeft = gainL;
    k.gainRight = gainR;
  }
};

// The detector over a block in three passes, for the blocks whose gains stay fixed (GainPath):
// first what does not depend on the detector's state, four frames at a time (pre: into u), then
// the state's chain frame by frame (step: its values into v), then the levels from those values
// and the test that all are below 1, four at a time (post). Each value is the one of the
// detector's per-frame step, with the same operations.
using Masks4 = int32_t __attribute__((vector_size(16)));
using Bits4 = uint32_t __attribute__((vector_size(16)));

inline Floats4 loadFour(const float* p) {
  Floats4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeFour(float* p, const Floats4& v) { std::memcpy(p, &v, sizeof v); }
inline Floats4 absFour(const Floats4& v) { return (Floats4)((Bits4)v & 0x7FFFFFFFu); }
inline Floats4 sqrtFour(const Floats4& v) {
#if defined(__GNUC__) && defined(__x86_64__)
  __m128 x;
  std::memcpy(&x, &v, sizeof x);
  x = _mm_sqrt_ps(x);
  Floats4 r;
  std::memcpy(&r, &x, sizeof r);
  return r;
#else
  return Floats4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}
inline bool allSet(const Masks4& m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }

// (l + r) × 0.5 of four frames from interleaved samples.
inline Floats4 midFour(const float* s) {
  const Floats4 a = loadFour(s), b = loadFour(s + 4);
  return (__builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7)) * 0.5f;
}

// The linked detectors' passes over whole groups of eight frames with AVX2 (the rest of the n
// frames for the 128-bit forms; each frame's operations are theirs): the inputs of pre,
// |(l + r) × 0.5| or its square, into u, and whether the levels of post, v × scale or
// sqrt(v) × rmsNormal × scale, are all below 1 (into below). Both give the frames done.
#if defined(__GNUC__) && defined(__x86_64__)
template <bool Square>
__attribute__((target("avx2"))) int linkedInputsWide(const float* s, float* u, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const Floats8 a = load8(s + 2 * i), b = load8(s + 2 * i + 8);
    // The in-lane shuffles give the frames in the order 0, 1, 4, 5, 2, 3, 6, 7.
    const Floats8 m = (__builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
                       __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15)) *
                      0.5f;
    const Floats8 mid = __builtin_shufflevector(m, m, 0, 1, 4, 5, 2, 3, 6, 7);
    store8(u + i, Square ? mid * mid : (Floats8)((Bits8)mid & 0x7FFFFFFFu));
  }
  return i;
}
template <bool Rms>
__attribute__((target("avx2"))) int linkedBelowWide(const float* v, float scale, int n, bool& below) {
  Ints8 all = {-1, -1, -1, -1, -1, -1, -1, -1};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 e = load8(v + i);
    if (Rms) {
      __m256 x;
      std::memcpy(&x, &e, sizeof x);
      x = _mm256_sqrt_ps(x);
      std::memcpy(&e, &x, sizeof e);
      e = e * rmsNormal;
    }
    e = e * scale;
    all &= (Ints8)(e < 1.0f);
  }
  __m256i m;
  std::memcpy(&m, &all, sizeof m);
  below = _mm256_testc_si256(m, _mm256_set1_epi32(-1)) != 0;
  return i;
}
#else
template <bool Square>
int linkedInputsWide(const float*, float*, int) {
  return 0;
}
template <bool Rms>
int linkedBelowWide(const float*, float, int, bool& below) {
  below = true;
  return 0;
}
#endif

// The levels of a linked detector from its values e (one per frame, both sides).
template <bool Store>
inline void linkedLevels(const Floats4& e, float* levels, int i, Masks4& below) {
  below &= (Masks4)(e < 1.0f);
  if (!Store) return;
  storeFour(levels + 2 * i, __builtin_shufflevector(e, e, 0, 0, 1, 1));
  storeFour(levels + 2 * i + 4, __builtin_shufflevector(e, e, 2, 2, 3, 3));
}

// pre, then step frame by frame, then post. The steps go in stretches in which the RMS ring does
// not wrap (room: the frames it takes before its end), each between begin and end.
template <class D>
struct DetectorPasses;

template <>
struct DetectorPasses<PeakLinked> {
  static int room(const PeakLinked&) { return maxBlockLength; }
  static void begin(PeakLinked&, int) {}
  static void end(PeakLinked&, int) {}
  static void pre(const PeakLinked&, const float* s, float* u, int n, bool wide) {
    int i = wide ? linkedInputsWide<false>(s, u, n) : 0;
    for (; i + 4 <= n; i += 4) storeFour(u + i, absFour(midFour(s + 2 * i)));
    for (; i < n; ++i) u[i] = std::fabs((s[2 * i] + s[2 * i + 1]) * 0.5f);
  }
  __attribute__((always_inline)) static void step(PeakLinked& d, const float* u, float* v, int i) {
    d.peak = peakFollow(u[i], d.peak);
    v[i] = d.peak;
  }
  // wide: with linkedBelowWide where the levels are not stored.
  template <bool Store>
  static bool post(const PeakLinked& d, const float* v, float* levels, int n, bool wide = false) {
    Masks4 below = {-1, -1, -1, -1};
    bool eights = true;
    int i = !Store && wide ? linkedBelowWide<false>(v, d.scale, n, eights) : 0;
    for (; i + 4 <= n; i += 4) {
      const Floats4 e = loadFour(v + i) * d.scale;
      linkedLevels<Store>(e, levels, i, below);
    }
    bool all = allSet(below) && eights;
    for (; i < n; ++i) {
      const float e = v[i] * d.scale;
      if (Store) levels[2 * i] = levels[2 * i + 1] = e;
      all &= e < 1.0f;
    }
    return all;
  }
};

template <>
struct DetectorPasses<RmsLinked> {
  static void pre(const RmsLinked&, const float* s, float* u, int n, bool wide) {
    int i = wide ? linkedInputsWide<true>(s, u, n) : 0;
    for (; i + 4 <= n; i += 4) {
      const Floats4 mid = midFour(s + 2 * i);
      storeFour(u + i, mid * mid);
    }
    for (; i < n; ++i) {
      const float mid = (s[2 * i] + s[2 * i + 1]) * 0.5f;
      u[i] = mid * mid;
    }
  }
  static int room(const RmsLinked& d) { return compressorRmsLength - d.idx; }
  static void begin(RmsLinked& d, int i) { d.base = d.idx - i; }
  static void end(RmsLinked& d, int frames) { d.idx = (d.idx + frames) & rmsMask; }
  __attribute__((always_inline)) static void step(RmsLinked& d, const float* u, float* v, int i) {
    const float sq = u[i];
    float* const slot = d.k.rmsRing + (d.base + i);
    d.sum = d.sum - *slot + sq;
    *slot = sq;
    v[i] = d.sum;
  }
  template <bool Store>
  static bool post(const RmsLinked& d, const float* v, float* levels, int n, bool wide = false) {
    Masks4 below = {-1, -1, -1, -1};
    bool eights = true;
    int i = !Store && wide ? linkedBelowWide<true>(v, d.scale, n, eights) : 0;
    for (; i + 4 <= n; i += 4) {
      const Floats4 e = sqrtFour(loadFour(v + i)) * rmsNormal * d.scale;
      linkedLevels<Store>(e, levels, i, below);
    }
    bool all = allSet(below) && eights;
    for (; i < n; ++i) {
      const float e = std::sqrt(v[i]) * rmsNormal * d.scale;
      if (Store) levels[2 * i] = levels[2 * i + 1] = e;
      all &= e < 1.0f;
    }
    return all;
  }
};

// The per-side detectors keep their chains' values interleaved as the levels are (v: two per
// frame); their inputs need no pass of their own.
template <>
struct DetectorPasses<PeakSides> {
  static int room(const PeakSides&) { return maxBlockLength; }
  static void begin(PeakSides&, int) {}
  static void end(PeakSides&, int) {}
  static void pre(const PeakSides&, const float*, float*, int, bool) {}
  __attribute__((always_inline)) static void step(PeakSides& d, const float* s, float* v, int i) {
    d.peakL = peakFollow(std::fabs(s[2 * i]), d.peakL);
    d.peakR = peakFollow(std::fabs(s[2 * i + 1]), d.peakR);
    v[2 * i] = d.peakL;
    v[2 * i + 1] = d.peakR;
  }
  template <bool Store>
  static bool post(const PeakSides& d, const float* v, float* levels, int n, bool = false) {
    Masks4 below = {-1, -1, -1, -1};
    int j = 0;
    for (; j + 4 <= 2 * n; j += 4) {
      const Floats4 e = loadFour(v + j) * d.scale;
      below &= (Masks4)(e < 1.0f);
      if (Store) storeFour(levels + j, e);
    }
    bool all = allSet(below);
    for (; j < 2 * n; ++j) {
      const float e = v[j] * d.scale;
      if (Store) levels[j] = e;
      all &= e < 1.0f;
    }
    return all;
  }
};

template <>
struct DetectorPasses<RmsSides> {
  static void pre(const RmsSides&, const float*, float*, int, bool) {}
  static int room(const RmsSides& d) { return compressorRmsLength - d.idx; }
  static void begin(RmsSides& d, int i) { d.base = d.idx - i; }
  static void end(RmsSides& d, int frames) { d.idx = (d.idx + frames) & rmsMask; }
  __attribute__((always_inline)) static void step(RmsSides& d, const float* s, float* v, int i) {
    const float l = s[2 * i], r = s[2 * i + 1];
    const float sL = l * l;
    const float sR = r * r;
    float* const slot = d.k.rmsRing + 2 * (d.base + i);
    d.sumL = d.sumL - slot[0] + sL;
    d.sumR = d.sumR - slot[1] + sR;
    slot[0] = sL;
    slot[1] = sR;
    v[2 * i] = d.sumL;
    v[2 * i + 1] = d.sumR;
  }
  template <bool Store>
  static bool post(const RmsSides& d, const float* v, float* levels, int n, bool = false) {
    Masks4 below = {-1, -1, -1, -1};
    int j = 0;
    for (; j + 4 <= 2 * n; j += 4) {
      const Floats4 e = sqrtFour(loadFour(v + j)) * rmsNormal * d.scale;
      below &= (Masks4)(e < 1.0f);
      if (Store) storeFour(levels + j, e);
    }
    bool all = allSet(below);
    for (; j < 2 * n; ++j) {
      const float e = std::sqrt(v[j]) * rmsNormal * d.scale;
      if (Store) levels[j] = e;
      all &= e < 1.0f;
    }
    return all;
  }
};

// Whether the detector's step reads the samples themselves (else the values of pre).
template <class D> struct StepsOnSamples { static constexpr bool value = false; };
template <> struct StepsOnSamples<PeakSides> { static constexpr bool value = true; };
template <> struct StepsOnSamples<RmsSides> { static constexpr bool value = true; };


// The detector of a path whose gains stay fixed over the n frames in passes; the levels into
// levels and below as detect over the frames leaves it.
template <class D>
__attribute__((always_inline)) inline void detectInPasses(GainPath<D>& p, float* levels, int n, bool wide) {
  float u[maxBlockLength], v[2 * maxBlockLength];
  using P = DetectorPasses<D>;
  P::pre(p.detector, p.s, u, n, wide);
  const float* in = StepsOnSamples<D>::value ? p.s : u;
  for (int i = 0; i < n;) {
    const int room = P::room(p.detector);
    const int end = n - i < room ? n : i + room;
    P::begin(p.detector, i);
#pragma GCC unroll 4
    for (int j = i; j < end; ++j) P::step(p.detector, in, v, j);
    P::end(p.detector, end - i);
    i = end;
  }
  p.below = P::template post<true>(p.detector, v, levels, n);
}

// The same for two paths, their chains in one loop, without the levels: the chains' values into va
// and vb (levels from them by post) and below as detect leaves it.
template <class DA, class DB>
void detectInPassesPair(GainPath<DA>& a, float* va, GainPath<DB>& b, float* vb, int n, bool wide) {
  float ua[maxBlockLength], ub[maxBlockLength];
  using PA = DetectorPasses<DA>;
  using PB = DetectorPasses<DB>;
  PA::pre(a.detector, a.s, ua, n, wide);
  PB::pre(b.detector, b.s, ub, n, wide);
  const float* inA = StepsOnSamples<DA>::value ? a.s : ua;
  const float* inB = StepsOnSamples<DB>::value ? b.s : ub;
  for (int i = 0; i < n;) {
    const int roomA = PA::room(a.detector), roomB = PB::room(b.detector);
    const int room = roomA < roomB ? roomA : roomB;
    const int end = n - i < room ? n : i + room;
    PA::begin(a.detector, i);
    PB::begin(b.detector, i);
#pragma GCC unroll 4
    for (int j = i; j < end; ++j) {
      PA::step(a.detector, inA, va, j);
      PB::step(b.detector, inB, vb, j);
    }
    PA::end(a.detector, end - i);
    PB::end(b.detector, end - i);
    i = end;
  }
  a.below = PA::template post<false>(a.detector, va, nullptr, n, wide);
  b.below = PB::template post<false>(b.detector, vb, nullptr, n, wide);
}

// The ring and the output of a block whose gains stay as they are (p.fixed) after the detector:
// with every level below 1 the ring's samples times the output gain and the unchanged gains
// straight into s, else the levels from the chain's values v (into levels) and the gains frame by
// frame from them; d is the path's block for the ring's samples.
template <class D>
__attribute__((always_inline)) inline void fixedOutputs(GainPath<D>& p, Compressor& k, const float* v, float* levels,
                                                        float* d, int n, bool wide) {
  if (p.below) {
    lookaheadRing<true>(k, p.s, p.s, n, p.gainL, p.gainR, wide);
    return;
  }
  DetectorPasses<D>::template post<true>(p.detector, v, levels, n);
  lookaheadStage(k, p.s, d, n, wide);
  p.fromLevels(levels, n);
}

// One unit's block with its lookahead ring (d the block for the ring's samples), the levels into
// levels, but for the frame-by-frame form only where frameLevels. Where the gains stay fixed the
// detector goes first, in passes, and with every level below 1 the ring gives the output itself.
// (The passes also for the detectors that are at their chains' bound frame by frame, the peak ones
// and the linked RMS one: measured no faster there, but in fewer instructions.)
template <class D>
__attribute__((always_inline)) inline void unitFrames(GainPath<D>& p, Compressor& k, float* levels, bool frameLevels,
                                                      float* d, int n, bool wide) {
  if (p.fixed) {
    detectInPasses(p, levels, n, wide);
    if (p.below) {
      lookaheadRing<true>(k, p.s, p.s, n, p.gainL, p.gainR, wide);
    } else {
      lookaheadStage(k, p.s, d, n, wide);
      p.fromLevels(levels, n);
    }
  } else {
    lookaheadStage(k, p.s, d, n, wide);
    for (int i = 0; i < n; ++i) p.frame(i, frameLevels ? levels : nullptr);
  }
}

// One unit's block, the levels into work (zeros for a block that met a non-number).
template <class D>
void singleFrames(Compressor& k, float* s, float* work, int n, bool wide) {
  float d[2 * maxBlockLength];
  GainPath<D> p(k, s, d);
  unitFrames(p, k, work, true, d, n, wide);
  if (p.nan) std::memset(work, 0, sizeof(float) * 2 * static_cast<size_t>(n));
  p.finish(k, n);
}

// Two units' blocks: the units do not depend on each other. Where the gains of both stay fixed
// their detectors' chains in one loop, where neither's do their frames in one loop, so that the
// chains overlap; else each unit as alone (the one with fixed gains in passes).
template <class DA, class DB>
void pairFrames(Compressor& a, float* sa, Compressor& b, float* sb, int n, bool wide) {
  float da[2 * maxBlockLength], db[2 * maxBlockLength];
  GainPath<DA> pa(a, sa, da);
  GainPath<DB> pb(b, sb, db);
  float levelsA[2 * maxBlockLength], levelsB[2 * maxBlockLength];
  if (pa.fixed && pb.fixed) {
    float va[2 * maxBlockLength], vb[2 * maxBlockLength];
    detectInPassesPair(pa, va, pb, vb, n, wide);
    fixedOutputs(pa, a, va, levelsA, da, n, wide);
    fixedOutputs(pb, b, vb, levelsB, db, n, wide);
    pa.finish(a, n);
    pb.finish(b, n);
    return;
  }
  if (pa.fixed || pb.fixed) {
    unitFrames(pa, a, levelsA, false, da, n, wide);
    unitFrames(pb, b, levelsB, false, db, n, wide);
    pa.finish(a, n);
    pb.finish(b, n);
    return;
  }
  lookaheadStage(a, sa, da, n, wide);
  lookaheadStage(b, sb, db, n, wide);
  for (int i = 0; i < n; ++i) {
    pa.frame(i);
    pb.frame(i);
  }
  pa.finish(a, n);
  pb.finish(b, n);
}

template <class DA>
void pairSecond(Compressor& a, float* sa, Compressor& b, float* sb, int n, bool wide) {
  switch (b.mode & 3) {
    case 0:
      pairFrames<DA, PeakLinked>(a, sa, b, sb, n, wide);
      break;
    case 1:
      pairFrames<DA, RmsLinked>(a, sa, b, sb, n, wide);
      break;
    case 2:
      pairFrames<DA, PeakSides>(a, sa, b, sb, n, wide);
      break;
    default:
      pairFrames<DA, RmsSides>(a, sa, b, sb, n, wide);
      break;
  }
}

void processPair(Compressor& a, float* bufferA, Compressor& b, float* bufferB, int n, bool wide) {
  for (int i = 0; i < n; i += maxBlockLength) {
    const int count = n - i < maxBlockLength ? n - i : maxBlockLength;
    float* sa = bufferA + 2 * i;
    float* sb = bufferB + 2 * i;
    switch (a.mode & 3) {
      case 0:
        pairSecond<PeakLinked>(a, sa, b, sb, count, wide);
        break;
      case 1:
        pairSecond<RmsLinked>(a, sa, b, sb, count, wide);
        break;
      case 2:
        pairSecond<PeakSides>(a, sa, b, sb, count, wide);
        break;
      default:
        pairSecond<RmsSides>(a, sa, b, sb, count, wide);
        break;
    }
  }
}

// Compressor::process, with the AVX2 forms where wide.
void processBlocks(Compressor& k, float* buffer, int n, float* work, bool wide) {
  if (k.mode & 4) return;
  for (int i = 0; i < n; i += maxBlockLength) {
    const int count = n - i < maxBlockLength ? n - i : maxBlockLength;
    float* s = buffer + 2 * i;
    float* levels = work + 2 * i;
    switch (k.mode & 3) {
      case 0:
        singleFrames<PeakLinked>(k, s, levels, count, wide);
        break;
      case 1:
        singleFrames<RmsLinked>(k, s, levels, count, wide);
        break;
      case 2:
        singleFrames<PeakSides>(k, s, levels, count, wide);
        break;
      default:
        singleFrames<RmsSides>(k, s, levels, count, wide);
        break;
    }
  }
}

void together(Compressor* const* units, float* const* buffers, int count, int n, float* work, bool wide) {
  int first = -1;
  for (int k = 0; k < count; ++k) {
    if (units[k]->mode & 4) continue;
    if (first < 0) {
      first = k;
      continue;
    }
    processPair(*units[first], buffers[first], *units[k], buffers[k], n, wide);
    first = -1;
  }
  if (first >= 0) processBlocks(*units[first], buffers[first], n, work, wide);
}

}  // namespace

// Per block: the detector gives the levels of every frame (a block with a non-number among them
// takes zero levels), and per side and frame, in this order: the lookahead ring gives the sample
// written lookahead + 1 samples before and takes x × scale in its place; the level e gives the
// target 1 (e < 1) or 1 / (1 + (e - 1) × ratio); the gain moves towards the target with the
// attack (target below the gain) or the release; the output is ring sample × output gain × gain.
// The ring and the detector do not depend on each other (singleFrames picks their order), in
// parts of at most maxBlockLength.
void Compressor::process(float* buffer, int n, float* work) { processBlocks(*this, buffer, n, work, wideTaps); }

void Compressor::processNarrow(float* buffer, int n, float* work) { processBlocks(*this, buffer, n, work, false); }

void compressorsTogether(Compressor* const* units, float* const* buffers, int count, int n, float* work) {
  together(units, buffers, count, n, work, wideTaps);
}

void compressorsTogetherNarrow(Compressor* const* units, float* const* buffers, int count, int n, float* work) {
  together(units, buffers, count, n, work, false);
}

// ---- The bass boosts of several channels in vector lanes ----

#if defined(__SSE2__)
namespace {

using Lanes4 = float __attribute__((vector_size(16)));

// A pair of frames, one of unit p and one of unit q, in four lanes, and back.
inline __m128 loadPairs(const float* p, const float* q) {
  return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                      reinterpret_cast<const __m64*>(q));
}
inline void storePairs(float* p, float* q, __m128 v) {
  _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
  _mm_storeh_pi(reinterpret_cast<__m64*>(q), v);
}

// The biquad of process on vectors of L lanes, the sides of L / 2 units: lane 2j the left side of
// unit j, lane 2j + 1 its right side. Coefficients and states in and out of the lanes.
template <class Vec, int L>
struct BoostLanes {
  Vec b0, b1, b2, a1, a2, x1, x2, y1, y2;
  void load(BassBoost* const* u) {
    for (int j = 0; j < L / 2; ++j) {
      const BassBoost& p = *u[j];
      b0[2 * j] = b0[2 * j + 1] = p.b0;
      b1[2 * j] = b1[2 * j + 1] = p.b1;
      b2[2 * j] = b2[2 * j + 1] = p.b2;
      a1[2 * j] = a1[2 * j + 1] = p.a1;
      a2[2 * j] = a2[2 * j + 1] = p.a2;
      x1[2 * j] = p.x1L, x1[2 * j + 1] = p.x1R;
      x2[2 * j] = p.x2L, x2[2 * j + 1] = p.x2R;
      y1[2 * j] = p.y1L, y1[2 * j + 1] = p.y1R;
      y2[2 * j] = p.y2L, y2[2 * j + 1] = p.y2R;
    }
  }
  void store(BassBoost* const* u) const {
    for (int j = 0; j < L / 2; ++j) {
      BassBoost& p = *u[j];
      p.x1L = x1[2 * j], p.x1R = x1[2 * j + 1];
      p.x2L = x2[2 * j], p.x2R = x2[2 * j + 1];
      p.y1L = y1[2 * j], p.y1R = y1[2 * j + 1];
      p.y2L = y2[2 * j], p.y2R = y2[2 * j + 1];
    }
  }
  // y from x (by reference: no vectors of 256 bits by value in a function built without AVX).
  __attribute__((always_inline)) void step(const Vec& x, Vec& y) {
    y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
};

// Two units per vector, V vectors (V = 1 or 2: more would not stay in the 16 registers).
template <int V>
void boostNarrow(BassBoost* const* u, float* const* buf, int n) {
  BoostLanes<Lanes4, 4> lanes[V];
  for (int v = 0; v < V; ++v) lanes[v].load(u + 2 * v);
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      float* p = buf[2 * v] + 2 * i;
      float* q = buf[2 * v + 1] + 2 * i;
      const __m128 in = loadPairs(p, q);
      Lanes4 x;
      std::memcpy(&x, &in, sizeof x);
      Lanes4 y;
      lanes[v].step(x, y);
      __m128 out;
      std::memcpy(&out, &y, sizeof out);
      storePairs(p, q, out);
    }
  }
  for (int v = 0; v < V; ++v) lanes[v].store(u + 2 * v);
}

#if defined(__GNUC__) && defined(__x86_64__)
using Lanes8 = float __attribute__((vector_size(32)));

// Four units per 256-bit vector, V = 1 or 2 vectors (multiplications and additions apart, as in
// the scalar form: no fused operations).
template <int V>
__attribute__((target("avx2"))) void boostWide(BassBoost* const* u, float* const* buf, int n) {
  BoostLanes<Lanes8, 8> lanes[V];
  for (int v = 0; v < V; ++v) lanes[v].load(u + 4 * v);
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) {
      float* p0 = buf[4 * v] + 2 * i;
      float* p1 = buf[4 * v + 1] + 2 * i;
      float* p2 = buf[4 * v + 2] + 2 * i;
      float* p3 = buf[4 * v + 3] + 2 * i;
      const __m256 in = _mm256_insertf128_ps(_mm256_castps128_ps256(loadPairs(p0, p1)), loadPairs(p2, p3), 1);
      Lanes8 x;
      std::memcpy(&x, &in, sizeof x);
      Lanes8 y;
      lanes[v].step(x, y);
      __m256 out;
      std::memcpy(&out, &y, sizeof out);
      storePairs(p0, p1, _mm256_castps256_ps128(out));
      storePairs(p2, p3, _mm256_extractf128_ps(out, 1));
    }
  }
  for (int v = 0; v < V; ++v) lanes[v].store(u + 4 * v);
}
#endif

}  // namespace

// The enabled units in groups of up to eight (four without 256-bit vectors), filled up to whole
// vectors with spare units (zero coefficients and states) on a zeroed spare buffer: zero
// coefficients on zero samples leave it zero. Runs longer than the spare buffer go in parts of its
// length, the states carried from part to part.
namespace {
void boostGroups(BassBoost* const* units, float* const* buffers, int count, int n, bool wide) {
  const int most = wide ? 8 : 4;
  const int width = wide ? 4 : 2;
  BassBoost* u[8];
  float* b[8];
  BassBoost spares[3];
  float spareBuffer[2 * maxBlockLength];
  bool spareZeroed = false;
  int k = 0;
  while (k < count) {
    int m = 0;
    for (; k < count && m < most; ++k) {
      if (units[k]->enabled == 0) continue;
      u[m] = units[k];
      b[m++] = buffers[k];
    }
    if (m == 0) break;
    // A unit alone goes by process (the lanes' loads and stores cost more than they save), two
    // in one 128-bit vector also where the wide form would fill two lanes with spares (with AVX2
    // in the two passes of process, boostPairWide).
    if (m == 1) {
      u[0]->process(b[0], n);
      continue;
    }
    const bool pair = m == 2;
#if defined(__GNUC__) && defined(__x86_64__)
    if (wide && pair) {
      boostPairWide(*u[0], b[0], *u[1], b[1], n);
      continue;
    }
#endif
    for (int s = 0; !pair && m % width != 0; ++s) {
      if (!spareZeroed) std::memset(spareBuffer, 0, sizeof spareBuffer);
      spareZeroed = true;
      spares[s] = BassBoost{};
      u[m] = &spares[s];
      b[m++] = spareBuffer;
    }
    for (int i = 0; i < n; i += maxBlockLength) {
      const int frames = n - i < maxBlockLength ? n - i : maxBlockLength;
      float* part[8];
      for (int j = 0; j < m; ++j) part[j] = b[j] == spareBuffer ? spareBuffer : b[j] + 2 * i;
#if defined(__GNUC__) && defined(__x86_64__)
      if (wide && !pair) {
        if (m == 4)
          boostWide<1>(u, part, frames);
        else
          boostWide<2>(u, part, frames);
        continue;
      }
#endif
      if (m == 2)
        boostNarrow<1>(u, part, frames);
      else
        boostNarrow<2>(u, part, frames);
    }
  }
}
}  // namespace

void bassBoostLanes(BassBoost* const* units, float* const* buffers, int count, int n) {
  boostGroups(units, buffers, count, n, wideTaps);
}

void bassBoostLanesNarrow(BassBoost* const* units, float* const* buffers, int count, int n) {
  boostGroups(units, buffers, count, n, false);
}

// ---- One compressor and the bass boosts of other channels in one loop ----

namespace {

// Two bass boosts in the lanes of a 128-bit vector (as boostNarrow<1>), frame by frame.
struct TwoBoosts {
  BassBoost* const* units;
  float* p;
  float* q;
  BoostLanes<Lanes4, 4> lanes;
  TwoBoosts(BassBoost* const* u, float* const* b) : units(u), p(b[0]), q(b[1]) { lanes.load(u); }
  __attribute__((always_inline)) void step(int i) {
    const __m128 in = loadPairs(p + 2 * i, q + 2 * i);
    Lanes4 x;
    std::memcpy(&x, &in, sizeof x);
    Lanes4 y;
    lanes.step(x, y);
    __m128 out;
    std::memcpy(&out, &y, sizeof out);
    storePairs(p + 2 * i, q + 2 * i, out);
  }
  void store() const { lanes.store(units); }
};

// Compressor::process of k on s (n frames, at most maxBlockLength) and the boosts: the boosts'
// buffers are other channels' (their compressors off), so nothing of one depends on the other.
// Where the gains stay fixed (the detector alone over the frames, see GainPath) the boosts' frames
// run in the detector's loop, their chains beside its chain; else after the compressor.
// The detector and the ring do not depend on each other: where the gains stay fixed the detector
// goes first, and with every level below 1 the ring then gives the output itself (ring × output
// gain × gain, as unitFrames), else its samples into d for the gains frame by frame.
template <class D, class B>
void compressorWithBoosts(Compressor& k, float* s, float* work, B boosts, int n) {
  float d[2 * maxBlockLength];
  GainPath<D> p(k, s, d);
  if (p.fixed) {
    int i = 0;
    if constexpr (std::is_same<B, OneBoost>::value && Linked<D>::value) {
      // Two frames a turn: the boost's states shift as renamings rather than moves.
      for (; i + 2 <= n; i += 2) {
        p.detect(i, work);
        p.detect(i + 1, work);
        boosts.twoSteps(i);
      }
    }
    for (; i < n; ++i) {
      p.detect(i, work);
      boosts.step(i);
    }
    if (p.below) {
      lookaheadRing<true>(k, s, s, n, p.gainL, p.gainR, wideTaps);
    } else {
      lookaheadStage(k, s, d, n, wideTaps);
      p.fromLevels(work, n);
    }
  } else {
    lookaheadStage(k, s, d, n, wideTaps);
    // The gains' chain with its divisions beside the boosts' was slower than the two loops.
    for (int i = 0; i < n; ++i) p.frame(i, work);
    for (int i = 0; i < n; ++i) boosts.step(i);
  }
  if (p.nan) std::memset(work, 0, sizeof(float) * 2 * static_cast<size_t>(n));
  p.finish(k, n);
  boosts.store();
}

// The boosts by value: their states stay in registers, apart from the samples the loops store.
template <class B>
void compressorWithBoostsBy(Compressor& k, float* s, float* work, const B& boosts, int n) {
  switch (k.mode & 3) {
    case 0:
      compressorWithBoosts<PeakLinked>(k, s, work, boosts, n);
      break;
    case 1:
      compressorWithBoosts<RmsLinked>(k, s, work, boosts, n);
      break;
    case 2:
      compressorWithBoosts<PeakSides>(k, s, work, boosts, n);
      break;
    default:
      compressorWithBoosts<RmsSides>(k, s, work, boosts, n);
      break;
  }
}

}  // namespace

void dynamicsTogether(Compressor* const* compressors, BassBoost* const* boosts, float* const* buffers, int count,
                      int n, float* work) {
  // One compressor on and one or two bass boosts on, all on other channels than the compressor's.
  int on = -1, boosted[2], boostCount = 0;
  bool fused = n <= maxBlockLength;
  for (int k = 0; k < count && fused; ++k) {
    const bool compressing = (compressors[k]->mode & 4) == 0;
    const bool boosting = boosts[k]->enabled != 0;
    if (compressing && boosting) fused = false;
    if (compressing) {
      if (on >= 0) fused = false;
      on = k;
    }
    if (boosting) {
      if (boostCount == 2) fused = false;
      else boosted[boostCount++] = k;
    }
  }
  if (!fused || on < 0 || boostCount == 0) {
    compressorsTogether(compressors, buffers, count, n, work);
    bassBoostLanes(boosts, buffers, count, n);
    return;
  }
  if (boostCount == 1) {
    OneBoost b(*boosts[boosted[0]], buffers[boosted[0]]);
    compressorWithBoostsBy(*compressors[on], buffers[on], work, b, n);
  } else {
    BassBoost* const u[2] = {boosts[boosted[0]], boosts[boosted[1]]};
    float* const bufs[2] = {buffers[boosted[0]], buffers[boosted[1]]};
    TwoBoosts b(u, bufs);
    compressorWithBoostsBy(*compressors[on], buffers[on], work, b, n);
  }
}
#else
void bassBoostLanes(BassBoost* const* units, float* const* buffers, int count, int n) {
  for (int k = 0; k < count; ++k) units[k]->process(buffers[k], n);
}

void bassBoostLanesNarrow(BassBoost* const* units, float* const* buffers, int count, int n) {
  bassBoostLanes(units, buffers, count, n);
}

void dynamicsTogether(Compressor* const* compressors, BassBoost* const* boosts, float* const* buffers, int count,
                      int n, float* work) {
  compressorsTogether(compressors, buffers, count, n, work);
  bassBoostLanes(boosts, buffers, count, n);
}
#endif

}  // namespace kalidor
