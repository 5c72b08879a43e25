#include "audio/audio_out.h"

namespace kalidor {

// Placeholder until the streaming output lands: nothing is played.
struct AudioOutImpl {};

AudioOut::AudioOut() : impl(nullptr) {}
AudioOut::~AudioOut() { shutdown(); }
bool AudioOut::start(RenderCallback, void*, void*) { return false; }
void AudioOut::shutdown() {}
int32_t AudioOut::playPosition() { return -ringBytes; }
void AudioOut::setVolume(float) {}
void AudioOut::wake() {}

}  // namespace kalidor
