// The oscillator modes, the pitch conversion and the parameter set.
#include "synth/oscillator.h"
#include "synth/lanes.h"

#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

// The 256-bit vector types pass only between always-inline helpers, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kalidor {

namespace {

constexpr float oneOver128 = 0.0078125f;
constexpr float twoPow31 = 2147483648.0f;

// roundToInt64 and roundToInt in one conversion instruction instead of a call of the library's
// llrintf and lrintf: the same rounding (nearest, ties to even, the default mode), and for NaN and
// values past 2^63 the same 2^63 pattern.
#if defined(__SSE__) && defined(__x86_64__)
inline int64_t nearestInt64(float x) { return _mm_cvtss_si64(_mm_set_ss(x)); }
#else
inline int64_t nearestInt64(float x) { return roundToInt64(x); }
#endif
inline int32_t nearestInt32(float x) { return static_cast<int32_t>(nearestInt64(x)); }

// Combining a value with the buffer: ring modulation multiplies, otherwise modes 1..4 add.
template <bool Ring>
inline float combine(float b, float v) {
  return Ring ? b * v : b + v;
}

// Consecutive samples in the lanes of one vector, four (128 bits) or eight (256 bits, in the AVX2
// clones); each lane computes exactly what the scalar code computes for its sample.
using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = uint32_t __attribute__((vector_size(16)));
using Masks4 = int32_t __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));
using Bits8 = uint32_t __attribute__((vector_size(32)));
using Masks8 = int32_t __attribute__((vector_size(32)));

template <int W>
struct Lanes;
template <>
struct Lanes<4> {
  using F = Floats4;
  using U = Bits4;
  using M = Masks4;
};
template <>
struct Lanes<8> {
  using F = Floats8;
  using U = Bits8;
  using M = Masks8;
};

// x in every lane: its bits copied (0 + x would turn -0 into +0), which takes one broadcast
// where a list of eight floats takes a chain of inserts.
template <class F>
__attribute__((always_inline)) inline F splat(float x) {
  using U = typename Lanes<sizeof(F) / sizeof(float)>::U;
  return (F)((U){} + floatBits(x));
}

// The phases of W consecutive samples from `phase`.
template <class U>
__attribute__((always_inline)) inline U phaseSteps(uint32_t inc) {
  U steps{};
  for (unsigned j = 0; j < sizeof(U) / sizeof(uint32_t); ++j) steps[j] = j * inc;
  return steps;
}

template <class F, class U>
__attribute__((always_inline)) inline F frac23v(U x) {
  const U bits = (x >> 9) | 0x3F800000u;
  return (F)bits - 1.0f;
}

template <class M, class F>
__attribute__((always_inline)) inline F select(M m, F yes, F no) {
  return (F)((m & (M)yes) | (~m & (M)no));
}

// One sign-mask instruction where SSE is there (the lanes are all ones or all zeros); eight lanes
// fold their two halves first.
#if defined(__SSE__)
__attribute__((always_inline)) inline bool anyLane(Masks4 m) { return _mm_movemask_ps((__m128)m) != 0; }
#else
__attribute__((always_inline)) inline bool anyLane(Masks4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
#endif
__attribute__((always_inline)) inline bool anyLane(Masks8 m) {
  Masks4 low, high;
  std::memcpy(&low, &m, sizeof low);
  std::memcpy(&high, reinterpret_cast<const char*>(&m) + sizeof low, sizeof high);
  return anyLane(low | high);
}

template <class F>
__attribute__((always_inline)) inline F load(const float* at) {
  F v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <class F>
__attribute__((always_inline)) inline void store(float* at, F v) {
  std::memcpy(at, &v, sizeof v);
}

template <bool Ring, class F>
__attribute__((always_inline)) inline void combineLanes(float* buffer, F v) {
  const F b = load<F>(buffer);
  store(buffer, Ring ? b * v : b + v);
}

// The same with the buffer's samples read from `in` (the buffer itself, or samples that do not
// overlap it).
template <bool Ring, class F>
__attribute__((always_inline)) inline void combineLanes(const float* in, float* buffer, F v) {
  const F b = load<F>(in);
  store(buffer, Ring ? b * v : b + v);
}

// The band-limited modes (Triangle and Pulse) sample by sample, with the constants of EdgeSample.
// The case index is 4A + 2W + B: B is set while the phase is below the threshold, A is the B of
// the sample before (the phase minus one increment) and W the carry of the last phase addition
// (set when the phase is below the increment).
__attribute__((always_inline)) inline uint32_t edgeCaseOf(const EdgeSample& k, uint32_t phase) {
  const uint32_t b = phase < k.threshold ? 1u : 0u;
  const uint32_t a = (phase - k.inc) < k.threshold ? 1u : 0u;
  const uint32_t w = phase < k.inc ? 1u : 0u;
  return (a << 2) | (w << 1) | b;
}

__attribute__((always_inline)) inline float triangleSample(const EdgeSample& k, uint32_t phase) {
  const float G = k.G, d = k.d, invD = k.invD, P = k.P, N = k.N;
  const float e = frac23(phase) - k.c;
  switch (edgeCaseOf(k, phase)) {
    case 0:  // falling part only
    case 6:  // cannot occur; as 0, 0, 0
      return G + N * (2.0f * e - d);
    case 5:  // rising part only
    case 1:  // cannot occur; as 1, 0, 1
      return G + P * (2.0f * e - d);
    case 4: {  // the peak at c
      const float ed = e - d;
      return G + (N * (e * e) - P * (ed * ed)) * invD;
    }
    case 3: {  // the cycle start
      const float s = 1.0f + e - d;
      return G - (G + N * (s * s) - P * (e * e)) * invD;
    }
    case 2:  // cycle start, the whole rising part and the peak
      return G - (G + N * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
    default:  // 7: the peak, the whole falling part and the cycle start
      return G - (G + P * (1.0f - d) * (2.0f * e + 1.0f - d)) * invD;
  }
}

__attribute__((always_inline)) inline float pulseSample(const EdgeSample& k, uint32_t phase) {
  const float G = k.G, c = k.c, invD = k.invD;
  const float phi = frac23(phase);
  switch (edgeCaseOf(k, phase)) {
    case 0:
    case 6:
      return -G;
    case 5:
    case 1:
      return G;
    case 4:  // falling edge at c
      return G + 2.0f * (c - phi) * G * invD;
    case 3:  // rising edge at the cycle start
      return 2.0f * phi * G * invD - G;
    case 2:  // cycle start, the whole high part and the falling edge
      return k.wholeRising;
    default:  // 7: the falling edge, the whole low part and the cycle start
      return k.wholeFalling;
  }
}

// The case bits of W samples in lanes. The cases sort into four forms: the peak (4: A, not W, not
// B), the cycle start (3: W, B, not A), the whole wave crossed (2 and 7: W and A = B) and one part
// only (0, 5 and the two that cannot occur, 1 and 6, which act as 5 and 0); the slope of the
// single part and of the whole crossing is P where B is set, N where it is not.
template <int W>
struct EdgeCases {
  using M = typename Lanes<W>::M;
  M b, a, w;
  __attribute__((always_inline)) EdgeCases(const EdgeSample& k, typename Lanes<W>::U ph)
      : b((M)(ph < k.threshold)), a((M)((ph - k.inc) < k.threshold)), w((M)(ph < k.inc)) {}
  bool anyEdge() const { return anyLane((a ^ b) | w); }
  M peak() const { return a & ~b & ~w; }
  M start() const { return w & b & ~a; }
  M whole() const { return w & ~(a ^ b); }
};

// The block's constants that enter a select, in every lane; built once before the loop.
template <int W>
struct EdgeSplats {
  using F = typename Lanes<W>::F;
  F P, N, G, wholeRising, wholeFalling;
  explicit EdgeSplats(const EdgeSample& k)
      : P(splat<F>(k.P)),
        N(splat<F>(k.N)),
        G(splat<F>(k.G)),
        wholeRising(splat<F>(k.wholeRising)),
        wholeFalling(splat<F>(k.wholeFalling)) {}
};

// W triangle samples, every lane the operations of EdgeSample::triangle for its case; AnyTest:
// the one-part form alone when no lane holds an edge sample.
template <int W, bool AnyTest = true>
__attribute__((always_inline)) inline typename Lanes<W>::F triangleLanes(const EdgeSample& k,
                                                                         const EdgeSplats<W>& v,
                                                                         typename Lanes<W>::U ph) {
  using F = typename Lanes<W>::F;
  const EdgeCases<W> cs(k, ph);
  const F e = frac23v<F>(ph) - k.c;
  const F slope = select(cs.b, v.P, v.N);
  const F part = k.G + slope * (2.0f * e - k.d);
  if (AnyTest && !cs.anyEdge()) return part;
  const F ed = e - k.d;
  const F peak = k.G + (k.N * (e * e) - k.P * (ed * ed)) * k.invD;
  const F s = 1.0f + e - k.d;
  const F start = k.G - (k.G + k.N * (s * s) - k.P * (e * e)) * k.invD;
  const F whole = k.G - (k.G + slope * (1.0f - k.d) * (2.0f * e + 1.0f - k.d)) * k.invD;
  return select(cs.peak(), peak, select(cs.start(), start, select(cs.whole(), whole, part)));
}

// W pulse samples, every lane the operations of EdgeSample::pulse for its case.
template <int W, bool AnyTest = true>
__attribute__((always_inline)) inline typename Lanes<W>::F pulseLanes(const EdgeSample& k,
                                                                      const EdgeSplats<W>& v,
                                                                      typename Lanes<W>::U ph) {
  using F = typename Lanes<W>::F;
  const EdgeCases<W> cs(k, ph);
  const F part = select(cs.b, v.G, -v.G);
  if (AnyTest && !cs.anyEdge()) return part;
  const F phi = frac23v<F>(ph);
  const F peak = k.G + 2.0f * (k.c - phi) * k.G * k.invD;
  const F start = 2.0f * phi * k.G * k.invD - k.G;
  const F whole = select(cs.b, v.wholeFalling, v.wholeRising);
  return select(cs.peak(), peak, select(cs.start(), start, select(cs.whole(), whole, part)));
}

// One group of W samples from `phase`. While W increments stay below 2^32 the group can be tested
// on its two ends: no sample's phase addition carries when the phase one increment before the
// group is at most the group's last phase (the W + 1 phases then rise), and then no sample crosses
// the threshold when the two ends are on the same side of it. Such a group lies in one part of
// the wave, its B is the same in every lane, and it takes the one-part form with that part's
// slope; any other group computes the case bits per lane.
template <int W, bool Ring, bool IsPulse>
__attribute__((always_inline)) inline void edgeGroup(const EdgeSample& k, const EdgeSplats<W>& v,
                                                     bool endsTest, uint32_t phase,
                                                     typename Lanes<W>::U steps, const float* in, float* at) {
  using F = typename Lanes<W>::F;
  const uint32_t before = phase - k.inc;
  const uint32_t last = phase + static_cast<uint32_t>(W - 1) * k.inc;
  const bool high = last < k.threshold;
  const typename Lanes<W>::U ph = phase + steps;
  F out;
  if (endsTest && before <= last && (before < k.threshold) == high) {
    if constexpr (IsPulse) {
      out = high ? v.G : -v.G;
    } else {
      const F e = frac23v<F>(ph) - k.c;
      out = k.G + (high ? k.P : k.N) * (2.0f * e - k.d);
    }
  } else {
    out = IsPulse ? pulseLanes<W>(k, v, ph) : triangleLanes<W>(k, v, ph);
  }
  combineLanes<Ring>(in, at, out);
}

// The samples from one with phase p up to the next edge sample, one whose case is not a single
// part (a carry of the phase addition, or the phase and the one before it on two sides of the
// threshold): 0 when the sample at p is one. Up to there the phases rise without a carry and stay
// on p's side of the threshold. inc is not 0.
__attribute__((always_inline)) inline uint32_t samplesToEdge(uint32_t p, uint32_t inc, uint32_t threshold) {
  if (p < inc || ((p - inc) < threshold) != (p < threshold)) return 0u;
  // Below the threshold the phase reaches it first, at ceil((threshold - p) / inc) samples on
  // (threshold - p < 2^32 - p); above it the next edge is the carry, at ceil((2^32 - p) / inc)
  // (p >= inc > 0, so 2^32 - p fits).
  const uint32_t distance = p < threshold ? threshold - p : 0u - p;
  return (distance - 1u) / inc + 1u;
}

// Groups of W samples in one part of the wave (B the same in every lane, no edge sample): the
// one-part form with that part's slope, from the phases ph of the first group.
template <int W, bool Ring, bool IsPulse>
__attribute__((always_inline)) inline void onePartGroups(const EdgeSample& k, const EdgeSplats<W>& v, bool high,
                                                         typename Lanes<W>::U ph, typename Lanes<W>::U groupStep,
                                                         float* at, int groups) {
  using F = typename Lanes<W>::F;
  if constexpr (IsPulse) {
    const F out = high ? v.G : -v.G;
    for (int g = 0; g < groups; ++g) combineLanes<Ring>(at + g * W, out);
  } else {
    const F slope = high ? v.P : v.N;
    for (int g = 0; g < groups; ++g) {
      const F e = frac23v<F>(ph) - k.c;
      combineLanes<Ring>(at + g * W, k.G + slope * (2.0f * e - k.d));
      ph += groupStep;
    }
  }
}

// `groups` groups of W samples while W increments stay below 2^32: the edge samples are found by
// integer arithmetic on the phase and the increment, the groups up to the one holding the next
// edge take the one-part form with no test per group, and that group the every-case form. A group
// is in one part exactly when the ends test of edgeGroup finds it, so each group takes the form
// that edgeGroup gives it.
template <int W, bool Ring, bool IsPulse>
__attribute__((always_inline)) inline uint32_t edgeRuns(const EdgeSample& k, const EdgeSplats<W>& v,
                                                        uint32_t phase, typename Lanes<W>::U steps, float* buffer,
                                                        int groups) {
  using U = typename Lanes<W>::U;
  const uint32_t inc = k.inc;
  const uint32_t groupInc = static_cast<uint32_t>(W) * inc;
  const U groupStep = phaseSteps<U>(0u) + groupInc;
  int g = 0;
  while (g < groups) {
    const uint32_t run = samplesToEdge(phase, inc, k.threshold) / static_cast<uint32_t>(W);
    const int left = groups - g;
    const int parts = run < static_cast<uint32_t>(left) ? static_cast<int>(run) : left;
    if (parts > 0) {
      onePartGroups<W, Ring, IsPulse>(k, v, phase < k.threshold, phase + steps, groupStep, buffer + g * W,
                                      parts);
      g += parts;
      phase += static_cast<uint32_t>(parts) * groupInc;
      if (g == groups) break;
    }
    // The group holding the edge: the every-case form.
    edgeGroup<W, Ring, IsPulse>(k, v, false, phase, steps, buffer + g * W, buffer + g * W);
    ++g;
    phase += groupInc;
  }
  return phase;
}

// The lane signs of two eight-lane masks as bits 0..15, by packing them to bytes (the 256-bit
// sign masks are not reachable from a function without the AVX2 target).
__attribute__((always_inline)) inline uint32_t laneBits(Masks8 first, Masks8 second) {
  Masks4 q[4];
  std::memcpy(&q[0], &first, sizeof first);
  std::memcpy(&q[2], &second, sizeof second);
#if defined(__SSE2__)
  const __m128i low = _mm_packs_epi32((__m128i)q[0], (__m128i)q[1]);
  const __m128i high = _mm_packs_epi32((__m128i)q[2], (__m128i)q[3]);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
#else
  uint32_t bits = 0;
  for (int j = 0; j < 16; ++j) bits |= (q[j / 4][j % 4] < 0 ? 1u : 0u) << j;
  return bits;
#endif
}

// laneBits in the AVX2 forms (the only ones with eight lanes), by the 256-bit sign mask
// instruction: two of them, a shift and an or, where packing takes eight instructions. In an
// assembler statement: the helpers that pass the vectors on are not of the AVX2 target, and its
// intrinsic cannot be inlined into them; the statement is compiled where they are inlined, in the
// AVX2 function, where the masks are in 256-bit registers. Clang checks the operand's size against
// the helper's own target and rejects it: there the lanes are packed.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((always_inline)) inline uint32_t laneBitsWide(const Masks8& first, const Masks8& second) {
  uint32_t low, high;
  asm("vmovmskps %1, %0" : "=r"(low) : "x"(first));
  asm("vmovmskps %1, %0" : "=r"(high) : "x"(second));
  return low | high << 8;
}
#else
__attribute__((always_inline)) inline uint32_t laneBitsWide(const Masks8& first, const Masks8& second) {
  return laneBits(first, second);
}
#endif

// `count` groups of eight in one part of the wave each (Count: a fixed count): the one-part form
// with the slope of each group's part (Pulse: its value). Scaled: parts holds the slopes times
// 2^-22 and half of 2e - d is formed from the phase's integer (below). Uniform (the triangle's
// groups where all those in one part lie in the same part: the saw's, and those of a threshold
// near an end): every group's slope is `slope`, kept in a register.
template <bool Ring, bool IsPulse, bool Scaled, bool Uniform, int Count>
__attribute__((always_inline)) inline void partGroups(const EdgeSample& k, const float* parts, const Floats8& slope,
                                                      Bits8 ph, Bits8 groupStep, Floats8 half, const float* in,
                                                      float* at, int count = Count) {
#pragma GCC unroll 16
  for (int g = 0; g < (Count != 0 ? Count : count); ++g) {
    if constexpr (IsPulse) {
      combineLanes<Ring>(in + g * 8, at + g * 8, splat<Floats8>(parts[g]));
    } else if constexpr (Scaled) {
      // 2e - d = x 2^-23 for the integer x = 2 (phase >> 9) - 2 (colour >> 9) - (increment >> 9)
      // (below 2^25 in size), which the float subtraction of d rounds to nearest. Here x / 2 =
      // (phase >> 9) - half: phase >> 9 converts exactly (below 2^23) and `half` is exact (the plan
      // takes this form only then), so the subtraction rounds x / 2 once, to twice less than x
      // rounds (ties to even on the same significand bits); the slope carries the 2^-23 and the 2,
      // both exact, so the product is the same single rounding of the same value.
      const Floats8 h = __builtin_convertvector((Masks8)(ph >> 9), Floats8) - half;
      const Floats8 v = k.G + (Uniform ? slope : splat<Floats8>(parts[g])) * h;
      combineLanes<Ring>(in + g * 8, at + g * 8, v);
      ph += groupStep;
    } else {
      const Floats8 e = frac23v<Floats8>(ph) - k.c;
      combineLanes<Ring>(in + g * 8, at + g * 8,
                         k.G + (Uniform ? slope : splat<Floats8>(parts[g])) * (2.0f * e - k.d));
      ph += groupStep;
    }
  }
}

// A slope s scales exactly when s × 2^-22 is exact (zero, or normal at least 2^-100, and finite):
// then (s × 2^-22) × y and s × (y × 2^-22) are the same single rounding of the same product. The
// triangle's slopes do where the level G does within [2^-100, 2^100] (or is zero): N = -G / (1 - c)
// and, for a threshold other than 0, P = G / c, with 1 - c and c in [2^-23, 1], round to sizes
// from |G| to |G| 2^23 (zero with G). Tested on G, the choice does not wait for the division; a
// level outside takes the unscaled form, which gives the same samples.
__attribute__((always_inline)) inline bool slopesScaleExactly(float G) {
  const float a = std::fabs(G);
  return a == 0.0f || (a >= 0x1p-100f && a <= 0x1p100f);
}

// The triangle's carry groups. In every lane of a group with a carry the case is one of those the
// kind admits: Saw (threshold 0: B and A never set) cases 0 and 2; Middle (threshold from eight
// increments to 2^32 minus eight: the lanes before the carry lie above it, those after below, the
// carry lane starts the rising part) cases 0, 3 and 5; Edge (threshold from one increment to 2^32
// minus one: the carry lane starts the rising part, the others may hold the peak) cases 0, 3, 4
// and 5; Any every case.
enum class CarryKind { Any, Saw, Middle, Edge };

// The 1.0f of the carry forms in every lane, read through a pointer the compiler cannot see
// through: an operand in memory where it is used, instead of a register kept aside (and stored
// and loaded again) through the loop of the edge groups. After them a row of 1.5f, the bits
// 0x3FC00000: 0x3F800000 with bit 22 set, with which the forms given the phases with their top
// bits flipped, x = phase ^ 2^31, take the fraction: x >> 9 is phase >> 9 with bit 22 flipped and
// no bit above it, so (x >> 9) ^ 0x3FC00000 is (phase >> 9) | 0x3F800000.
alignas(32) const float edgeOnes[16] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                        1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f};

// frac23v of the phases from the flipped phases, with the constants from memory.
__attribute__((always_inline)) inline Floats8 fractionOfFlipped(const Masks8& flipped, const float* ones) {
  const Floats8 one = load<Floats8>(ones);
  return (Floats8)(((Bits8)flipped >> 9) ^ load<Bits8>(ones + 8)) - one;
}

// ph: the group's phases; for Saw, Middle and Edge with their top bits flipped.
template <CarryKind Kind>
__attribute__((always_inline)) inline Floats8 triangleCarryLanes(const EdgeSample& k, const EdgeSplats<8>& v,
                                                                 const Floats8& sawWhole, Bits8 ph,
                                                                 const float* ones) {
  if constexpr (Kind == CarryKind::Any) {
    return triangleLanes<8, false>(k, v, ph);
  } else if constexpr (Kind == CarryKind::Saw) {
    // W compared on the flipped phases as signed integers (one instruction where the unsigned
    // form takes two), the fraction from them with the constants from memory.
    const Masks8 flipped = (Masks8)ph;
    const Floats8 one = load<Floats8>(ones);
    const Floats8 e = fractionOfFlipped(flipped, ones) - k.c;
    const Masks8 w = flipped < static_cast<int32_t>(k.inc ^ 0x80000000u);
    // triangleLanes with B = A = 0: the slope N, case 2 where W is set.
    const Floats8 part = k.G + v.N * (2.0f * e - k.d);
    const Floats8 whole = k.G - (k.G + sawWhole * (2.0f * e + one - k.d)) * k.invD;
    return select(w, whole, part);
  } else {
    // W, B and A compared on the flipped phases as signed integers: one instruction each where
    // the unsigned forms take two or three.
    const Masks8 flipped = (Masks8)ph;
    const Floats8 one = load<Floats8>(ones);
    const Floats8 e = fractionOfFlipped(flipped, ones) - k.c;
    const int32_t incFlipped = static_cast<int32_t>(k.inc ^ 0x80000000u);
    const int32_t thresholdFlipped = static_cast<int32_t>(k.threshold ^ 0x80000000u);
    const Masks8 w = flipped < incFlipped;
    const Masks8 b = flipped < thresholdFlipped;
    // The slopes as the broadcasts that the products below take (x - +0 is x for every slope, a
    // quotient, never a signalling NaN), instead of splats of their bits besides.
    const Floats8 P = k.P - Floats8{}, N = k.N - Floats8{};
    const Floats8 part = k.G + select(b, P, N) * (2.0f * e - k.d);
    const Floats8 s = one + e - k.d;
    const Floats8 start = k.G - (k.G + k.N * (s * s) - k.P * (e * e)) * k.invD;
    if constexpr (Kind == CarryKind::Middle) {
      return select(w, start, part);
    } else {
      // A, not B: the peak (never the carry lane, whose A is clear).
      const Masks8 peak = ((Masks8)((Bits8)flipped - k.inc) < thresholdFlipped) & ~b;
      const Floats8 ed = e - k.d;
      const Floats8 top = k.G + (k.N * (e * e) - k.P * (ed * ed)) * k.invD;
      return select(peak, top, select(w, start, part));
    }
  }
}

// The pulse's carry groups, by the same kinds: Saw the low value or, where W is set, the whole
// rising crossing; Middle the rising edge where W is set, else the part's value; Edge the falling
// edge besides. ph as triangleCarryLanes takes it.
template <CarryKind Kind>
__attribute__((always_inline)) inline Floats8 pulseCarryLanes(const EdgeSample& k, const EdgeSplats<8>& v, Bits8 ph,
                                                              const float* ones) {
  if constexpr (Kind == CarryKind::Any) {
    return pulseLanes<8, false>(k, v, ph);
  } else {
    if constexpr (Kind == CarryKind::Saw) {
      const Masks8 w = (Masks8)ph < static_cast<int32_t>(k.inc ^ 0x80000000u);
      return select(w, v.wholeRising, -v.G);
    } else {
      // The comparisons on the flipped phases, as the triangle's carry forms make them.
      const Masks8 flipped = (Masks8)ph;
      const int32_t thresholdFlipped = static_cast<int32_t>(k.threshold ^ 0x80000000u);
      const Masks8 w = flipped < static_cast<int32_t>(k.inc ^ 0x80000000u);
      const Masks8 b = flipped < thresholdFlipped;
      // The fraction with the constants from memory, as the triangle's carry forms take it.
      const Floats8 phi = fractionOfFlipped(flipped, ones);
      // The level from the splat that the selection takes (one broadcast instead of two).
      const Floats8 start = 2.0f * phi * v.G * k.invD - v.G;
      const Floats8 part = select(w, start, select(b, v.G, -v.G));
      if constexpr (Kind == CarryKind::Middle) {
        return part;
      } else {
        const Masks8 peak = ((Masks8)((Bits8)flipped - k.inc) < thresholdFlipped) & ~b;
        return select(peak, v.G + 2.0f * (k.c - phi) * v.G * k.invD, part);
      }
    }
  }
}

// An edge group's samples, written at `to`, whether a phase addition carries in it or only the
// threshold is crossed: a crossing group holds cases 0, 4 and 5 only (no lane has W set), which
// the forms of Edge and Any compute as the peak (the falling edge) or one part, so all the edge
// groups take one form in one loop. Middle's carry groups take Edge's form, whose peak none of
// their lanes holds; Saw has no crossings (B is never set). ph: the group's phases, for Saw,
// Middle and Edge with their top bits flipped. Triangle: the buffer's samples are read from `in`; Pulse:
// from `to`, which the loop left as they were.
template <bool Ring, bool IsPulse, CarryKind Kind>
__attribute__((always_inline)) inline void edgeGroupOut(const EdgeSample& k, const EdgeSplats<8>& v,
                                                        const Floats8& sawWhole, Bits8 ph, const float* in,
                                                        float* to) {
  constexpr CarryKind kind = Kind == CarryKind::Middle ? CarryKind::Edge : Kind;
  const float* ones = edgeOnes;
  asm("" : "+r"(ones));
  if constexpr (IsPulse) {
    combineLanes<Ring>(to, pulseCarryLanes<kind>(k, v, ph, ones));
  } else {
    const Floats8 out = triangleCarryLanes<kind>(k, v, sawWhole, ph, ones);
    const Floats8 b = load<Floats8>(in);
    store(to, Ring ? b * out : b + out);
  }
}

// The lowest set bit's index of an edge mask (not 0), as the 64-bit offset it scales: one count
// instruction on x86-64, where the builtin's int result takes a sign extension besides (and a
// cleared register before it). A processor without the count instruction runs its encoding as the
// bit scan, which gives the same index for a mask that is not 0.
__attribute__((always_inline)) inline size_t groupOf(uint64_t e) {
#if defined(__GNUC__) && defined(__x86_64__)
  uint64_t g;
  asm("tzcnt %1, %0" : "=r"(g) : "r"(e) : "cc");
  return g;
#else
  return static_cast<size_t>(__builtin_ctzll(e));
#endif
}

// Up to 16 groups of eight samples while eight increments stay below 2^32: the ends test of
// edgeGroup for all the groups at once, eight groups in the lanes of a vector (group j starts
// 8j increments after `phase`), on phases offset by 2^31 so that signed comparisons order them.
// Every group takes the one-part form with its own part's slope, in a loop with no test; the
// groups that hold an edge take an edge form afterwards (edgeGroupOut: the part of the every-case
// form their kind can reach), so each group's samples are those of the form that edgeGroup gives
// it. Triangle: the
// edge forms read the edge groups' buffer samples from `in` where it is another block, and where
// it is the buffer itself (which the loop overwrites) from a copy made before the loop. Pulse: the
// edge groups add -0 (multiply by 1) in the loop, which leaves every buffer sample as it is (a
// signalling NaN turns quiet, as the edge form's own addition turns it). The buffer's samples are
// read from `in` (the buffer itself, or samples that do not overlap it); the pulse's edge forms
// read the buffer after the loop, which holds them then. Fixed: 16 where `groups` is 16 (one chunk
// of sixteen groups, unrolled whole), else 0.
template <bool Ring, bool IsPulse, bool Scaled, CarryKind Kind, int Fixed>
__attribute__((always_inline)) inline uint32_t edgeChunks(const EdgePlan& t, uint32_t phase, const float* in,
                                                          float* buffer, int groups) {
  const EdgeSample& k = t.k;
  const uint32_t inc = k.inc;
  Bits8 steps, roomSteps;
  std::memcpy(&steps, t.steps, sizeof steps);
  std::memcpy(&roomSteps, t.roomSteps, sizeof roomSteps);
  const uint32_t groupInc = 8u * inc;
  const Bits8 groupStep = phaseSteps<Bits8>(0u) + groupInc;
  const Floats8 half = splat<Floats8>(k.half);
  constexpr bool saw = Kind == CarryKind::Saw;
  // The triangle's groups in one part all lie in the same part where the threshold is within
  // eight increments of an end (Edge, and Any where its slopes scale, so that its threshold is
  // within one): in the falling part for a threshold below 8 increments (a group and the phase
  // before it, 8 increments from before to last with no carry, cannot all lie below it), in the
  // rising part for one above 2^32 minus 8 increments (nor all at or above it); where both hold
  // there is no such group. Every one-part group's slope is then that part's, kept in a register
  // (the edge groups' samples of the loop are written again afterwards). The saw's is N.
  constexpr bool uniform = !IsPulse && (saw || Kind == CarryKind::Edge || (Kind == CarryKind::Any && Scaled));
  // The part's slope chosen by a conditional move of its bits, with no branch (one taken by the
  // threshold would be mispredicted from one oscillator to the next): both slopes loaded first
  // (the empty asm keeps the compiler from moving a load into a branch).
  uint32_t slopeBits = floatBits(Scaled ? k.scaledN : k.N);
  if constexpr (!saw) {
    uint32_t pBits = floatBits(Scaled ? k.scaledP : k.P);
    asm("" : "+r"(slopeBits), "+r"(pBits));
    slopeBits = k.threshold < groupInc ? slopeBits : pBits;
  }
  const Floats8 uniformSlope = IsPulse ? Floats8{} : (Floats8)(Bits8{} + slopeBits);
  for (int first = 0; first < groups; first += 16) {
    const int count = Fixed != 0 ? Fixed : groups - first < 16 ? groups - first : 16;
    float* at = buffer + first * 8;
    const float* from = in + first * 8;
    // Each group's room r = 2^32 - b modulo 2^32, b the phase one increment before the group
    // (with its top bit flipped): the eight increments from b to the group's last phase carry
    // where r is at most eight increments (b + 8 increments reaches 2^32), and, where they do
    // not, cross the threshold where it lies in (b, b + 8 increments]: where threshold - b = r +
    // threshold (modulo 2^32) is at most eight increments and not 0. The tests take r = 0 (b = 0,
    // no carry) and r + threshold = 0 (b at the threshold, no crossing) as edges too: those groups
    // take an edge form, which gives a group in one part the samples of the one-part form.
    // Without an edge (b neither 0 nor the threshold) the group lies below the threshold (high)
    // where b does, where r is above 2^32 - threshold.
    const Bits8 start = phaseSteps<Bits8>(0u) + phase;
    // The additions modulo 2^32 (unsigned), the comparisons signed.
    const Bits8 room0 = roomSteps - start;
    // Eight groups on: the group step shifted, one instruction where a broadcast of 64 increments
    // takes four.
    const Bits8 room1 = room0 - (groupStep << 3);
    const Masks8 span = (Masks8)(phaseSteps<Bits8>(0u) + t.signedSpan);
    const Masks8 carry0 = span > (Masks8)room0;
    const Masks8 carry1 = span > (Masks8)room1;
    // The saw's threshold 0: no group is high, its crossings are its carries.
    Masks8 edge0 = carry0, edge1 = carry1, high0{}, high1{};
    if constexpr (!saw) {
      // Broadcast from memory: read through a pointer the compiler cannot see through, the
      // threshold is not taken from a register of its other uses (two instructions more).
      const uint32_t* thresholdAt = &k.threshold;
      asm("" : "+r"(thresholdAt));
      const Bits8 threshold = phaseSteps<Bits8>(0u) + *thresholdAt;
      edge0 |= span > (Masks8)(room0 + threshold);
      edge1 |= span > (Masks8)(room1 + threshold);
      if constexpr (!uniform) {
        const Masks8 thresholdRoom = (Masks8)(phaseSteps<Bits8>(0u) + t.signedThresholdRoom);
        high0 = (Masks8)room0 > thresholdRoom;
        high1 = (Masks8)room1 > thresholdRoom;
      }
    }
    // The rooms, kept for the edge groups' phases.
    alignas(32) uint32_t rooms[16];
    std::memcpy(rooms, &room0, sizeof room0);
    std::memcpy(rooms + 8, &room1, sizeof room1);
    // Sixteen groups: all the mask's bits (it has no others).
    const uint32_t edges = Fixed == 16 ? laneBitsWide(edge0, edge1)
                                       : laneBitsWide(edge0, edge1) & ((2u << (count - 1)) - 1u);
    alignas(32) Floats8 part[2];
    alignas(32) Floats8 kept[16];
    if constexpr (IsPulse) {
      const Floats8 none = splat<Floats8>(Ring ? 1.0f : -0.0f), G = splat<Floats8>(k.G);
      part[0] = select(edge0, none, select(high0, G, -G));
      part[1] = select(edge1, none, select(high1, G, -G));
    } else {
      if constexpr (!uniform) {
        const Floats8 P = splat<Floats8>(Scaled ? k.scaledP : k.P), N = splat<Floats8>(Scaled ? k.scaledN : k.N);
        part[0] = select(high0, P, N);
        part[1] = select(high1, P, N);
      }
      if (in == buffer) {
        for (uint64_t e = edges; e != 0; e &= e - 1u) {
          // A 64-bit count of the mask's trailing zeros, taken as unsigned: the group offsets scale
          // with no sign extension to 64 bits.
          const size_t g = groupOf(e);
          kept[g] = load<Floats8>(from + g * 8);
        }
      }
    }
    const float* edgeIn = in == buffer ? reinterpret_cast<const float*>(kept) : from;
    const float* parts = reinterpret_cast<const float*>(part);
    // The triangle's slopes and the pulse's values broadcast from memory for each group: taken
    // from the vectors, they cost a shuffle each. The empty asm hides where the pointer points.
    asm("" : "+r"(parts));
    partGroups<Ring, IsPulse, Scaled, uniform, Fixed>(k, parts, uniformSlope, start + steps, groupStep, half,
                                                              from, at, count);
    if (edges != 0) {
      // The edge forms' constants, made only for a block that holds an edge.
      const EdgeSplats<8> v(k);
      const Floats8 sawWhole = splat<Floats8>(k.sawWhole);
      // Group g's phases from its room (with its top bit flipped): b + increment + the lanes'
      // steps, b = 2^32 - r; with their top bits flipped for the edge forms of Saw, Middle and
      // Edge, which compare the flipped phases (r's flip then cancels, else 2^31 more).
      constexpr bool flippedPhases = Kind != CarryKind::Any;
      const Bits8 fromRoom = steps + (flippedPhases ? inc : inc + 0x80000000u);
      for (uint64_t e = edges; e != 0; e &= e - 1u) {
        const size_t g = groupOf(e);
        float* const to = at + g * 8;
        edgeGroupOut<Ring, IsPulse, Kind>(k, v, sawWhole, fromRoom - rooms[g], edgeIn + g * 8, to);
      }
    }
    phase += static_cast<uint32_t>(count) * groupInc;
  }
  return phase;
}

// A block of 16 groups (the engine's 128 samples) in one pass with its count fixed: no loop around
// it, no count to mask the edges with, the sixteen groups unrolled whole; the block's constants
// made where they are used instead of kept aside through a loop.
template <bool Ring, bool IsPulse, bool Scaled, CarryKind Kind>
__attribute__((always_inline)) inline uint32_t edgeMasks(const EdgePlan& t, uint32_t phase, const float* in,
                                                         float* buffer, int groups) {
  if (groups == 16) return edgeChunks<Ring, IsPulse, Scaled, Kind, 16>(t, phase, in, buffer, 16);
  return edgeChunks<Ring, IsPulse, Scaled, Kind, 0>(t, phase, in, buffer, groups);
}

// The carry groups' kind from the threshold's place.
__attribute__((always_inline)) inline CarryKind carryKindOf(uint32_t threshold, uint32_t inc) {
  if (threshold == 0u) return CarryKind::Saw;
  const uint32_t eight = 8u * inc;
  if (threshold >= eight && threshold <= 0u - eight) return CarryKind::Middle;
  if (threshold >= inc && threshold <= 0u - inc) return CarryKind::Edge;
  return CarryKind::Any;
}

// Increments below which the four-lane renderEdges takes edgeRuns: cycles of more than 128
// samples.
constexpr uint32_t runsBelow = 1u << 25;

// Four samples at a time, the rest sample by sample.
template <bool Ring, bool IsPulse>
__attribute__((always_inline)) inline uint32_t renderEdges(const EdgeSample& k, uint32_t phase, float* buffer,
                                                           int n) {
  const uint32_t inc = k.inc;
  int i = 0;
  const Bits4 steps = phaseSteps<Bits4>(inc);
  const EdgeSplats<4> v(k);
  const bool endsTest = inc <= 0xFFFFFFFFu / 4u;
  // Runs pay a division and a mispredicted loop end at each edge, the group test a branch per
  // group and mispredictions around each edge group: runs where the cycle is at least 128
  // samples (a block of 128 holds about two edges), the group test above.
  if (inc < runsBelow) {
    phase = edgeRuns<4, Ring, IsPulse>(k, v, phase, steps, buffer, n / 4);
    i = n & ~3;
  }
  for (; i + 4 <= n; i += 4) {
    edgeGroup<4, Ring, IsPulse>(k, v, endsTest, phase, steps, buffer + i, buffer + i);
    phase += 4u * inc;
  }
  for (; i < n; ++i) {
    const float v = IsPulse ? pulseSample(k, phase) : triangleSample(k, phase);
    buffer[i] = combine<Ring>(buffer[i], v);
    phase += inc;
  }
  return phase;
}

// Every group of eight in the every-case form, which tests its lanes.
template <bool Ring, bool IsPulse>
__attribute__((always_inline)) inline uint32_t everyGroupWide(const EdgeSample& k, uint32_t phase,
                                                              const float* in, float* buffer, int n) {
  const Bits8 steps = phaseSteps<Bits8>(k.inc);
  const EdgeSplats<8> v(k);
  for (int i = 0; i + 8 <= n; i += 8) {
    edgeGroup<8, Ring, IsPulse>(k, v, false, phase, steps, in + i, buffer + i);
    phase += 8u * k.inc;
  }
  return phase;
}

template <bool Ring>
void renderTriangle(Oscillator& o, float* buffer, int n);
template <bool Ring>
void renderPulse(Oscillator& o, float* buffer, int n);

// Triangle (mode 1), band-limited by exact averaging over [φ − d, φ]: the block's constants in k,
// or false when the increment is below 512, after the samples were written.
template <bool Ring>
__attribute__((always_inline)) inline bool triangleSetUp(Oscillator& o, float* buffer, int n, EdgeSample& k) {
  const uint32_t inc = o.increment;
  const float G = o.level;
  const float d = frac23(inc);
  const float c = frac23(o.colourThreshold);
  // A threshold below 512 (only a modulated colour under 1.5e-5 gives one) has c = 0 while B can
  // still be set, which would use the infinite slope P; it acts as the threshold 0 instead.
  const uint32_t threshold = c == 0.0f ? 0u : o.colourThreshold;
  // G / c, -G / (1 - c) and 1 / d in one division (1 / d is used only where d is not 0).
  const Floats4 q = Floats4{G, -G, 1.0f, 1.0f} / Floats4{c, 1.0f - c, d, 1.0f};
  const float P = q[0];
  const float N = q[1];
  if (d == 0.0f) {
    // Increments below 512: the interval is narrower than the float resolution of the phase, so
    // the sample is the waveform's value at φ (the limit d → 0 of the averaged forms), with no
    // division. A threshold of 0 never sets B (P is never used).
    uint32_t phase = o.phase;
    for (int i = 0; i < n; ++i) {
      const float e = frac23(phase) - c;
      const float v = phase < threshold ? G + P * (2.0f * e) : G + N * (2.0f * e);
      buffer[i] = combine<Ring>(buffer[i], v);
      phase += inc;
    }
    o.phase = phase;
    return false;
  }
  k = EdgeSample{inc, threshold, G, d, q[2], c, P, N, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  return true;
}

template <bool Ring>
__attribute__((always_inline)) inline void renderTriangleBody(Oscillator& o, float* buffer, int n) {
  EdgeSample k;
  if (triangleSetUp<Ring>(o, buffer, n, k)) o.phase = renderEdges<Ring, false>(k, o.phase, buffer, n);
}

// Pulse (mode 2): +G below the threshold, −G above, band-limited like the triangle.
template <bool Ring>
__attribute__((always_inline)) inline bool pulseSetUp(Oscillator& o, float* buffer, int n, EdgeSample& k) {
  const uint32_t inc = o.increment;
  const uint32_t threshold = o.colourThreshold;
  const float G = o.level;
  const float d = frac23(inc);
  const float c = frac23(threshold);
  if (d == 0.0f) {
    // Increments below 512: the naive pulse (see triangleSetUp).
    uint32_t phase = o.phase;
    for (int i = 0; i < n; ++i) {
      const float v = phase < threshold ? G : -G;
      buffer[i] = combine<Ring>(buffer[i], v);
      phase += inc;
    }
    o.phase = phase;
    return false;
  }
  const float invD = 1.0f / d;
  const float wholeRising = 2.0f * c * G * invD - G;
  const float wholeFalling = G + 2.0f * (c - 1.0f) * G * invD;
  k = EdgeSample{inc, threshold, G, d, invD, c, 0.0f, 0.0f, wholeRising, wholeFalling, 0.0f, 0.0f, 0.0f, 0.0f};
  return true;
}

template <bool Ring>
__attribute__((always_inline)) inline void renderPulseBody(Oscillator& o, float* buffer, int n) {
  EdgeSample k;
  if (pulseSetUp<Ring>(o, buffer, n, k)) o.phase = renderEdges<Ring, true>(k, o.phase, buffer, n);
}

// Sine (mode 3): a triangle of the phase folded into [−π/2, π/2) and the fastSin polynomial.
// From q, the phases plus a quarter cycle (2^30).
template <class L>
__attribute__((always_inline)) inline typename L::F sineLanesFromQuarter(float G, typename L::U q) {
  using F = typename L::F;
  using U = typename L::U;
  using M = typename L::M;
  q = (U)((M)(q >= 0x80000000u) ? ~q : q);
  // 1 + u, u = (q >> 8) × 2^-23, formed under the exponent of 1.0.
  const F onePlusU = (F)((q >> 8) | 0x3F800000u);
  const F x = piFloat * onePlusU - threeHalfPi;
  const F x2 = x * x;
  return G * x * (1.0f + x2 * (-0.16666f + x2 * (0.0083143f + x2 * (-0.00018542f))));
}

template <class L>
__attribute__((always_inline)) inline typename L::F sineLanes(float G, typename L::U ph) {
  return sineLanesFromQuarter<L>(G, ph + 0x40000000u);
}

template <int W, bool Ring>
__attribute__((always_inline)) inline void renderSineBody(Oscillator& o, const float* in, float* buffer, int n) {
  const float G = o.level;
  const uint32_t inc = o.increment;
  uint32_t phase = o.phase;
  int i = 0;
  if constexpr (W == 8) {
    // The lanes' phases plus a quarter cycle, carried from group to group.
    const Bits8 groupStep = phaseSteps<Bits8>(0u) + 8u * inc;
    Bits8 q = (phase + 0x40000000u) + phaseSteps<Bits8>(inc);
    if (n == 128) {
      // The engine's block: sixteen groups with no loop count to work out.
#pragma GCC unroll 16
      for (int g = 0; g < 16; ++g) {
        combineLanes<Ring>(in + g * 8, buffer + g * 8, sineLanesFromQuarter<Lanes<8>>(G, q));
        q += groupStep;
      }
      i = 128;
    }
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8) {
      combineLanes<Ring>(in + i, buffer + i, sineLanesFromQuarter<Lanes<8>>(G, q));
      q += groupStep;
    }
    phase += static_cast<uint32_t>(i) * inc;
    if (i == n) {
      o.phase = phase;
      return;
    }
  }
  const Bits4 steps = phaseSteps<Bits4>(inc);
  for (; i + 4 <= n; i += 4) {
    combineLanes<Ring>(in + i, buffer + i, sineLanes<Lanes<4>>(G, phase + steps));
    phase += 4u * inc;
  }
  for (; i < n; ++i) {
    const Bits4 ph = {phase, 0u, 0u, 0u};
    buffer[i] = combine<Ring>(in[i], sineLanes<Lanes<4>>(G, ph)[0]);
    phase += inc;
  }
  o.phase = phase;
}

// Noise (mode 4): white noise through one pass of a state-variable filter; the phase stays.
template <bool Ring>
void renderNoise(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const float f = o.noiseCutoff;
  const float q = o.noiseDamping;
  float L = o.noiseLow;
  float B = o.noiseBand;
  uint32_t state = o.noiseState;
  for (int i = 0; i < n; ++i) {
    state = nextRandom(state);
    const float w = 2.0f * frac23(state) - 1.0f;
    L = L + f * B;
    const float H = w - q * B - L;
    B = B + f * H;
    const float v = G * ((H + L) * q + B);
    buffer[i] = combine<Ring>(buffer[i], v);
  }
  o.noiseState = state;
  o.noiseLow = L;
  o.noiseBand = B;
}

// PhaseMod (mode 5): a sine whose phase is shifted by twice the buffer sample it overwrites.
template <bool Ring>
__attribute__((always_inline)) inline void phaseModSamples(float G, uint32_t inc, float* at, int count,
                                                           uint32_t ph) {
  for (int i = 0; i < count; ++i) {
    const float b = at[i];
    float s = frac23(ph) + 2.0f * b;
    s = s - std::floor(s);
    const float v = G * fastSin(twoPi * s);
    at[i] = Ring ? b * v : v;
    ph += inc;
  }
}

// W samples while every argument of fastSin lies in [0, 2π), where it takes no remainder; the
// floor by truncation, exact below 2^23 (s itself from there on, and for zero, so that
// s - floor(s) keeps the scalar sign). The reflection π - r in double precision as the scalar
// form does it. A group with an argument outside (NaN, infinity) takes the sample form.
template <class L>
struct PhaseModArgument {
  typename L::F b;  // the buffer samples
  typename L::F r;  // the arguments of fastSin
};

template <class L>
__attribute__((always_inline)) inline PhaseModArgument<L> phaseModArgument(const float* at, uint32_t phase,
                                                                          typename L::U steps) {
  using F = typename L::F;
  using M = typename L::M;
  using U = typename L::U;
  const F b = load<F>(at);
  F s = frac23v<F>(phase + steps) + 2.0f * b;
  const F whole = __builtin_convertvector(__builtin_convertvector(s, M), F);
  const F down = select(whole > s, whole - 1.0f, whole);
  const M keep = ((M)((U)s & 0x7FFFFFFFu) >= 0x4B000000) | (s == 0.0f);
  s = s - select(keep, s, down);
  return {b, twoPi * s};
}

template <class F>
__attribute__((always_inline)) inline bool anyOutside(F r) {
  return anyLane(~((r >= 0.0f) & (r < twoPi)));
}

// π minus its float: the rest of π, rounded to a float.
constexpr float piRest = static_cast<float>(3.14159265358979323846 - static_cast<double>(piFloat));

template <class L, bool Ring>
__attribute__((always_inline)) inline void phaseModStore(float G, const PhaseModArgument<L>& a, float* at) {
  using F = typename L::F;
  const F r = a.r;
  // π - r rounded to a float, as the double-precision subtraction of the sample form gives it, for
  // every r in (π/2, 3π/2] where it is used: piFloat - r is exact there (r lies within a factor of
  // two of piFloat), and adding piRest rounds as the double difference does (checked for every
  // float of the range).
  const F mid = (piFloat - r) + piRest;
  const F t = select(r > threeHalfPi, r - twoPi, select(r > halfPi, mid, r));
  const F t2 = t * t;
  const F v = G * (t * (1.0f + t2 * (-0.16666f + t2 * (0.0083143f + t2 * (-0.00018542f)))));
  store(at, Ring ? a.b * v : v);
}

template <class L, bool Ring>
__attribute__((always_inline)) inline void phaseModLanes(float G, uint32_t inc, float* at, uint32_t phase,
                                                         typename L::U steps) {
  const PhaseModArgument<L> a = phaseModArgument<L>(at, phase, steps);
  if (anyOutside(a.r)) {
    phaseModSamples<Ring>(G, inc, at, int(sizeof(a.r) / sizeof(float)), phase);
  } else {
    phaseModStore<L, Ring>(G, a, at);
  }
}

// Two groups in one step, so that the two polynomial chains overlap; every sample reads its
// buffer value before any is written, and no sample reads another's.
template <class L, bool Ring>
__attribute__((always_inline)) inline void phaseModTwoGroups(float G, uint32_t inc, float* at, uint32_t phase,
                                                             const typename L::U& steps) {
  constexpr int w = int(sizeof(typename L::F) / sizeof(float));
  const uint32_t second = phase + static_cast<uint32_t>(w) * inc;
  const PhaseModArgument<L> a0 = phaseModArgument<L>(at, phase, steps);
  const PhaseModArgument<L> a1 = phaseModArgument<L>(at + w, second, steps);
  if (anyOutside(a0.r) || anyOutside(a1.r)) {
    phaseModLanes<L, Ring>(G, inc, at, phase, steps);
    phaseModLanes<L, Ring>(G, inc, at + w, second, steps);
  } else {
    phaseModStore<L, Ring>(G, a0, at);
    phaseModStore<L, Ring>(G, a1, at + w);
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
// Eight lanes with AVX: the floor is one rounding instruction (floor(s) exactly, s itself from
// 2^23 on and for zeros, so s - floor(s) is what the truncation form gives), the lanes' phases
// carried from group to group, and the two groups tested together; a pair with an argument
// outside takes the sample form. These functions are compiled for AVX2 themselves and pass their
// 256-bit values to no other function but by reference.
//
// Their constants are rows of eight in memory, read through a pointer whose target the compiler
// cannot see: each use is an operand in memory, where constants broadcast into registers (there
// are more of them than registers) would each take an instruction again at every use.
enum PhaseModRow : int { RowTwoPi, RowOne, RowPi, RowPiRest, RowThreeHalfPi, RowHalfPi, RowC1, RowC2, RowC3, RowTwo, RowCount };

struct PhaseModRows {
  float v[RowCount][8];
};

constexpr PhaseModRows phaseModRows() {
  PhaseModRows rows{};
  const float values[RowCount] = {twoPi, 1.0f, piFloat, piRest, threeHalfPi, halfPi, -0.16666f, 0.0083143f, -0.00018542f, 2.0f};
  for (int r = 0; r < RowCount; ++r) {
    for (int j = 0; j < 8; ++j) rows.v[r][j] = values[r];
  }
  return rows;
}

alignas(32) constexpr PhaseModRows phaseModTable = phaseModRows();

__attribute__((target("avx2"), always_inline)) inline Floats8 constRow(const float* rows, int row) {
  Floats8 v;
  std::memcpy(&v, rows + 8 * row, sizeof v);
  return v;
}

__attribute__((target("avx2"), always_inline)) inline PhaseModArgument<Lanes<8>> phaseModArgumentWide(
    const float* rows, const Floats8& two, const float* at, const Bits8& ph) {
  Floats8 b;
  std::memcpy(&b, at, sizeof b);
  // The row of ones holds the bits 0x3F800000 in every lane.
  Bits8 oneBits;
  std::memcpy(&oneBits, rows + 8 * RowOne, sizeof oneBits);
  const Floats8 frac = (Floats8)((ph >> 9) | oneBits) - constRow(rows, RowOne);
  // 2b as a product with the row of twos (the same value as b + b): the buffer's samples are an
  // operand in memory where the ring bit does not need them again.
  const Floats8 s = frac + b * two;
  const Floats8 whole = (Floats8)_mm256_floor_ps((__m256)s);
  return {b, constRow(rows, RowTwoPi) * (s - whole)};
}

// phaseModStore's operations, with the constants from the rows.
template <bool Ring>
__attribute__((target("avx2"), always_inline)) inline void phaseModStoreWide(const float* rows, const Floats8& G,
                                                                             const PhaseModArgument<Lanes<8>>& a,
                                                                             float* at) {
  const Floats8 r = a.r;
  const Floats8 mid = (constRow(rows, RowPi) - r) + constRow(rows, RowPiRest);
  // r > 3π/2 and r > π/2 as one comparison each with the constant in memory (the same masks:
  // ordered, false for NaN).
  const Masks8 upper = (Masks8)_mm256_cmp_ps((__m256)r, (__m256)constRow(rows, RowThreeHalfPi), _CMP_GT_OQ);
  const Masks8 middle = (Masks8)_mm256_cmp_ps((__m256)r, (__m256)constRow(rows, RowHalfPi), _CMP_GT_OQ);
  const Floats8 wrapped = r - constRow(rows, RowTwoPi);
  // The selections by the masks' sign bits (every lane of a mask is all ones or all zeros).
  const Floats8 inner = (Floats8)_mm256_blendv_ps((__m256)r, (__m256)mid, (__m256)middle);
  const Floats8 t = (Floats8)_mm256_blendv_ps((__m256)inner, (__m256)wrapped, (__m256)upper);
  const Floats8 t2 = t * t;
  const Floats8 v =
      G * (t * (constRow(rows, RowOne) +
                t2 * (constRow(rows, RowC1) + t2 * (constRow(rows, RowC2) + t2 * constRow(rows, RowC3)))));
  const Floats8 out = Ring ? a.b * v : v;
  std::memcpy(at, &out, sizeof out);
}

// r = 2π (s - floor(s)) is never below zero: floor(s) <= s, so their difference is +0 or more (inf
// - inf is NaN); r < 2π alone is false for the NaNs and for r = 2π, the arguments outside.
__attribute__((target("avx2"), always_inline)) inline bool allInside(const Floats8& r0, const Floats8& r1) {
  const Masks8 inside = (r0 < twoPi) & (r1 < twoPi);
  return _mm256_movemask_ps((__m256)inside) == 0xFF;
}

// Fixed: 128 where n is the engine's block (four steps of four groups, unrolled whole, with no
// count to test), else 0.
template <bool Ring, int Fixed>
__attribute__((target("avx2"), always_inline)) inline int phaseModWide(float G, uint32_t inc, float* buffer,
                                                                       uint32_t& phase, int n) {
  const float* rows = phaseModTable.v[0];
  asm("" : "+r"(rows));
  const Floats8 level = (Floats8)((Bits8){} + floatBits(G));
  const Floats8 two = constRow(rows, RowTwo);
  Bits8 ph;
  for (unsigned j = 0; j < 8; ++j) ph[j] = phase + j * inc;
  const Bits8 groupStep = (Bits8){} + 8u * inc;
  const Bits8 pairStep = groupStep + groupStep;
  const Bits8 quadStep = pairStep + pairStep;
  int i = 0;
  // Four groups in one step where all their arguments lie inside: the block's constants loaded
  // once for the four (they do not all stay in registers); a pair with an argument outside takes
  // the sample form as in the pair loop below.
#pragma GCC unroll 4
  for (; i + 32 <= (Fixed != 0 ? Fixed : n); i += 32) {
    float* at = buffer + i;
    const PhaseModArgument<Lanes<8>> a0 = phaseModArgumentWide(rows, two, at, ph);
    const PhaseModArgument<Lanes<8>> a1 = phaseModArgumentWide(rows, two, at + 8, ph + groupStep);
    const Bits8 ph2 = ph + pairStep;
    const PhaseModArgument<Lanes<8>> a2 = phaseModArgumentWide(rows, two, at + 16, ph2);
    const PhaseModArgument<Lanes<8>> a3 = phaseModArgumentWide(rows, two, at + 24, ph2 + groupStep);
    const Floats8 bound = constRow(rows, RowTwoPi);
    const Masks8 inside = (a0.r < bound) & (a1.r < bound) & (a2.r < bound) & (a3.r < bound);
    if (_mm256_movemask_ps((__m256)inside) == 0xFF) {
      phaseModStoreWide<Ring>(rows, level, a0, at);
      phaseModStoreWide<Ring>(rows, level, a1, at + 8);
      phaseModStoreWide<Ring>(rows, level, a2, at + 16);
      phaseModStoreWide<Ring>(rows, level, a3, at + 24);
    } else {
      const bool first = allInside(a0.r, a1.r), second = allInside(a2.r, a3.r);
      if (first) {
        phaseModStoreWide<Ring>(rows, level, a0, at);
        phaseModStoreWide<Ring>(rows, level, a1, at + 8);
      } else {
        phaseModSamples<Ring>(G, inc, at, 16, phase);
      }
      if (second) {
        phaseModStoreWide<Ring>(rows, level, a2, at + 16);
        phaseModStoreWide<Ring>(rows, level, a3, at + 24);
      } else {
        phaseModSamples<Ring>(G, inc, at + 16, 16, phase + 16u * inc);
      }
    }
    phase += 32u * inc;
    ph += quadStep;
  }
  if (Fixed != 0) return Fixed;
  for (; i + 16 <= n; i += 16) {
    float* at = buffer + i;
    const PhaseModArgument<Lanes<8>> a0 = phaseModArgumentWide(rows, two, at, ph);
    const PhaseModArgument<Lanes<8>> a1 = phaseModArgumentWide(rows, two, at + 8, ph + groupStep);
    if (allInside(a0.r, a1.r)) {
      phaseModStoreWide<Ring>(rows, level, a0, at);
      phaseModStoreWide<Ring>(rows, level, a1, at + 8);
    } else {
      phaseModSamples<Ring>(G, inc, at, 16, phase);
    }
    phase += 16u * inc;
    ph += pairStep;
  }
  return i;
}
#endif

template <int W, bool Ring>
__attribute__((always_inline)) inline void renderPhaseModBody(Oscillator& o, float* buffer, int n) {
  const float G = o.level;
  const uint32_t inc = o.increment;
  uint32_t phase = o.phase;
  int i = 0;
  if constexpr (W == 8) {
    const Bits8 steps = phaseSteps<Bits8>(inc);
    for (; i + 16 <= n; i += 16) {
      phaseModTwoGroups<Lanes<8>, Ring>(G, inc, buffer + i, phase, steps);
      phase += 16u * inc;
    }
    for (; i + 8 <= n; i += 8) {
      phaseModLanes<Lanes<8>, Ring>(G, inc, buffer + i, phase, steps);
      phase += 8u * inc;
    }
  }
  const Bits4 steps = phaseSteps<Bits4>(inc);
  for (; i + 4 <= n; i += 4) {
    phaseModLanes<Lanes<4>, Ring>(G, inc, buffer + i, phase, steps);
    phase += 4u * inc;
  }
  phaseModSamples<Ring>(G, inc, buffer + i, n - i, phase);
  phase += static_cast<uint32_t>(n - i) * inc;
  o.phase = phase;
}

template <bool Ring>
void renderTriangle(Oscillator& o, float* buffer, int n) { renderTriangleBody<Ring>(o, buffer, n); }
template <bool Ring>
void renderPulse(Oscillator& o, float* buffer, int n) { renderPulseBody<Ring>(o, buffer, n); }
template <bool Ring>
void renderSine(Oscillator& o, float* buffer, int n) { renderSineBody<4, Ring>(o, buffer, buffer, n); }
template <bool Ring>
void renderPhaseMod(Oscillator& o, float* buffer, int n) { renderPhaseModBody<4, Ring>(o, buffer, n); }

void renderOff(Oscillator&, float*, int) {}

using RenderLoop = void (*)(Oscillator&, float*, int);
// A render loop whose buffer samples are read from `in`: the buffer itself, or n samples that do
// not overlap it.
using RenderFromLoop = OscillatorRenderFrom;

// A loop of the other kind, after the samples were copied from `in` into the buffer.
template <RenderLoop Loop>
void copiedFrom(Oscillator& o, const float* in, float* buffer, int n) {
  if (in != buffer) std::memcpy(buffer, in, sizeof(float) * static_cast<size_t>(n));
  Loop(o, buffer, n);
}

// Indexed by mode AND 7, then by the ring bit.
constexpr RenderLoop renderLoops[8][2] = {
    {renderOff, renderOff},
    {renderTriangle<false>, renderTriangle<true>},
    {renderPulse<false>, renderPulse<true>},
    {renderSine<false>, renderSine<true>},
    {renderNoise<false>, renderNoise<true>},
    {renderPhaseMod<false>, renderPhaseMod<true>},
    {renderOff, renderOff},
    {renderOff, renderOff},
};

// The same modes eight samples at a time with 256-bit vectors where the processor has AVX2: the
// same lane operations (the target enables no fused multiply-add), chosen once at start-up.
#if defined(__GNUC__) && defined(__x86_64__)
// The loops of renderTriangleWide and renderPulseWide: Naive for increments below 512 (d = 0),
// EveryGroup above 2^32 / 8 (every group in the every-case form), Unscaled where the triangle's
// slopes do not scale exactly, else edgeMasks with the carry groups' kind (the triangle's scaled).
enum EdgeForm : int32_t { FormNaive, FormEveryGroup, FormUnscaled, FormSaw, FormMiddle, FormEdge, FormAny };

// The oscillator's increment and colour threshold in one integer (one load: they lie side by side).
__attribute__((always_inline)) inline uint64_t pitchKey(const Oscillator& o) {
  return static_cast<uint64_t>(o.colourThreshold) << 32 | o.increment;
}

// The plan's phase vectors for its increment.
__attribute__((always_inline)) inline void planSteps(EdgePlan& p) {
  const uint32_t inc = p.k.inc;
  // Four lanes at a time, by additions and shifts (the same products modulo 2^32).
  const Bits4 low = {0u, inc, inc + inc, inc + inc + inc};
  const Bits4 high = low + 4u * inc;
  std::memcpy(p.steps, &low, sizeof low);
  std::memcpy(p.steps + 4, &high, sizeof high);
  // 2^32 less 8j - 1 increments, plus 2^31 (adding 2^31 flips the top bit as an exclusive or
  // does).
  const uint32_t flip = 0x80000000u + inc;
  const Bits4 roomLow = flip - (low << 3), roomHigh = flip - (high << 3);
  std::memcpy(p.roomSteps, &roomLow, sizeof roomLow);
  std::memcpy(p.roomSteps + 4, &roomHigh, sizeof roomHigh);
  // Eight increments and one (the rooms at most eight increments are below it).
  p.signedSpan = 8u * inc + 1u + 0x80000000u;
}

// The plan's room of the threshold, 2^32 - threshold (with its top bit flipped), made where the
// threshold is; for the threshold 0, below which no phase lies, 2^32 - 1, above which no room is.
__attribute__((always_inline)) inline void planThreshold(EdgePlan& p) {
  const uint32_t threshold = p.k.threshold;
  p.signedThresholdRoom = (threshold != 0u ? 0u - threshold : 0xFFFFFFFFu) ^ 0x80000000u;
}

// The scaled one-part groups' (colour >> 9) + (increment >> 9) / 2 from the plan's threshold and
// increment (c and d are those integers times 2^-23; a threshold made 0 has c = 0); false where it
// is not exact as a float, a half above 2^23, which only a threshold within one increment of 2^32
// gives (the carry groups of every kind but Any keep it below): the unscaled form then.
__attribute__((always_inline)) inline bool planHalf(EdgeSample& t) {
  const int32_t twice = static_cast<int32_t>(2u * (t.threshold >> 9) + (t.inc >> 9));
  // twice is below 3 × 2^23: its conversion is exact below 2^24 and where it is even.
  t.half = static_cast<float>(twice) * 0.5f;
  return twice < (1 << 24) || (twice & 1) == 0;
}

// The plan from the oscillator's increment, colour threshold and level: the operations of
// triangleSetUp and of the scaled edgeMasks' constants.
__attribute__((noinline)) void planTriangle(Oscillator& o) {
  EdgePlan& p = o.edgePlan;
  EdgeSample& t = p.k;
  const uint32_t inc = o.increment;
  const float G = o.level;
  t.inc = inc;
  t.G = G;
  p.key = pitchKey(o);
  p.mode = OscTriangle;
  t.wholeRising = 0.0f;
  t.wholeFalling = 0.0f;
  const float d = frac23(inc);
  const float c = frac23(o.colourThreshold);
  // A threshold below 512 acts as the threshold 0 (see triangleSetUp).
  const uint32_t threshold = c == 0.0f ? 0u : o.colourThreshold;
  // G / c, -G / (1 - c) and 1 / d, each its own division (the lanes of triangleSetUp's one).
  const float P = G / c, N = -G / (1.0f - c), invD = 1.0f / d;
  t.threshold = threshold;
  t.d = d;
  t.c = c;
  t.P = P;
  t.N = N;
  t.invD = invD;
  t.scaledP = P * 0x1p-22f;
  t.scaledN = N * 0x1p-22f;
  t.sawWhole = N * (1.0f - d);
  const bool halfExact = planHalf(t);
  planSteps(p);
  planThreshold(p);
  if (d == 0.0f) {
    p.form = FormNaive;
  } else if (inc > 0xFFFFFFFFu / 8u) {
    p.form = FormEveryGroup;
  } else if (!slopesScaleExactly(G) || !halfExact) {
    p.form = FormUnscaled;
  } else {
    constexpr int32_t forms[4] = {FormAny, FormSaw, FormMiddle, FormEdge};
    p.form = forms[static_cast<int>(carryKindOf(threshold, inc))];
  }
}

// The triangle's plan made again where only the increment changed (the mode, colour threshold and
// level as it was made from): its parts that depend on the increment, with those of colour and
// level (threshold, c, P and N, the scaled slopes) kept, which planTriangle would make the same.
__attribute__((noinline)) void planTriangleIncrement(Oscillator& o) {
  EdgePlan& p = o.edgePlan;
  EdgeSample& t = p.k;
  const uint32_t inc = o.increment;
  t.inc = inc;
  p.key = pitchKey(o);
  const float d = frac23(inc);
  t.d = d;
  t.invD = 1.0f / d;
  t.sawWhole = t.N * (1.0f - d);
  const bool halfExact = planHalf(t);
  planSteps(p);
  if (d == 0.0f) {
    p.form = FormNaive;
  } else if (inc > 0xFFFFFFFFu / 8u) {
    p.form = FormEveryGroup;
  } else if (!slopesScaleExactly(t.G) || !halfExact) {
    p.form = FormUnscaled;
  } else {
    constexpr int32_t forms[4] = {FormAny, FormSaw, FormMiddle, FormEdge};
    p.form = forms[static_cast<int>(carryKindOf(t.threshold, inc))];
  }
}

// The pulse's plan: the operations of pulseSetUp; the forms as the triangle's, with the carry
// groups' kind from the threshold itself.
__attribute__((noinline)) void planPulse(Oscillator& o) {
  EdgePlan& p = o.edgePlan;
  EdgeSample& t = p.k;
  const uint32_t inc = o.increment;
  const uint32_t threshold = o.colourThreshold;
  const float G = o.level;
  p.key = pitchKey(o);
  p.mode = OscPulse;
  const float d = frac23(inc);
  const float c = frac23(threshold);
  t = EdgeSample{inc, threshold, G, d, 0.0f, c, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  planSteps(p);
  planThreshold(p);
  if (d == 0.0f) {
    p.form = FormNaive;
    return;
  }
  const float invD = 1.0f / d;
  t.invD = invD;
  t.wholeRising = 2.0f * c * G * invD - G;
  t.wholeFalling = G + 2.0f * (c - 1.0f) * G * invD;
  if (inc > 0xFFFFFFFFu / 8u) {
    p.form = FormEveryGroup;
  } else {
    constexpr int32_t forms[4] = {FormAny, FormSaw, FormMiddle, FormEdge};
    p.form = forms[static_cast<int>(carryKindOf(threshold, inc))];
  }
}

// The pulse's plan made again where only the colour threshold or the level changed (the mode and
// increment as it was made from): its parts that depend on them, with those of the increment
// alone (d, 1 / d, the phase vectors and the forms Naive and EveryGroup) kept, which planPulse
// would make the same.
__attribute__((noinline)) void planPulseColour(Oscillator& o) {
  EdgePlan& p = o.edgePlan;
  EdgeSample& t = p.k;
  const uint32_t inc = o.increment;
  const uint32_t threshold = o.colourThreshold;
  const float G = o.level;
  p.key = pitchKey(o);
  const float c = frac23(threshold);
  t.threshold = threshold;
  t.G = G;
  t.c = c;
  planThreshold(p);
  if (p.form == FormNaive) return;
  const float invD = t.invD;
  t.wholeRising = 2.0f * c * G * invD - G;
  t.wholeFalling = G + 2.0f * (c - 1.0f) * G * invD;
  if (p.form != FormEveryGroup) {
    constexpr int32_t forms[4] = {FormAny, FormSaw, FormMiddle, FormEdge};
    p.form = forms[static_cast<int>(carryKindOf(threshold, inc))];
  }
}

// The oscillator's plan for Mode, made again where it was made for the other mode or an input
// changed.
template <int32_t Mode>
__attribute__((always_inline)) inline const EdgePlan& edgePlanOf(Oscillator& o) {
  const EdgePlan& t = o.edgePlan;
  const bool changed = t.mode != Mode || t.key != pitchKey(o) || floatBits(t.k.G) != floatBits(o.level);
  // The triangle's plan is made again rarely (a new note, a glide step): the plan kept falls
  // through. The pulse's is made again often where its colour moves (a modulated pulse width).
  if (Mode == OscTriangle ? __builtin_expect(changed, 0) : changed) {
    if constexpr (Mode == OscTriangle) {
      // Where a note glides only the increment changes (the commonest case by far).
      const bool incrementOnly = t.mode == Mode && static_cast<uint32_t>(t.key >> 32) == o.colourThreshold &&
                                 floatBits(t.k.G) == floatBits(o.level);
      incrementOnly ? planTriangleIncrement(o) : planTriangle(o);
    } else {
      // A modulated pulse width or level moves the colour threshold or the level alone.
      const bool sameIncrement = t.mode == Mode && static_cast<uint32_t>(t.key) == o.increment;
      sameIncrement ? planPulseColour(o) : planPulse(o);
    }
  }
  return t;
}

// The samples after the whole groups of eight (the engine's blocks have none): in the four-lane
// form, from the phase reached, in place.
template <RenderLoop Loop>
__attribute__((always_inline)) inline void renderTail(Oscillator& o, const float* in, float* buffer, int n) {
  const int i = n & ~7;
  if ((n & 7) != 0) copiedFrom<Loop>(o, in + i, buffer + i, n & 7);
}

// The plan's form chosen once per call; the triangle's slopes are scaled unless the plan says
// otherwise, the pulse has none.
template <bool Ring, bool Pulse>
__attribute__((always_inline)) inline uint32_t edgeForms(const EdgePlan& t, uint32_t phase, const float* in,
                                                         float* buffer, int n) {
  const EdgeSample& k = t.k;
  const int groups = n >> 3;  // n / 8 (n is not below 0)
  constexpr bool scaled = !Pulse;
  switch (t.form) {
    case FormEveryGroup:
      return everyGroupWide<Ring, Pulse>(k, phase, in, buffer, n);
    case FormUnscaled:
      return edgeMasks<Ring, Pulse, false, CarryKind::Any>(t, phase, in, buffer, groups);
    case FormSaw:
      return edgeMasks<Ring, Pulse, scaled, CarryKind::Saw>(t, phase, in, buffer, groups);
    case FormMiddle:
      return edgeMasks<Ring, Pulse, scaled, CarryKind::Middle>(t, phase, in, buffer, groups);
    case FormEdge:
      return edgeMasks<Ring, Pulse, scaled, CarryKind::Edge>(t, phase, in, buffer, groups);
    default:
      return edgeMasks<Ring, Pulse, scaled, CarryKind::Any>(t, phase, in, buffer, groups);
  }
}

// The plan's constants are read where they are used: the oscillator is not a part of the buffers
// (restrict), so no store of a sample can change them.
template <bool Ring>
__attribute__((target("avx2"))) void renderTriangleWide(Oscillator& __restrict o, const float* in, float* buffer,
                                                        int n) {
  const EdgePlan& t = edgePlanOf<OscTriangle>(o);
  const EdgeSample& k = t.k;
  uint32_t phase = o.phase;
  if (t.form == FormNaive) {
    // As triangleSetUp's loop for d = 0.
    const uint32_t threshold = k.threshold;
    const float G = k.G, c = k.c, P = k.P, N = k.N;
    const uint32_t inc = k.inc;
    for (int i = 0; i < n; ++i) {
      const float e = frac23(phase) - c;
      const float v = phase < threshold ? G + P * (2.0f * e) : G + N * (2.0f * e);
      buffer[i] = combine<Ring>(in[i], v);
      phase += inc;
    }
    o.phase = phase;
    return;
  }
  o.phase = edgeForms<Ring, false>(t, phase, in, buffer, n);
  renderTail<renderTriangle<Ring>>(o, in, buffer, n);
}
template <bool Ring>
__attribute__((target("avx2"))) void renderPulseWide(Oscillator& __restrict o, const float* in, float* buffer,
                                                     int n) {
  const EdgePlan& t = edgePlanOf<OscPulse>(o);
  const EdgeSample& k = t.k;
  uint32_t phase = o.phase;
  if (t.form == FormNaive) {
    // As pulseSetUp's loop for d = 0.
    const uint32_t threshold = k.threshold, inc = k.inc;
    const float G = k.G;
    for (int i = 0; i < n; ++i) {
      const float v = phase < threshold ? G : -G;
      buffer[i] = combine<Ring>(in[i], v);
      phase += inc;
    }
    o.phase = phase;
    return;
  }
  o.phase = edgeForms<Ring, true>(t, phase, in, buffer, n);
  renderTail<renderPulse<Ring>>(o, in, buffer, n);
}
template <bool Ring>
__attribute__((target("avx2"))) void renderSineWide(Oscillator& o, const float* in, float* buffer, int n) {
  renderSineBody<8, Ring>(o, in, buffer, n);
}
template <bool Ring>
__attribute__((target("avx2"))) void renderPhaseModWide(Oscillator& o, const float* in, float* buffer, int n) {
  if (in != buffer) std::memcpy(buffer, in, sizeof(float) * static_cast<size_t>(n));
  // The pairs of groups, then the rest from the phase reached.
  uint32_t phase = o.phase;
  if (n == 128) {
    phaseModWide<Ring, 128>(o.level, o.increment, buffer, phase, n);
    o.phase = phase;
    return;
  }
  const int i = phaseModWide<Ring, 0>(o.level, o.increment, buffer, phase, n);
  o.phase = phase;
  if (i < n) renderPhaseModBody<8, Ring>(o, buffer + i, n - i);
}
bool detectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool hasAvx2 = detectAvx2();

constexpr RenderFromLoop renderLoopsWide[8][2] = {
    {copiedFrom<renderOff>, copiedFrom<renderOff>},
    {renderTriangleWide<false>, renderTriangleWide<true>},
    {renderPulseWide<false>, renderPulseWide<true>},
    {renderSineWide<false>, renderSineWide<true>},
    {copiedFrom<renderNoise<false>>, copiedFrom<renderNoise<true>>},
    {renderPhaseModWide<false>, renderPhaseModWide<true>},
    {copiedFrom<renderOff>, copiedFrom<renderOff>},
    {copiedFrom<renderOff>, copiedFrom<renderOff>},
};
#else
constexpr bool hasAvx2 = false;
constexpr RenderFromLoop renderLoopsWide[8][2] = {};  // not used
#endif

}  // namespace

alignas(64) const float oscillatorZeros[maxBlockLength] = {};

void Oscillator::reset(SeedSource& seeds) {
  phase = 0;
  edgePlan.mode = 0;
  noiseLow = noiseBand = 0;
  noiseState = seeds.next();
}

void Oscillator::setParams(const float* p, const SynthRates& rates) {
  mode = nearestInt32(p[0]);
  ringMod = nearestInt32(p[1]);
  pitchOffset = (p[2] - 64.0f) + (p[3] - 64.0f) * oneOver128;
  updatePitch(rates);
  level = p[5] * oneOver128;
  const float c = p[4] * oneOver128;
  colourThreshold = static_cast<uint32_t>(nearestInt64(c * twoPow31)) * 2u;
  noiseDamping = 1.0f - std::sqrt(c);
}

void Oscillator::updatePitch(const SynthRates& rates) {
  const float t = pitchOffset;
  noiseCutoff = cutoffCurve.curve10((t + 64.0f) * oneOver128) * rates.rateScale;
  const float x = pitchCurve(((t + note) - 60.0f) * 0.0833333358f) * rates.middleCIncrement;
  // 2^31 or more (half the sample rate reached) gives exactly 2^31; so does a NaN.
  increment = x < twoPow31 ? static_cast<uint32_t>(nearestInt64(x)) : 0x80000000u;
}

namespace {

// W samples at a time: each group reads its buffer and noise samples before it writes, which is
// what the sample loop computes while the noise is not a part of the buffer behind `buffer`.
template <bool Ring, int W>
__attribute__((always_inline)) inline void combineNoiseBody(const float* in, float* buffer, const float* noise,
                                                            int n) {
  using F = typename Lanes<W>::F;
  int i = 0;
  // Four groups a step: the loop's own instructions shared by four groups' three.
#pragma GCC unroll 4
  for (; i + W <= n; i += W) {
    const F b = load<F>(in + i);
    const F v = load<F>(noise + i);
    store(buffer + i, Ring ? b * v : b + v);
  }
  for (; i < n; ++i) buffer[i] = combine<Ring>(in[i], noise[i]);
}

template <bool Ring>
void combineNoiseSamples(const float* in, float* buffer, const float* noise, int n) {
  combineNoiseBody<Ring, 4>(in, buffer, noise, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
template <bool Ring>
__attribute__((target("avx2"))) void combineNoiseWide(const float* in, float* buffer, const float* noise, int n) {
  combineNoiseBody<Ring, 8>(in, buffer, noise, n);
}
#else
template <bool Ring>
void combineNoiseWide(const float* in, float* buffer, const float* noise, int n) {
  combineNoiseBody<Ring, 4>(in, buffer, noise, n);
}
#endif

// By the processor (as renderFrom's) and the ring bit.
using CombineNoiseLoop = void (*)(const float*, float*, const float*, int);
constexpr CombineNoiseLoop combineNoiseLoopsWide[2] = {combineNoiseWide<false>, combineNoiseWide<true>};
constexpr CombineNoiseLoop combineNoiseLoopsNarrow[2] = {combineNoiseSamples<false>, combineNoiseSamples<true>};
// The narrow table until the processor has been looked at (see oscillatorRenderLoops).
const CombineNoiseLoop* combineNoiseLoops = combineNoiseLoopsNarrow;

}  // namespace

void Oscillator::combineNoise(float* buffer, const float* noise, int n) const {
  combineNoiseFrom(buffer, buffer, noise, n);
}

void Oscillator::combineNoiseFrom(const float* in, float* buffer, const float* noise, int n) const {
  combineNoiseLoops[ringMod & 1](in, buffer, noise, n);
}

namespace {

using NoiseLanes = float __attribute__((vector_size(32)));
using NoiseBits = uint32_t __attribute__((vector_size(32)));
constexpr int noiseLaneCount = 8;

// out[k][j] = in[j][k] for 8 x 8 floats.
__attribute__((always_inline)) inline void transpose8(const NoiseLanes* in, NoiseLanes* out) { transpose8x8(in, out); }

// One sample in the lanes: the generator's step, then the filter pass, the operations of the
// noise mode's render.
// The generator's constants and the ones, rows of eight in memory read through a pointer the
// compiler cannot see through: operands in memory where they are used, which leaves registers to
// the eight samples waiting for the transposition.
enum NoiseRow : int { NoiseMultiplier, NoiseAddend, NoiseTwos, NoiseThrees, NoiseRowCount };

struct NoiseRows {
  uint32_t v[NoiseRowCount][noiseLaneCount];
};

constexpr NoiseRows noiseRows() {
  NoiseRows rows{};
  const uint32_t values[NoiseRowCount] = {0x0BB38435u, 0x3619636Bu, 0x40000000u, 0x40400000u};
  for (int r = 0; r < NoiseRowCount; ++r) {
    for (int j = 0; j < noiseLaneCount; ++j) rows.v[r][j] = values[r];
  }
  return rows;
}

alignas(32) constexpr NoiseRows noiseTable = noiseRows();

__attribute__((always_inline)) inline NoiseBits noiseRow(const uint32_t* rows, int row) {
  NoiseBits v;
  std::memcpy(&v, rows + noiseLaneCount * row, sizeof v);
  return v;
}

// The white value 2 frac23(state) - 1 in one subtraction: the state's top 23 bits under the
// exponent of 2 make y = 2 + m 2^-22 for m = state >> 9, which is 2 (1 + m 2^-23) exactly, and
// y - 3 = m 2^-22 - 1 is exact (a multiple of 2^-22 below 1 in size), as are the three operations
// of the scalar form ((1 + m 2^-23) - 1, times 2, less 1) on the way to the same value; zero comes
// out +0 in both.
__attribute__((always_inline)) inline NoiseLanes noiseWhite(const NoiseBits& state, const NoiseBits& twos,
                                                            const NoiseLanes& threes) {
  return (NoiseLanes)((state >> 9) | twos) - threes;
}

// The sample before its level: (H + L) q + B, which the level multiplies afterwards (the same
// product of the same values).
__attribute__((always_inline)) inline NoiseLanes noiseStep(NoiseBits& state, NoiseLanes& L, NoiseLanes& B,
                                                           const NoiseLanes& f, const NoiseLanes& q,
                                                           const uint32_t* rows) {
  state = state * noiseRow(rows, NoiseMultiplier) + noiseRow(rows, NoiseAddend);
  const NoiseLanes w = noiseWhite(state, noiseRow(rows, NoiseTwos), (NoiseLanes)noiseRow(rows, NoiseThrees));
  L = L + f * B;
  const NoiseLanes H = w - q * B - L;
  B = B + f * H;
  return (H + L) * q + B;
}

// m <= 8 Groups jobs in Groups vectors of eight lanes, each vector's filter chain independent of
// the others'. Each sample depends on the one before through five float operations, a latency
// the machine waits out with most of its units idle: the eight samples before are taken out of
// the lanes in the same loop (an 8 x 8 transposition, the values moved, not computed), and a
// second group's chain runs beside the first. Empty lanes compute zeros that stay in the lanes.
template <int Groups>
__attribute__((always_inline)) inline void noiseLanesBody(const NoiseJob* jobs, int m, int n) {
  constexpr int lanes = noiseLaneCount * Groups;
  float* out[lanes];
  // Each job's level in every lane of a vector of its own, an operand in memory for the rows of
  // the transposition (one product for each job used, none for the empty lanes).
  alignas(32) NoiseLanes levels[lanes];
  NoiseLanes f[Groups] = {}, q[Groups] = {}, L[Groups] = {}, B[Groups] = {};
  NoiseBits state[Groups] = {};
  for (int k = 0; k < m; ++k) {
    const Oscillator& o = *jobs[k].osc;
    out[k] = jobs[k].out;
    const int g = k / noiseLaneCount, l = k % noiseLaneCount;
    levels[k] = splat<NoiseLanes>(o.level);
    f[g][l] = o.noiseCutoff;
    q[g][l] = o.noiseDamping;
    L[g][l] = o.noiseLow;
    B[g][l] = o.noiseBand;
    state[g][l] = o.noiseState;
  }
  alignas(32) NoiseLanes x[Groups][8];
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t* rows = noiseTable.v[0];
    asm("" : "+r"(rows));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
#pragma GCC unroll 2
      for (int g = 0; g < Groups; ++g) x[g][j] = noiseStep(state[g], L[g], B[g], f[g], q[g], rows);
    }
#pragma GCC unroll 2
    for (int g = 0; g < Groups; ++g) {
      NoiseLanes row[8];
      transpose8(x[g], row);
      const int used = m - g * noiseLaneCount < noiseLaneCount ? m - g * noiseLaneCount : noiseLaneCount;
      // The used rows stored straight from the transposition's registers: one jump on the count,
      // no rows set aside in memory and no loop over them.
      float* const* to = out + g * noiseLaneCount;
      const NoiseLanes* G = levels + g * noiseLaneCount;
      switch (used) {
        case 8: store(to[7] + i, G[7] * row[7]); [[fallthrough]];
        case 7: store(to[6] + i, G[6] * row[6]); [[fallthrough]];
        case 6: store(to[5] + i, G[5] * row[5]); [[fallthrough]];
        case 5: store(to[4] + i, G[4] * row[4]); [[fallthrough]];
        case 4: store(to[3] + i, G[3] * row[3]); [[fallthrough]];
        case 3: store(to[2] + i, G[2] * row[2]); [[fallthrough]];
        case 2: store(to[1] + i, G[1] * row[1]); [[fallthrough]];
        case 1: store(to[0] + i, G[0] * row[0]); [[fallthrough]];
        default: break;
      }
    }
  }
  const int rest = n - i;
  for (int j = 0; j < rest; ++j) {
#pragma GCC unroll 2
    for (int g = 0; g < Groups; ++g) x[g][j] = noiseStep(state[g], L[g], B[g], f[g], q[g], noiseTable.v[0]);
  }
  for (int k = 0; k < m; ++k) {
    Oscillator& o = *jobs[k].osc;
    const int g = k / noiseLaneCount, l = k % noiseLaneCount;
    for (int j = 0; j < rest; ++j) out[k][i + j] = levels[k][0] * x[g][j][l];
    o.noiseState = state[g][l];
    o.noiseLow = L[g][l];
    o.noiseBand = B[g][l];
  }
}

// The generator's states k = 1..8 steps on from a state s: s × stepMultiplier[k - 1] +
// stepAddend[k - 1] (the products and sums modulo 2^32, as the steps compute them one by one).
struct NoiseJumps {
  uint32_t multiplier[noiseLaneCount];
  uint32_t addend[noiseLaneCount];
};

constexpr NoiseJumps noiseJumps() {
  NoiseJumps t{};
  uint32_t a = 1u, c = 0u;
  for (int k = 0; k < noiseLaneCount; ++k) {
    a = a * 0x0BB38435u;
    c = c * 0x0BB38435u + 0x3619636Bu;
    t.multiplier[k] = a;
    t.addend[k] = c;
  }
  return t;
}

alignas(32) constexpr NoiseJumps noiseJumpTable = noiseJumps();

// Samples taken at a time by noiseSingleBody.
constexpr int noiseSingleChunk = 64;

// One job alone, where the eight-lane form would leave seven lanes empty: the generator's states
// are the same integers whether stepped one at a time or eight steps apart, so eight consecutive
// states come from one multiplication and addition (the lanes k steps on from the state before
// the group), their white values in the lanes; the filter then runs sample by sample with the
// operations of noiseStep, reading the white values from memory.
__attribute__((always_inline)) inline void noiseSingleBody(const NoiseJob& job, int n) {
  Oscillator& o = *job.osc;
  const float G = o.level, f = o.noiseCutoff, q = o.noiseDamping;
  float L = o.noiseLow, B = o.noiseBand;
  uint32_t state = o.noiseState;
  NoiseBits jumpMultiplier, jumpAddend;
  std::memcpy(&jumpMultiplier, noiseJumpTable.multiplier, sizeof jumpMultiplier);
  std::memcpy(&jumpAddend, noiseJumpTable.addend, sizeof jumpAddend);
  const NoiseBits groupMultiplier = (NoiseBits){} + noiseJumpTable.multiplier[noiseLaneCount - 1];
  const NoiseBits groupAddend = (NoiseBits){} + noiseJumpTable.addend[noiseLaneCount - 1];
  const NoiseLanes G8 = splat<NoiseLanes>(G), q8 = splat<NoiseLanes>(q);
  alignas(32) float white[noiseSingleChunk];
  alignas(32) float sums[noiseSingleChunk];
  alignas(32) float bands[noiseSingleChunk];
  alignas(32) uint32_t states[noiseLaneCount];
  for (int first = 0; first < n; first += noiseSingleChunk) {
    const int count = n - first < noiseSingleChunk ? n - first : noiseSingleChunk;
    // The states 1..8 steps after `state`, then eight more per group.
    NoiseBits lanes = ((NoiseBits){} + state) * jumpMultiplier + jumpAddend;
    NoiseBits last = lanes;
    for (int i = 0; i < count; i += noiseLaneCount) {
      const NoiseLanes w = noiseWhite(lanes, (NoiseBits){} + 0x40000000u, (NoiseLanes){} + 3.0f);
      store(white + i, w);
      last = lanes;
      lanes = lanes * groupMultiplier + groupAddend;
    }
    // The state after the chunk's last sample: lane count - 1 of the last group.
    std::memcpy(states, &last, sizeof states);
    state = states[(count - 1) & (noiseLaneCount - 1)];
    // The filter's chain sample by sample, keeping H + L and B; the output's operations on them,
    // which no later sample waits for, eight samples at a time afterwards.
#pragma GCC unroll 4
    for (int i = 0; i < count; ++i) {
      L = L + f * B;
      const float H = white[i] - q * B - L;
      B = B + f * H;
      sums[i] = H + L;
      bands[i] = B;
    }
    float* out = job.out + first;
    int i = 0;
    for (; i + noiseLaneCount <= count; i += noiseLaneCount) {
      store(out + i, G8 * (load<NoiseLanes>(sums + i) * q8 + load<NoiseLanes>(bands + i)));
    }
    for (; i < count; ++i) out[i] = G * (sums[i] * q + bands[i]);
  }
  o.noiseState = state;
  o.noiseLow = L;
  o.noiseBand = B;
}

void noiseSingle(const NoiseJob& job, int n) { noiseSingleBody(job, n); }

template <int Groups>
void noiseLanes(const NoiseJob* jobs, int m, int n) { noiseLanesBody<Groups>(jobs, m, n); }

#if defined(__GNUC__) && defined(__x86_64__)
template <int Groups>
__attribute__((target("avx2"))) void noiseLanesWide(const NoiseJob* jobs, int m, int n) {
  noiseLanesBody<Groups>(jobs, m, n);
}
__attribute__((target("avx2"))) void noiseSingleWide(const NoiseJob& job, int n) { noiseSingleBody(job, n); }
#else
void noiseSingleWide(const NoiseJob& job, int n) { noiseSingleBody(job, n); }
template <int Groups>
void noiseLanesWide(const NoiseJob* jobs, int m, int n) { noiseLanesBody<Groups>(jobs, m, n); }
#endif

}  // namespace

void renderNoiseJobs(const NoiseJob* jobs, int count, int n) {
  // Sixteen at a time in two groups while more than eight are left, then the rest in one; a lone
  // job left takes the single-job form.
  for (int first = 0; first < count;) {
    const int left = count - first;
    if (left > noiseLaneCount) {
      const int m = left < 2 * noiseLaneCount ? left : 2 * noiseLaneCount;
      (hasAvx2 ? noiseLanesWide<2> : noiseLanes<2>)(jobs + first, m, n);
      first += m;
    } else if (left == 1) {
      (hasAvx2 ? noiseSingleWide : noiseSingle)(jobs[first], n);
      first += 1;
    } else {
      (hasAvx2 ? noiseLanesWide<1> : noiseLanes<1>)(jobs + first, left, n);
      first += left;
    }
  }
}

void Oscillator::render(float* buffer, int n) { renderFrom(buffer, buffer, n); }

namespace {

// renderFrom without AVX2: the samples copied, then the four-lane loops in place.
__attribute__((noinline)) void renderNarrowFrom(Oscillator& o, const float* in, float* buffer, int n) {
  if (in != buffer) std::memcpy(buffer, in, sizeof(float) * static_cast<size_t>(n));
  o.renderNarrow(buffer, n);
}

// renderFrom's loops by mode AND 7, then by the ring bit: the 256-bit forms' where the processor
// has AVX2, else renderNarrowFrom for every one, so that a call takes no test of the processor.
// The pointer starts out (constant-initialised) at the narrow loops, which give the same samples,
// and is set once at start-up: a call from another file's static initialiser, before that, is
// still safe.
constexpr RenderFromLoop renderLoopsNarrowFrom[8][2] = {
    {renderNarrowFrom, renderNarrowFrom}, {renderNarrowFrom, renderNarrowFrom},
    {renderNarrowFrom, renderNarrowFrom}, {renderNarrowFrom, renderNarrowFrom},
    {renderNarrowFrom, renderNarrowFrom}, {renderNarrowFrom, renderNarrowFrom},
    {renderNarrowFrom, renderNarrowFrom}, {renderNarrowFrom, renderNarrowFrom},
};

}  // namespace

const OscillatorRenderFrom (*oscillatorRenderLoops)[2] = renderLoopsNarrowFrom;

namespace {

[[maybe_unused]] const bool loopsChosen = [] {
  oscillatorRenderLoops = hasAvx2 ? renderLoopsWide : renderLoopsNarrowFrom;
  combineNoiseLoops = hasAvx2 ? combineNoiseLoopsWide : combineNoiseLoopsNarrow;
  return true;
}();

}  // namespace

void Oscillator::renderNarrow(float* buffer, int n) {
  renderLoops[mode & 7][ringMod & 1](*this, buffer, n);
}

}  // namespace kalidor
