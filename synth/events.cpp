// Event dispatch and voice allocation: the engine's side of the event stream.
#include "synth/synth.h"

namespace kalidor {

namespace {
// Data bytes that follow a status byte, by kind 0x8..0xF.
constexpr int dataBytes[8] = {2, 2, 2, 2, 1, 1, 2, 0};
}  // namespace

void Synth::processEvents(const uint8_t* p, const uint8_t* end) {
  EngineFloatMode mode;
  while (p < end) {
    uint8_t byte = *p;
    if (byte & 0x80) {
      if (byte == 0xFD) return;
      runningStatus = byte;
      ++p;
      if (byte == 0xFF) {
        PatchMap map = patchMap;
        init(map, sampleRate);
        continue;
      }
      if (byte >= 0xF0) continue;
    }
    if (runningStatus == 0) return;
    int kind = (runningStatus >> 4) & 0x7;
    int channel = runningStatus & 0x0F;
    if (kind == 7) {
      // A data byte after a system status has no handler: skip it.
      if (!(*p & 0x80)) ++p;
      continue;
    }
    int needed = dataBytes[kind];
    // A message cut short (by the end of the block or another status) is dropped; the dispatch
    // goes on at the byte that cut it.
    int have = 0;
    while (have < needed && p + have < end && !(p[have] & 0x80)) ++have;
    if (have < needed) {
      p += have;
      if (p >= end) return;
      continue;
    }
    switch (kind) {
      case 0: noteOff(channel, p[0]); break;
      case 1:
        if (p[1] == 0) noteOff(channel, p[0]);
        else noteOn(channel, p[0], p[1]);
        break;
      case 3: controlChange(channel, p[0], p[1]); break;
      case 4: programChange(channel, p[0]); break;
      default: break;  // key pressure, channel pressure, pitch bend: skipped
    }
    p += needed;
  }
}

void Synth::noteOff(int channel, int note) {
  if (channel == 15) speech.noteOff();
  for (int v = 0; v < voiceCount; ++v) {
    if (voiceChannel[v] == channel && voices[v].note == note && voices[v].gate != 0) {
      voices[v].release();
      return;
    }
  }
}

void Synth::noteOn(int channel, int note, int velocity) {
  if (channel == 15) speech.noteOn();
  const uint8_t* patch = patchMap.patch(channelControls[channel].program);
  if (patch == nullptr) return;  // a program without a patch plays nothing
  int v = allocateVoice(channel, patch);
  if (v < 0) return;  // polyphony 0 on a channel without voices
  voiceChannel[v] = channel;
  voiceStamp[v] = noteCounter;
  noteCounter += 1;
  evaluateVoiceParams(v);
  triggerVoice(v, note, velocity);
}

int Synth::allocateVoice(int channel, const uint8_t* patch) {
  uint32_t limit = patch[patchPolyphonyByte];
  uint32_t count = 0;
  for (int v = 0; v < voiceCount; ++v)
    if (voiceChannel[v] == channel) ++count;

  // The voice with the smallest stamp among those that pass the filter; lower index on ties.
  auto oldest = [&](auto&& accept) {
    int best = -1;
    for (int v = 0; v < voiceCount; ++v) {
      if (!accept(v)) continue;
      if (best < 0 || voiceStamp[v] < voiceStamp[best]) best = v;
    }
    return best;
  };

  if (count < limit) {
    for (int v = 0; v < voiceCount; ++v)
      if (voiceChannel[v] < 0) return v;
    int v = oldest([&](int i) { return voices[i].gate == 0; });
    if (v >= 0) return v;
    return oldest([](int) { return true; });
  }
  int v = oldest([&](int i) { return voiceChannel[i] == channel && voices[i].gate == 0; });
  if (v >= 0) return v;
  return oldest([&](int i) { return voiceChannel[i] == channel; });
}

void Synth::triggerVoice(int v, int note, int velocity) {
  Voice& voice = voices[v];
  voice.note = note;
  float pitch = static_cast<float>(note) + voice.transpose;
  for (auto& o : voice.osc) o.note = pitch;
  voice.velocity = static_cast<float>(velocity);
  voice.gate = 1;
  voice.env[0].stage = EnvAttack;
  voice.env[1].stage = EnvAttack;
  if (voice.phaseReset != 0)
    for (auto& o : voice.osc) o.phase = 0;
  for (auto& o : voice.osc) o.updatePitch(rates);
  voice.lfo[0].trigger();
  voice.lfo[1].trigger();
}

void Synth::controlChange(int channel, int number, int value) {
  if (number >= 1 && number <= 7) {
    channelControls[channel].controller[number] = static_cast<uint8_t>(value);
    if (channel == 15) speech.controller(number, value);
  } else if (number == 120) {
    for (int v = 0; v < voiceCount; ++v) {
      if (voiceChannel[v] == channel) {
        voices[v].reset(seeds);
        voiceChannel[v] = -1;
      }
    }
  } else if (number >= 123 && number <= 127) {
    if (channel == 15) speech.noteOff();
    for (int v = 0; v < voiceCount; ++v)
      if (voiceChannel[v] == channel) voices[v].release();
  }
}

void Synth::programChange(int channel, int program) {
  int p = program & 0x7F;
  ChannelControls& controls = channelControls[channel];
  if (p != controls.program) {
    controls.program = static_cast<uint8_t>(p);
    for (int v = 0; v < voiceCount; ++v)
      if (voiceChannel[v] == channel) voiceChannel[v] = -1;
  }
  for (int k = 1; k <= 6; ++k) controls.controller[k] = 0;
}

}  // namespace kalidor
