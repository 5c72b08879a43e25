// What kalidor-render can tell about a rendered song besides its samples: a spectrogram picture
// and a loudness and level report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

struct RenderFacts {
  std::string title;
  double secondsRendered = 0;
  double cpuSeconds = 0;
  int32_t mostVoices[16] = {};  // most voices in use at once, per channel
};

// interleaved: 44 100 Hz stereo floats as the engine produced them.
bool writeSpectrogram(const std::vector<float>& interleaved, const std::string& path, std::string& error);
void printReport(const std::vector<float>& interleaved, const RenderFacts& facts);

}  // namespace kalidor
