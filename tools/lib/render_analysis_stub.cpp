/*
 * Answers both analysis calls without analysing: the spectrogram request fails with a message, the
 * report prints a notice to stderr.
 */
#include <cstdio>

#include "tools/lib/render_analysis.h"

namespace kalidor {

bool writeSpectrogram(const std::vector<float>&, const std::string&, std::string& error) {
  error = "the spectrogram is not built yet";
  return false;
}
void printReport(const std::vector<float>&, const RenderFacts&) {
  std::fprintf(stderr, "kalidor-render: the report is not built yet\n");
}

}  // namespace kalidor
