// The formant speech synthesizer of channel 16: a phoneme text sequencer
// stepped once per block and a formant voice that filters the channel's voice sum through seven
// resonators with breath and frication noise.
#pragma once
#include <cstdint>

#include "synth/engine_math.h"

namespace kalidor {

constexpr int speechTextSlots = 64;
constexpr int speechFrameCount = 69;
constexpr int speechFrameColumns = 19;
constexpr int phonemeCount = 52;
constexpr int phonemeSearchCount = 51;  // entries 0..50 are searched by name
constexpr int silencePhoneme = 51;      // the fallback entry (a single space)
constexpr int silenceFrame = 18;
constexpr uint8_t phonemeListEnd = 0xFF;
// Digit runs saturate here instead of overflowing durationFactor.
constexpr int32_t maxDurationFactor = 9999;

// Columns of the frame table.
enum SpeechColumn {
  colF1, colBw1, colF2, colBw2, colF3, colBw3, colLowFreq,
  colVoiceLevel, colBreathLevel, colFricationLevel, colBypassLevel,
  colLevel1, colLevel2, colLevel3, colLevel4, colLowLevel, colHighLevel,
  colDuration, colWeight,
};

// 8 bytes: a NUL-terminated name within the first 4 bytes and up to 4 frame numbers.
struct PhonemeEntry {
  char name[4];
  uint8_t frames[4];
};

extern const PhonemeEntry phonemeTable[phonemeCount];
// The frame table in its compact form (19 x 69 signed bytes, column after column).
extern const int8_t speechFrameDeltas[speechFrameColumns * speechFrameCount];
// Expands the compact table: one running sum across all columns, times each column's scale.
void expandSpeechFrames(float frames[speechFrameCount][speechFrameColumns]);

// level(v) = 2^((v - 70) / 6): 70 is a gain of 1, every 6 units double it.
inline float speechLevel(float v) { return exp2((v - 70.0f) / 6.0f); }

// State of a two-pole resonator: the last two outputs. The coefficient set (a, b, c) that a
// resonator uses is fixed by its position: resonator k of the record uses
// current.coefficients[k], the output resonator the shared outputCoefficients.
struct ResonatorState {
  float y1, y2;
};

// 25 floats: coefficient sets (a, b, c) of the low resonator and formants 1-6, then the gains.
struct FilterSet {
  float coefficients[7][3];
  float voiceGain, breathGain, fricationGain, bypassGain;
};

struct SpeechSynth {
  // The record, in its documented field order; zeroed by reset.
  struct State {
    FilterSet current;
    FilterSet target;
    ResonatorState resonators[7];  // low resonator, formants 1 to 6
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
    ResonatorState output;
  } state;

  // Shared by the whole synthesizer; kept across resets.
  float formantScale = 1.0f;
  float outputCoefficients[3] = {0, 0, 0};
  float twoPiOverRate = 0;
  float minusPiOverRate = 0;
  int32_t ticksPerStep = 3;
  const char* textTable[speechTextSlots] = {};
  float frames[speechFrameCount][speechFrameColumns] = {};

  void setSampleRate(uint32_t rate);
  void init();
  void reset();
  // texts: the song's 256 text slots (null entries are the empty text); the first 64 are kept.
  void setTexts(const char* const* texts);
  void noteOn();
  void noteOff();
  void controller(int number, int value);
  void selectText(int number);
  void updateBlock();
  // Sets out to the current frame's values moved towards the source frame's values by t.
  void loadFrame(int currentFrame, int sourceFrame, float t, FilterSet& out) const;
  // Reads the left samples of n interleaved frames (n at most maxBlockLength) and writes its output
  // over both sides.
  void render(float* buffer, int n);

  // Helpers, public for tests.
  void setResonator(float* coefficients, float frequency, float bandwidth, float gain) const;
  float speechNoise();
  // The phoneme name search at text position p: the matching entry of 0..50 and its name length,
  // or -1 when no name matches. Never reads past the text's NUL.
  static int findPhoneme(const char* p, int* length);
};

}  // namespace kalidor
