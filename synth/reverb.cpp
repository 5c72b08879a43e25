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

// Nonzero with a magnitude below 2^-126: a subnormal.
inline bool isTiny(float v) { return v != 0.0f && std::fabs(v) < 0x1p-126f; }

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

void Reverb::process(const float* send, float* master, int n) {
  const float combGain[4] = {gains[0], gains[1], gains[2], gains[3]};
  const float allpassGain[2] = {gains[4], gains[5]};
  const float damp = damping, cut = lowCut, input = inputGain;
  int32_t pos[12];
  float comb[8], low[2];
  std::memcpy(pos, positions, sizeof pos);
  std::memcpy(comb, combStates, sizeof comb);
  std::memcpy(low, lowCutStates, sizeof low);
  bool tiny = false;
  for (int i = 0; i < n; ++i) {
    float in = send[i] * input;
    for (int side = 0; side < 2; ++side) {
      const int first = 6 * side;
      float acc = 0.0f;
      for (int k = 0; k < 4; ++k) {
        float* line = lines + lineOffsets.at[first + k];
        int32_t& p = pos[first + k];
        float& s = comb[4 * side + k];
        // Input signs +, -, +, - for combs 1-4.
        float fed = (k & 1) ? line[p] * combGain[k] - in : line[p] * combGain[k] + in;
        s = s + damp * (fed - s);
        line[p] = s;
        tiny |= isTiny(s);
        if (++p == reverbLineLengths[first + k]) p = 0;
        acc = k == 0 ? s : acc + s;
      }
      for (int k = 0; k < 2; ++k) {
        float* line = lines + lineOffsets.at[first + 4 + k];
        int32_t& p = pos[first + 4 + k];
        float ga = allpassGain[k];
        float a = line[p];
        float v = acc + ga * a;
        line[p] = v;
        tiny |= isTiny(v);
        acc = a - ga * v;
        if (++p == reverbLineLengths[first + 4 + k]) p = 0;
      }
      float& h = low[side];
      h = h + cut * (acc - h);
      float out = master[2 * i + side] + (acc - h);
      master[2 * i + side] = out;
      tiny |= isTiny(h) | isTiny(out);
    }
  }
  std::memcpy(positions, pos, sizeof pos);
  std::memcpy(combStates, comb, sizeof comb);
  std::memcpy(lowCutStates, low, sizeof low);
  // A tail that has reached the subnormal range is cut to silence.
  if (tiny) clearState();
}

}  // namespace kalidor
