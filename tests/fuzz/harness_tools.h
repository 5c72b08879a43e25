// Bodies of the fuzz targets for the text inputs: the song source compiler, the MIDI importer and the
// speech text sequencer (see harness.h for the image and event targets).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "tests/fuzz/harness.h"

namespace kalidor::fuzz {

// Target song_source: the song source compiler (pending: the compiler has not landed).
inline int songSource(const uint8_t*, size_t) { return 0; }

// Target midi: the MIDI importer (pending: the importer has not landed).
inline int midi(const uint8_t*, size_t) { return 0; }

// Target speech: the phoneme text sequencer and the formant voice on any texts and any order of
// notes, controllers and blocks. Input: a count byte k (0..8), k texts each ended by NUL (the last
// one may end with the input), then operations, one byte each with its arguments after it.
inline int speech(const uint8_t* data, size_t size) {
  size_t p = 0;
  std::vector<std::string> owned;
  if (p < size) {
    uint32_t k = data[p++] % 9;
    for (uint32_t i = 0; i < k && p < size; ++i) {
      std::string t;
      while (p < size && data[p] != 0) t.push_back(static_cast<char>(data[p++]));
      if (p < size) ++p;
      owned.push_back(t);
    }
  }
  const char* texts[speechSlots] = {};
  for (size_t i = 0; i < owned.size(); ++i) texts[i] = owned[i].c_str();
  // Slots past the texts: null (empty) in the low ones, the default space in the last.
  texts[speechSlots - 1] = " ";

  auto s = std::make_unique<SpeechSynth>();
  s->setSampleRate(44100);
  s->init();
  s->setTexts(texts);
  const int n = 128;
  float buffer[2 * maxBlockLength];
  uint32_t phase = 0;
  auto block = [&]() {
    s->updateBlock();
    // The voices' sum as input: a saw of moderate level on the left samples.
    for (int i = 0; i < n; ++i) {
      phase += 40000000u;
      buffer[2 * i] = static_cast<float>(static_cast<int32_t>(phase)) * (0.5f / 2147483648.0f);
      buffer[2 * i + 1] = 0.0f;
    }
    s->render(buffer, n);
    checkFrames(buffer, 2 * n, "non-finite speech output");
  };
  auto arg = [&]() -> uint32_t { return p < size ? data[p++] : 0; };
  uint32_t ops = 0;
  while (p < size && ops < 4096) {
    ++ops;
    switch (data[p++] & 7) {
      case 0: s->noteOn(); break;
      case 1: s->noteOff(); break;
      case 2: {
        int number = static_cast<int>(arg() % 8);
        int value = static_cast<int>(arg() & 0x7F);
        s->controller(number, value);
        break;
      }
      case 3: block(); break;
      case 4:
        for (uint32_t i = 0, m = 1 + arg() % 64; i < m; ++i) block();
        break;
      case 5: s->selectText(static_cast<int>(arg() & 0x7F)); break;
      case 6:
        s->init();
        s->setTexts(texts);
        break;
      default:
        s->noteOn();
        for (uint32_t i = 0, m = 1 + arg() % 16; i < m; ++i) block();
        s->noteOff();
        break;
    }
  }
  // Let the texts run on for a second of blocks.
  for (int i = 0; i < 345; ++i) block();
  return 0;
}

}  // namespace kalidor::fuzz
