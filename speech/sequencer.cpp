// The phoneme text sequencer: texts, their selection by controller 4, the formant scale
// of controller 5, the name search and the per-block step.
#include <cmath>

#include "speech/speech.h"

namespace kalidor {

namespace {

const char emptyText[] = "";

inline const char* textOrEmpty(const char* text) { return text != nullptr ? text : emptyText; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SpeechSynth::setTexts(const char* const* texts) {
  for (int i = 0; i < speechTextSlots; ++i) textTable[i] = texts != nullptr ? texts[i] : nullptr;
  state.textStart = state.cursor = textOrEmpty(textTable[0]);
}

void SpeechSynth::noteOn() { state.waitNoteOn = 0; }

void SpeechSynth::noteOff() { state.waitNoteOff = 0; }

void SpeechSynth::controller(int number, int value) {
  if (number == 4) {
    if (value <= 62) {
      selectText(value);
    } else if (value >= 64) {
      ticksPerStep = value - 63;
    }
    // 63 would give 0 blocks per step, which the timing cannot use: it is ignored.
  } else if (number == 5) {
    formantScale = exp2(static_cast<float>(value - 64) * (1.0f / 128.0f));
  }
}

void SpeechSynth::selectText(int number) {
  reset();
  // Numbers outside the table (controller 4 gives 0..62) select the empty text.
  const char* text = number >= 0 && number < speechTextSlots ? textTable[number] : nullptr;
  state.textStart = state.cursor = textOrEmpty(text);
}

int SpeechSynth::findPhoneme(const char* p, int* length) {
  for (int e = 0; e < phonemeSearchCount; ++e) {
    const char* name = phonemeTable[e].name;
    int i = 0;
    // A NUL of the text ORed with 0x20 is a space, which no name holds: the compare stops there.
    while (i < 4 && name[i] != '\0' && (p[i] | 0x20) == (name[i] | 0x20)) ++i;
    if (i < 4 && name[i] == '\0') {
      if (length != nullptr) *length = i;
      return e;
    }
  }
  return -1;
}

void SpeechSynth::updateBlock() {
  State& s = state;
  // 1. A wait holds everything.
  if (s.waitNoteOff != 0 || s.waitNoteOn != 0) return;
  // 2. Within a step.
  if (s.tickCount <= 0) {
    // 3. A new step; within the frame while steps are left.
    s.tickCount = ticksPerStep;
    if (s.stepsLeft > 0) {
      s.stepsLeft -= 1;
    } else {
      // 4. The next frame of the phoneme.
      s.frameSlot += 1;
      if (!(s.frameSlot < 4 && phonemeTable[s.phoneme].frames[s.frameSlot] != phonemeListEnd)) {
        // 5. The phoneme is finished.
        char c = *s.cursor;
        bool parse = true;
        if (c == '\0') {
          s.cursor = s.textStart;
          s.durationFactor = 1;
          s.tickCount = 1;
          s.phoneme = silencePhoneme;
          s.frameSlot = 0;
        } else if (c == '!' || c == '_') {
          if (c == '!') s.waitNoteOn = 1;
          else s.waitNoteOff = 1;
          s.cursor += 1;
          s.tickCount = 0;
          s.stepsLeft = 0;
          return;
        }
        // 6. Parse the next phoneme at the cursor.
        c = *s.cursor;
        if (c == '\0' || c == '!' || c == '_') parse = false;
        if (parse) {
          int32_t factor = 0;
          while (isDigit(*s.cursor)) {
            factor = factor * 10 + (*s.cursor - '0');
            if (factor > maxDurationFactor) factor = maxDurationFactor;
            s.cursor += 1;
          }
          s.durationFactor = factor == 0 ? 1 : factor;
          int length = 0;
          int e = findPhoneme(s.cursor, &length);
          if (e >= 0) {
            s.phoneme = e;
            s.cursor += length;
          } else {
            s.phoneme = silencePhoneme;
            // A digit run followed by the text's end or a mark leaves that character for the
            // next phoneme: the NUL is never passed and the wait is kept.
            char next = *s.cursor;
            if (next != '\0' && next != '!' && next != '_') s.cursor += 1;
          }
          s.frameSlot = 0;
        }
      }
      // 7. Start the frame.
      s.previousRow = s.currentRow;
      s.currentRow = phonemeTable[s.phoneme].frames[s.frameSlot];
      int32_t n = roundToInt(static_cast<float>(s.durationFactor) * frames[s.currentRow][colDuration]);
      if (n == 0) n = 1;
      s.stepSize = 1.0f / static_cast<float>(n * ticksPerStep);
      s.stepsLeft = n - 1;
    }
  }
  // 8. Move.
  s.tickCount -= 1;
  float x = static_cast<float>(s.stepsLeft * ticksPerStep + s.tickCount) * s.stepSize;
  // A ticksPerStep raised within a frame could give x above 1 (an extrapolated target): capped.
  if (x > 1.0f) x = 1.0f;
  const float weightPrevious = frames[s.previousRow][colWeight];
  const float weightCurrent = frames[s.currentRow][colWeight];
  float r = weightPrevious / weightCurrent;
  float t = x == 0.0f ? 0.0f : power(x, r);
  // 9. A large weight difference reaches the frame at once.
  int source = std::fabs(weightCurrent - weightPrevious) > 8.0f ? s.currentRow : s.previousRow;
  // 10.
  loadFrame(s.currentRow, source, t, s.target);
}

}  // namespace kalidor
