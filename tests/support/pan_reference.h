// The pan of a channel's voices written out plainly, for the tests of the pan's vector forms: frame
// by frame, each voice's sample (times its gain, where it has gains) onto the left and right sums
// in the order of the sources, from +0.
#pragma once
#include "synth/voice.h"

namespace kalidor::test {

inline void referencePan(float* channel, const PanSource* sources, int count, int n) {
  for (int i = 0; i < n; ++i) {
    float l = 0.0f, r = 0.0f;
    for (int k = 0; k < count; ++k) {
      const float s = sources[k].gains != nullptr ? sources[k].work[i] * sources[k].gains[i] : sources[k].work[i];
      l = l + s * sources[k].left;
      r = r + s * sources[k].right;
    }
    channel[2 * i] = l;
    channel[2 * i + 1] = r;
  }
}

}  // namespace kalidor::test
