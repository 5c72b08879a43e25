// The formant speech synthesizer of channel 16: a phoneme text sequencer stepped once per block and
// a formant voice that filters the channel's voice sum through seven resonators.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

constexpr int speechTextSlots = 64;

struct Resonator {
  float* coefficients;  // a, b, c
  float y1, y2;
};

// 25 floats: coefficient sets (a, b, c) of the low resonator and formants 1-6, then the gains.
struct FilterSet {
  float coefficients[7][3];
  float voiceGain, breathGain, fricationGain, bypassGain;
};

struct SpeechSynth {
  // Voice and sequencer state; zeroed by reset.
  struct State {
    FilterSet current;
    FilterSet target;
    Resonator resonators[7];
    float previousExcitation;
    uint32_t noiseSeed;
    float noiseLowpass;
    int32_t tickCount, frameSlot, stepsLeft, phoneme, durationFactor;
    float stepSize;
    const char* textStart;
    const char* cursor;
    int32_t previousRow, currentRow;
    int32_t waitNoteOn, waitNoteOff;
    float highpass1, highpass2;
    Resonator output;
  } state;

  // Shared by the whole synthesizer; kept across resets.
  float formantScale = 1.0f;
  float outputCoefficients[3] = {0, 0, 0};
  float twoPiOverRate = 0;
  float minusPiOverRate = 0;
  int32_t ticksPerStep = 3;
  const char* textTable[speechTextSlots] = {};
  float frames[69][19] = {};

  void setSampleRate(uint32_t rate);
  void init();
  void reset();
  // texts: the song's 256 text slots (null entries are the empty text).
  void setTexts(const char* const* texts);
  void noteOn();
  void noteOff();
  void controller(int number, int value);
  void selectText(int number);
  void updateBlock();
  // Reads the left samples of n interleaved frames and writes its output over both sides.
  void render(float* buffer, int n);
};

}  // namespace kalidor
