/*
 * Supplies the vocabulary of the song source language as data: which parameter name sits at which
 * byte, its default, and the words that may stand for its values. A ParameterInfo carries a
 * ValueSymbols tag, and symbolValues turns that tag into the list of words. The tables are built
 * on the first request and handed out by reference from then on. The two spelling functions at the
 * end keep no state and have a fallback spelling for numbers that fit no musical name.
 */
#include "tools/lib/song_source.h"

namespace kalidor {

namespace {

// Entries are pushed in byte order, so the element at position i also has index i, from 0 to 83.
// Keep that when inserting, because the header promises byte order.
std::vector<ParameterInfo> buildPatchParameters() {
  using S = ValueSymbols;
  std::vector<ParameterInfo> p = {
      {"pan", 0, 64, true, S::None},
      {"transpose", 1, 64, true, S::None},
  };
  for (int o = 0; o < 3; ++o) {
    // ParameterInfo keeps only the pointer, which stays valid because string literals live as long
    // as the program.
    static const char* names[3][6] = {
        {"osc1Mode", "osc1Ring", "osc1Coarse", "osc1Fine", "osc1Colour", "osc1Level"},
        {"osc2Mode", "osc2Ring", "osc2Coarse", "osc2Fine", "osc2Colour", "osc2Level"},
        {"osc3Mode", "osc3Ring", "osc3Coarse", "osc3Fine", "osc3Colour", "osc3Level"}};
    // Each oscillator takes six bytes, so the blocks start at 2, 8 and 14, and the last ends at
    // 19, just before filter1Mode.
    int b = 2 + 6 * o;
    // Only the first oscillator defaults to 1, triangle in the OscMode words; the other two start
    // at 0, off.
    p.push_back({names[o][0], b, uint8_t(o == 0 ? 1 : 0), false, S::OscMode});
    p.push_back({names[o][1], b + 1, 0, false, S::Flag});
    // For a centred parameter, 64 is the neutral value: +0 in source, with -3 meaning 61.
    p.push_back({names[o][2], b + 2, 64, true, S::None});
    p.push_back({names[o][3], b + 3, 64, true, S::None});
    p.push_back({names[o][4], b + 4, 64, false, S::None});
    p.push_back({names[o][5], b + 5, 100, false, S::None});
  }
  p.push_back({"filter1Mode", 20, 0, false, S::FilterMode});
  p.push_back({"filter1Cutoff", 21, 127, false, S::None});
  p.push_back({"filter1Resonance", 22, 0, false, S::None});
  p.push_back({"filter2Mode", 23, 0, false, S::FilterMode});
  p.push_back({"filter2Cutoff", 24, 127, false, S::None});
  p.push_back({"filter2Resonance", 25, 0, false, S::None});
  p.push_back({"filterRouting", 26, 0, false, S::Routing});
  p.push_back({"filterBalance", 27, 64, true, S::None});
  p.push_back({"distType", 28, 0, false, S::DistType});
  p.push_back({"distGain", 29, 32, false, S::None});
  p.push_back({"distParamA", 30, 127, false, S::None});
  p.push_back({"distParamB", 31, 64, true, S::None});
  static const char* envNames[2][6] = {
      {"env1Attack", "env1Decay", "env1Sustain", "env1Slope", "env1Release", "env1Level"},
      {"env2Attack", "env2Decay", "env2Sustain", "env2Slope", "env2Release", "env2Level"}};
  // Rows are envelopes, columns follow envNames. The two differ in attack, sustain and level: env1
  // has level 0, env2 has level 127.
  const uint8_t envDefaults[2][6] = {{4, 64, 100, 64, 48, 0}, {0, 64, 0, 64, 48, 127}};
  // Index example: env2Release is e = 1, k = 4, so 32 + 6 + 4 = 42. Only the slope, k == 3, is
  // centred.
  for (int e = 0; e < 2; ++e)
    for (int k = 0; k < 6; ++k)
      p.push_back({envNames[e][k], 32 + 6 * e + k, envDefaults[e][k], k == 3, S::None});
  static const char* lfoNames[2][7] = {
      {"lfo1Wave", "lfo1KeySync", "lfo1OneShot", "lfo1Rate", "lfo1Phase", "lfo1Polarity", "lfo1Amount"},
      {"lfo2Wave", "lfo2KeySync", "lfo2OneShot", "lfo2Rate", "lfo2Phase", "lfo2Polarity", "lfo2Amount"}};
  // Both LFOs share these defaults: wave 3 is sine and polarity 2 is bipolar in the matching
  // symbol lists.
  const uint8_t lfoDefaults[7] = {3, 0, 0, 64, 0, 2, 64};
  const S lfoSymbols[7] = {S::LfoWave, S::Flag, S::Flag, S::None, S::None, S::Polarity, S::None};
  // Seven bytes per LFO: lfo2Rate is 44 + 7 + 3 = 54, and lfo2Amount ends the block at 57.
  for (int l = 0; l < 2; ++l)
    for (int k = 0; k < 7; ++k) p.push_back({lfoNames[l][k], 44 + 7 * l + k, lfoDefaults[k], false, lfoSymbols[k]});
  p.push_back({"phaseReset", 58, 0, false, S::Flag});
  // channel parameters, patch bytes 59..83
  p.push_back({"volume", 59, 0, false, S::None});
  p.push_back({"reverbSend", 60, 0, false, S::None});
  p.push_back({"delaySend", 61, 0, false, S::None});
  p.push_back({"effectOrder", 62, 0, false, S::EffectOrder});
  p.push_back({"bassBoost", 63, 0, false, S::None});
  p.push_back({"distortionType", 64, 0, false, S::DistType});
  p.push_back({"distortionGain", 65, 32, false, S::None});
  p.push_back({"distortionParamA", 66, 127, false, S::None});
  p.push_back({"distortionParamB", 67, 64, true, S::None});
  // Names are unique only within one table: delayMix and the compressor names also occur among the
  // globals, with other indices and partly other defaults.
  p.push_back({"delayMix", 68, 64, true, S::None});
  p.push_back({"delayFeedback", 69, 64, true, S::None});
  p.push_back({"delayTimeLeft", 70, 64, false, S::None});
  p.push_back({"delayTimeRight", 71, 64, false, S::None});
  p.push_back({"modulationRate", 72, 64, false, S::None});
  p.push_back({"modulationDepth", 73, 0, false, S::None});
  p.push_back({"modulationStereoPhase", 74, 64, true, S::None});
  p.push_back({"compressorMode", 75, 0, false, S::CompMode});
  p.push_back({"compressorStereo", 76, 0, false, S::Flag});
  p.push_back({"compressorAutoGain", 77, 1, false, S::Flag});
  p.push_back({"compressorLookahead", 78, 2, false, S::None});
  p.push_back({"compressorThreshold", 79, 90, false, S::None});
  p.push_back({"compressorRatio", 80, 32, false, S::None});
  p.push_back({"compressorAttack", 81, 20, false, S::None});
  p.push_back({"compressorRelease", 82, 64, false, S::None});
  p.push_back({"compressorOutputGain", 83, 64, true, S::None});
  return p;
}

std::vector<ParameterInfo> buildGlobalParameters() {
  using S = ValueSymbols;
  // Position equals index here too. The centred defaults read as offsets from 64, so delayMix 100
  // is +36 and delayFeedback 80 is +16.
  return {
      {"reverbTime", 0, 42, false, S::None},
      {"reverbDamping", 1, 112, false, S::None},
      {"reverbLowCut", 2, 32, false, S::None},
      {"reverbInputGain", 3, 63, false, S::None},
      {"delayMix", 4, 100, true, S::DelayMixOff},
      {"delayFeedback", 5, 80, true, S::None},
      {"delayTimeLeft", 6, 62, false, S::None},
      {"delayTimeRight", 7, 66, false, S::None},
      {"delayModulationRate", 8, 0, false, S::None},
      {"delayModulationDepth", 9, 0, false, S::None},
      {"delayModulationStereoPhase", 10, 64, true, S::None},
      {"masterLowCut", 11, 0, false, S::None},
      {"masterHighCut", 12, 121, false, S::HighCutOff},
      {"compressorMode", 13, 0, false, S::CompMode},
      {"compressorStereo", 14, 0, false, S::Flag},
      {"compressorAutoGain", 15, 1, false, S::Flag},
      {"compressorLookahead", 16, 2, false, S::None},
      {"compressorThreshold", 17, 90, false, S::None},
      {"compressorRatio", 18, 32, false, S::None},
      {"compressorAttack", 19, 20, false, S::None},
      {"compressorRelease", 20, 64, false, S::None},
      {"compressorOutputGain", 21, 64, true, S::None},
  };
}

}  // namespace

// The local static is initialised once, even with concurrent first calls, and the returned
// reference stays valid until program exit.
const std::vector<ParameterInfo>& patchParameters() {
  static const std::vector<ParameterInfo> p = buildPatchParameters();
  return p;
}

const std::vector<ParameterInfo>& globalParameters() {
  static const std::vector<ParameterInfo> p = buildGlobalParameters();
  return p;
}

// A name may share its value with another: FilterMode lists both bypass and off as 0, so a search
// by value that takes the first match finds bypass. DelayMixOff and HighCutOff name a single value
// each, leaving the rest of the range to numbers.
const std::vector<std::pair<const char*, int>>& symbolValues(ValueSymbols set) {
  static const std::vector<std::pair<const char*, int>> none, flag = {{"off", 0}, {"on", 1}},
      osc = {{"off", 0}, {"triangle", 1}, {"pulse", 2}, {"sine", 3}, {"noise", 4}, {"phasemod", 5}},
      filter = {{"bypass", 0}, {"off", 0}, {"lowpass", 1}, {"bandpass", 2}, {"highpass", 3}, {"notch", 4}, {"peak", 5}},
      routing = {{"single", 0}, {"serial", 1}, {"parallel", 2}},
      dist = {{"off", 0},     {"arctan", 1},   {"clip", 2},     {"crush", 3}, {"decimate", 4},
              {"lowpass", 5}, {"bandpass", 6}, {"highpass", 7}, {"notch", 8}, {"peak", 9}},
      wave = {{"saw", 0}, {"triangle", 1}, {"square", 2}, {"sine", 3}, {"sah", 4}},
      polarity = {{"positive", 0}, {"negative", 1}, {"bipolar", 2}},
      order = {{"distortionFirst", 0}, {"delayFirst", 1}},
      comp = {{"off", 0}, {"peak", 1}, {"rms", 2}},
      delayOff = {{"off", 64}},
      highCutOff = {{"off", 127}};
  // Without a default label, compilers can warn when a new enumerator has no case here.
  switch (set) {
    case ValueSymbols::None: return none;
    case ValueSymbols::Flag: return flag;
    case ValueSymbols::OscMode: return osc;
    case ValueSymbols::FilterMode: return filter;
    case ValueSymbols::Routing: return routing;
    case ValueSymbols::DistType: return dist;
    case ValueSymbols::LfoWave: return wave;
    case ValueSymbols::Polarity: return polarity;
    case ValueSymbols::EffectOrder: return order;
    case ValueSymbols::CompMode: return comp;
    case ValueSymbols::DelayMixOff: return delayOff;
    case ValueSymbols::HighCutOff: return highCutOff;
  }
  // Reached only when set holds a number that matches no enumerator.
  return none;
}

std::string pitchName(int note) {
  static const char* names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // This check also protects the array access below, since a negative note would give a negative
  // remainder. Note 128 becomes "n128".
  if (note < 0 || note > 127) return "n" + std::to_string(note);
  // Octaves start at C and note 0 lies in octave -1: 127 gives 127 % 12 = 7 and 127 / 12 - 1 = 9,
  // so "G9".
  return std::string(names[note % 12]) + std::to_string(note / 12 - 1);
}

std::string durationText(uint32_t ticks) {
  // Zero is divisible by every base, so without this exit the second loop would spell it "/1*0".
  if (ticks == 0) return ":0";
  // plain note values 1/1 .. 1/64 of a whole note (512 ticks)
  for (uint32_t d = 1; d <= 64; d *= 2) {
    // 512 divides evenly by each d up to 64, so the bases run from 512 down to 8 without rounding.
    uint32_t base = 512 / d;
    if (ticks == base) return "/" + std::to_string(d);
    // Comparing doubled ticks with tripled base tests for one and a half times the base in whole
    // numbers: 192 * 2 = 128 * 3 gives "/4.".
    if (ticks * 2 == base * 3) return "/" + std::to_string(d) + ".";
  }
  // Runs only after plain and dotted values have failed. Longest base first yields the smallest
  // multiplier: 640 is no multiple of 512 or 256, but is 5 * 128, so "/4*5".
  for (uint32_t d = 1; d <= 64; d *= 2) {
    uint32_t base = 512 / d;
    // Multipliers stop at 16, so 136 ticks, which is 17 * 8, ends up as ":136".
    if (ticks % base == 0 && ticks / base <= 16) return "/" + std::to_string(d) + "*" + std::to_string(ticks / base);
  }
  return ":" + std::to_string(ticks);
}

}  // namespace kalidor
