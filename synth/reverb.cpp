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
// of the magnitude lie in 1..0x7FFFFF. Four at a time.
bool anyTiny(const float* v, int n) {
  using Bits4 = uint32_t __attribute__((vector_size(16)));
  using Masks4 = int32_t __attribute__((vector_size(16)));
  Masks4 found = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    Bits4 b;
    std::memcpy(&b, v + i, sizeof b);
    found |= ((b & 0x7FFFFFFFu) - 1u) < 0x7FFFFFu;
  }
  bool any = (found[0] | found[1] | found[2] | found[3]) != 0;
  for (; i < n; ++i) any |= isTiny(v[i]);
  return any;
}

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

// The stages of one side run one after another over the whole block: the four combs together,
// then the two allpasses and the low cut. Each stage reads only its own line, its own state and
// the previous stage's output of the same frame, and every line is read and written in frame
// order as in a frame-by-frame pass, so the results are the same. Each stage runs in stretches
// between the wrap points of its lines.
void Reverb::process(const float* send, float* master, int n) {
  const float damp = damping, cut = lowCut, input = inputGain;
  float in[maxBlockLength];
  for (int i = 0; i < n; ++i) in[i] = send[i] * input;
  // Every value the block writes is checked for the subnormal range afterwards: the comb lines
  // over the stretch written (longer than a block, so nothing is overwritten), the allpass
  // outputs and low-cut states as kept here, the master samples in place.
  float sums[maxBlockLength];
  float written[3][maxBlockLength];
  bool tiny = false;
  for (int side = 0; side < 2; ++side) {
    const int first = 6 * side;
    // The four combs; input signs +, -, +, -.
    {
      const float g0 = gains[0], g1 = gains[1], g2 = gains[2], g3 = gains[3];
      float* c0 = lines + lineOffsets.at[first];
      float* c1 = lines + lineOffsets.at[first + 1];
      float* c2 = lines + lineOffsets.at[first + 2];
      float* c3 = lines + lineOffsets.at[first + 3];
      const int32_t len0 = reverbLineLengths[first], len1 = reverbLineLengths[first + 1];
      const int32_t len2 = reverbLineLengths[first + 2], len3 = reverbLineLengths[first + 3];
      int32_t p0 = positions[first], p1 = positions[first + 1];
      int32_t p2 = positions[first + 2], p3 = positions[first + 3];
      float s0 = combStates[4 * side], s1 = combStates[4 * side + 1];
      float s2 = combStates[4 * side + 2], s3 = combStates[4 * side + 3];
      for (int i = 0; i < n;) {
        int32_t run = n - i;
        if (len0 - p0 < run) run = len0 - p0;
        if (len1 - p1 < run) run = len1 - p1;
        if (len2 - p2 < run) run = len2 - p2;
        if (len3 - p3 < run) run = len3 - p3;
        float* a0 = c0 + p0;
        float* a1 = c1 + p1;
        float* a2 = c2 + p2;
        float* a3 = c3 + p3;
        const float* x = in + i;
        float* out = sums + i;
        for (int j = 0; j < run; ++j) {
          s0 = s0 + damp * ((a0[j] * g0 + x[j]) - s0);
          a0[j] = s0;
          s1 = s1 + damp * ((a1[j] * g1 - x[j]) - s1);
          a1[j] = s1;
          s2 = s2 + damp * ((a2[j] * g2 + x[j]) - s2);
          a2[j] = s2;
          s3 = s3 + damp * ((a3[j] * g3 - x[j]) - s3);
          a3[j] = s3;
          out[j] = s0 + s1 + s2 + s3;
        }
        i += run;
        p0 += run;
        p1 += run;
        p2 += run;
        p3 += run;
        if (p0 == len0) p0 = 0;
        if (p1 == len1) p1 = 0;
        if (p2 == len2) p2 = 0;
        if (p3 == len3) p3 = 0;
      }
      for (int k = 0; k < 4; ++k) {
        const int32_t p = positions[first + k], len = reverbLineLengths[first + k];
        const float* line = lines + lineOffsets.at[first + k];
        const int32_t head = len - p < n ? len - p : n;
        tiny |= anyTiny(line + p, head) | anyTiny(line, n - head);
      }
      positions[first] = p0;
      positions[first + 1] = p1;
      positions[first + 2] = p2;
      positions[first + 3] = p3;
      combStates[4 * side] = s0;
      combStates[4 * side + 1] = s1;
      combStates[4 * side + 2] = s2;
      combStates[4 * side + 3] = s3;
    }
    // The two allpasses and the low cut, added into the master side.
    {
      const float ga0 = gains[4], ga1 = gains[5];
      float* l0 = lines + lineOffsets.at[first + 4];
      float* l1 = lines + lineOffsets.at[first + 5];
      const int32_t len0 = reverbLineLengths[first + 4], len1 = reverbLineLengths[first + 5];
      int32_t p0 = positions[first + 4], p1 = positions[first + 5];
      float h = lowCutStates[side];
      for (int i = 0; i < n;) {
        int32_t run = n - i;
        if (len0 - p0 < run) run = len0 - p0;
        if (len1 - p1 < run) run = len1 - p1;
        float* b0 = l0 + p0;
        float* b1 = l1 + p1;
        float* m = master + 2 * i + side;
        for (int j = 0; j < run; ++j) {
          float acc = sums[i + j];
          float a = b0[j];
          float v = acc + ga0 * a;
          b0[j] = v;
          written[0][i + j] = v;
          acc = a - ga0 * v;
          a = b1[j];
          v = acc + ga1 * a;
          b1[j] = v;
          written[1][i + j] = v;
          acc = a - ga1 * v;
          h = h + cut * (acc - h);
          written[2][i + j] = h;
          m[2 * j] = m[2 * j] + (acc - h);
        }
        i += run;
        p0 += run;
        p1 += run;
        if (p0 == len0) p0 = 0;
        if (p1 == len1) p1 = 0;
      }
      positions[first + 4] = p0;
      positions[first + 5] = p1;
      lowCutStates[side] = h;
      tiny |= anyTiny(written[0], n) | anyTiny(written[1], n) | anyTiny(written[2], n);
    }
  }
  tiny |= anyTiny(master, 2 * n);
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny) clearState();
}

}  // namespace kalidor
