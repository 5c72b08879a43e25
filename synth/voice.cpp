// The voice's parameter set, block update and render.
#include "synth/voice.h"

#include <cmath>
#include <cstring>

namespace kalidor {

namespace {
constexpr float oneOver128 = 0.0078125f;
}  // namespace

void Voice::reset(SeedSource& seeds) {
  for (auto& o : osc) o.reset(seeds);
  for (auto& e : env) e.reset();
  for (auto& f : filter) f.reset();
  for (auto& l : lfo) l.reset(seeds);
  distortion.reset();
}

void Voice::setParams(const float* p, const SynthRates& rates) {
  transpose = p[1] - 64.0f;
  for (auto& o : osc) o.note = transpose + static_cast<float>(note);
  routing = roundToInt(p[26]);
  phaseReset = roundToInt(p[58]);
  const float x = p[0] * oneOver128;
  panLeft = std::sqrt(1.0f - x);
  panRight = std::sqrt(x);
  const float v = p[27] - 64.0f;
  if (roundToInt(v) >= 0) {
    mixGain1 = 1.0f - v / 64.0f;
    mixGain2 = 1.0f;
  } else {
    mixGain1 = 1.0f;
    mixGain2 = 1.0f + v / 64.0f;
  }
  osc[0].setParams(p + 2, rates);
  osc[1].setParams(p + 8, rates);
  osc[2].setParams(p + 14, rates);
  env[0].setParams(p + 32);
  env[1].setParams(p + 38);
  filter[0].setParams(p + 20, rates);
  filter[1].setParams(p + 23, rates);
  lfo[0].setParams(p + 44);
  lfo[1].setParams(p + 51);
  distortion.setParams(p + 28, rates);
}

void Voice::updateBlock() {
  env[0].tick(gate);
  env[1].tick(gate);
  lfo[0].tick();
  lfo[1].tick();
  // The divisor is the constant 128 whatever the block length.
  amplitudeStep = (env[0].output * oneOver128 - amplitude) * oneOver128;
}

void Voice::render(float* channelBuffer, float* workA, float* workB, int n) {
  renderOscillators(workA, n);
  // The filter section: only the low 8 bits of the routing count; 0 Single, 2 Parallel, else Serial.
  const int32_t route = routing & 0xFF;
  if (route == RoutingParallel) {
    filter[1].process(workA, workB, n);
    filter[0].process(workA, workA, n);
  } else {
    filter[0].process(workA, workA, n);
    if (route != RoutingSingle) filter[1].process(workA, workA, n);
  }
  finish(channelBuffer, workA, workB, n);
}

void Voice::renderOscillators(float* workA, int n) {
  std::memset(workA, 0, sizeof(float) * static_cast<size_t>(n));
  osc[0].render(workA, n);
  osc[1].render(workA, n);
  osc[2].render(workA, n);
}

void Voice::finish(float* channelBuffer, float* workA, const float* workB, int n) {
  if ((routing & 0xFF) == RoutingParallel) {
    const float g1 = mixGain1, g2 = mixGain2;
    for (int i = 0; i < n; ++i) workA[i] = workB[i] * g2 + workA[i] * g1;
  }

  distortion.processMono(workA, n);

  float amp = amplitude;
  const float step = amplitudeStep;
  const float left = panLeft, right = panRight;
  for (int i = 0; i < n; ++i) {
    const float s = workA[i] * amp;
    amp += step;
    channelBuffer[2 * i] += s * left;
    channelBuffer[2 * i + 1] += s * right;
  }
  amplitude = amp;
}

void Voice::release() { gate = 0; }

}  // namespace kalidor
