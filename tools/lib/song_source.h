// Shared pieces of the song source language: the parameter tables of patches and globals, pitch
// names and duration spelling. Used by the compiler and by the MIDI importer that writes sources.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

enum class ValueSymbols { None, Flag, OscMode, FilterMode, Routing, DistType, LfoWave, Polarity, EffectOrder,
                          CompMode, DelayMixOff, HighCutOff };

struct ParameterInfo {
  const char* name;
  int index;        // patch byte 0..83, or global index 0..21
  uint8_t defaultValue;
  bool centred;     // accepts +N / -N meaning 64 + N
  ValueSymbols symbols;
};

// The 84 voice and channel parameters of a patch, in byte order.
const std::vector<ParameterInfo>& patchParameters();
// The 22 global parameters, in block order.
const std::vector<ParameterInfo>& globalParameters();
// The symbolic names of a value set as (name, value) pairs.
const std::vector<std::pair<const char*, int>>& symbolValues(ValueSymbols set);

// "C4" for 60 (MIDI naming, sharps).
std::string pitchName(int note);
// A duration in ticks (128 per quarter) in source spelling: "/4", "/8.", "/4*3", ":37".
std::string durationText(uint32_t ticks);

}  // namespace kalidor
