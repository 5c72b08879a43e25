#include "speech/speech.h"

#include <cstring>

namespace kalidor {

// Placeholder until the formant voice lands: channel 16 passes its voices unchanged.
void SpeechSynth::setSampleRate(uint32_t) {}
void SpeechSynth::init() { reset(); }
void SpeechSynth::reset() { std::memset(&state, 0, sizeof state); }
void SpeechSynth::setTexts(const char* const* texts) {
  for (int i = 0; i < speechTextSlots; ++i) textTable[i] = texts[i];
}
void SpeechSynth::noteOn() {}
void SpeechSynth::noteOff() {}
void SpeechSynth::controller(int, int) {}
void SpeechSynth::selectText(int) {}
void SpeechSynth::updateBlock() {}
void SpeechSynth::render(float*, int) {}

}  // namespace kalidor
