#include "synth/channel.h"

namespace kalidor {

// Placeholder until the channel render lands: the dry signal at the volume goes to the master bus.
void Channel::init() {
  distortion.reset();
  modDelay.clear();
  compressor.init();
}
void Channel::setParams(const float* p, const SynthRates&) {
  volumeGain = p[0] * 0.0078125f * 0.6f;
}
void Channel::render(float* channelBuffer, float* master, float*, float*, float*, int n) {
  for (int i = 0; i < 2 * n; ++i) master[i] += channelBuffer[i] * volumeGain;
}

}  // namespace kalidor
