#include "synth/channel.h"

namespace kalidor {

void Channel::init() {
  distortion.reset();
  modDelay.clear();
  compressor.init();
}

void Channel::setParams(const float* p, const SynthRates& rates) {
  constexpr float levelScale = 0.6f;  // 0x3F19999A
  volumeGain = p[0] * 0.0078125f * levelScale;
  reverbSendGain = p[1] * 0.0078125f * levelScale * volumeGain;
  delaySendGain = p[2] * 0.0078125f * levelScale * volumeGain;
  effectOrder = roundToInt(p[3]);
  distortion.setParams(p + 5, rates);
  modDelay.set(p + 9, rates);
  compressor.set(p + 16);
  bassBoost.set(p[4], rates);
}

void Channel::render(float* channelBuffer, float* master, float* reverbSend, float* delaySend,
                     float* scratch, int n) {
  float* s = channelBuffer;
  compressor.process(s, n, scratch);
  bassBoost.process(s, n);
  if (effectOrder == 0) {
    distortion.processStereo(s, n);
    modDelay.processInsert(s, n);
  } else {
    modDelay.processInsert(s, n);
    distortion.processStereo(s, n);
  }
  // The sends are mono: the sum of both sides, already scaled by the volume.
  if (reverbSendGain != 0.0f)
    for (int i = 0; i < n; ++i) reverbSend[i] += (s[2 * i] + s[2 * i + 1]) * reverbSendGain;
  if (delaySendGain != 0.0f)
    for (int i = 0; i < n; ++i) delaySend[i] += (s[2 * i] + s[2 * i + 1]) * delaySendGain;
  const float volume = volumeGain;
  for (int i = 0; i < n; ++i) {
    master[2 * i] += s[2 * i] * volume;
    master[2 * i + 1] += s[2 * i + 1] * volume;
  }
}

}  // namespace kalidor
