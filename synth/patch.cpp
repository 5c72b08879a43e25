#include "synth/patch.h"

#include <cmath>
#include <cstring>

#include "synth/engine_math.h"

namespace kalidor {

const uint8_t* PatchMap::patch(uint32_t program) const {
  if (data == nullptr) return nullptr;
  uint64_t entry = uint64_t(program) * 4;
  if (entry + 4 > size) return nullptr;
  uint32_t offset = uint32_t(data[entry]) | (uint32_t(data[entry + 1]) << 8) |
                    (uint32_t(data[entry + 2]) << 16) | (uint32_t(data[entry + 3]) << 24);
  if (uint64_t(offset) + patchHeaderBytes > size) return nullptr;
  uint32_t routes = data[offset + patchRouteCountByte];
  if (uint64_t(offset) + patchHeaderBytes + 3ull * routes > size) return nullptr;
  return data + offset;
}

uint32_t PatchMap::programCount() const {
  if (data == nullptr || size < 4) return 0;
  uint32_t first = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                   (uint32_t(data[3]) << 24);
  uint32_t count = first / 4;
  return count * 4 <= size ? count : size / 4;
}

float clampModulated(float x) {
  if (std::signbit(x)) return 0.0f;
  if (!(x <= 128.0f)) return 128.0f;
  return x;
}

}  // namespace kalidor

#include "synth/synth.h"

namespace kalidor {

void Synth::evaluateVoiceParams(int v) {
  int ch = voiceChannel[v];
  if (ch < 0) return;
  const uint8_t* patch = patchMap.patch(channelControls[ch].program);
  if (patch == nullptr) return;
  float* params = voiceParams[v];
  uint8_t* bytes = voiceParamBytes[v];
  if (recomputeAllParams || std::memcmp(bytes, patch, patchVoiceBytes) != 0) {
    for (int i = 0; i < patchVoiceBytes; ++i) params[i] = parameterByte(patch[i]);
    std::memcpy(bytes, patch, patchVoiceBytes);
  } else {
    // The same bytes as last time: params holds their conversion except where routes added.
    for (uint64_t m = voiceRoutedParams[v]; m != 0; m &= m - 1) {
      const int d = __builtin_ctzll(m);
      params[d] = parameterByte(patch[d]);
    }
  }
  uint64_t routed = 0;
  const Voice& voice = voices[v];
  uint32_t routes = patch[patchRouteCountByte];
  const uint8_t* route = patch + patchHeaderBytes;
  for (uint32_t r = 0; r < routes; ++r, route += 3) {
    uint32_t d = route[2];
    if (d >= patchVoiceBytes) continue;
    uint32_t source = route[0];
    float s;
    if (source == ModVelocity) {
      s = voice.velocity;
    } else if (source <= 7) {
      s = static_cast<float>(channelControls[ch].controller[source]);
    } else if (source == ModEnv1) {
      s = voice.env[0].output;
    } else if (source == ModEnv2) {
      s = voice.env[1].output;
    } else if (source == ModLfo1) {
      s = voice.lfo[0].output;
    } else if (source == ModLfo2) {
      s = voice.lfo[1].output;
    } else {
      s = static_cast<float>((voice.note - 48) * 2);
    }
    float factor = (static_cast<float>(route[1]) - 64.0f) / 64.0f;
    params[d] = clampModulated(s * factor + params[d]);
    routed |= uint64_t(1) << d;
  }
  voiceRoutedParams[v] = routed;
  if (recomputeAllParams) {
    voices[v].setParams(params, rates);
  } else {
    voices[v].updateParams(params, rates);
  }
}

void Synth::evaluateChannelParams(int c) {
  float* params = channelParams[c];
  const uint8_t* patch = patchMap.patch(channelControls[c].program);
  if (patch == nullptr) {
    // A program without a patch: the channel holds no voice (note-ons are ignored), so it is
    // never rendered; its parameters are zero.
    for (int j = 0; j < patchChannelBytes; ++j) params[j] = 0.0f;
    std::memset(channelParamBytes[c], 0, patchChannelBytes);
    channelRoutedParams[c] = 0;
    channelParamsKnown[c] = 0;
    channels[c].setParams(params, rates);
    return;
  }
  const uint8_t* channelBytes = patch + patchVoiceBytes;
  uint8_t* bytes = channelParamBytes[c];
  if (recomputeAllParams || std::memcmp(bytes, channelBytes, patchChannelBytes) != 0) {
    for (int j = 0; j < patchChannelBytes; ++j) params[j] = parameterByte(channelBytes[j]);
    std::memcpy(bytes, channelBytes, patchChannelBytes);
  } else {
    // The same bytes as last time: params holds their conversion except where routes added.
    for (uint32_t m = channelRoutedParams[c]; m != 0; m &= m - 1) {
      const int j = __builtin_ctz(m);
      params[j] = parameterByte(channelBytes[j]);
    }
  }
  uint32_t routed = 0;
  uint32_t routes = patch[patchRouteCountByte];
  const uint8_t* route = patch + patchHeaderBytes;
  for (uint32_t r = 0; r < routes; ++r, route += 3) {
    uint32_t d = route[2];
    if (d < patchVoiceBytes || d >= patchVoiceBytes + patchChannelBytes) continue;
    uint32_t source = route[0];
    if (source >= ModEnv1) continue;
    // A channel has no velocity: source 0 reads the channel's current reverb send gain.
    float s = source == ModVelocity ? channels[c].reverbSendGain
                                    : static_cast<float>(channelControls[c].controller[source]);
    float factor = (static_cast<float>(route[1]) - 64.0f) / 64.0f;
    float& p = params[d - patchVoiceBytes];
    p = clampModulated(s * factor + p);
    routed |= uint32_t(1) << (d - patchVoiceBytes);
  }
  channelRoutedParams[c] = routed;
  // Channel::setParams is a pure function of the parameters and the rates into fields nothing
  // else writes (the compressor clears its detector only when its mode changes, and a repeated
  // set repeats the mode): the same inputs as last time leave the channel as it is.
  if (!recomputeAllParams && channelParamsKnown[c] != 0 &&
      std::memcmp(lastChannelParams[c], params, sizeof lastChannelParams[c]) == 0 &&
      std::memcmp(&lastChannelRates[c], &rates, sizeof rates) == 0)
    return;
  channels[c].setParams(params, rates);
  std::memcpy(lastChannelParams[c], params, sizeof lastChannelParams[c]);
  lastChannelRates[c] = rates;
  channelParamsKnown[c] = 1;
}

}  // namespace kalidor
