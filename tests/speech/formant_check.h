// Goertzel measurement of the formants in speech output: the power of the harmonic of a known
// fundamental nearest to a frequency, and the checks that "ah" (700 and 1360 Hz) and then "iy"
// (250, 2320 and 3200 Hz) are heard.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace kalidor::test {

// Goertzel power at frequency f over samples [begin, end), Hann-windowed.
inline double goertzel(const std::vector<float>& x, size_t begin, size_t end, double f, double rate) {
  double w = 2.0 * M_PI * f / rate, coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    double h = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i - begin) / double(end - begin - 1));
    double s0 = x[i] * h + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The spectrum of a voiced segment sampled at the harmonics of its fundamental f0.
struct HarmonicSpectrum {
  const std::vector<float>& x;
  size_t begin, end;
  double f0, rate;
  // Power in dB of the harmonic nearest to f.
  double at(double f) const {
    double k = std::round(f / f0);
    if (k < 1) k = 1;
    return 10.0 * std::log10(goertzel(x, begin, end, k * f0, rate) + 1e-30);
  }
  // The strongest of the harmonics within f +- width.
  double around(double f, double width) const {
    double best = -1e30;
    for (double k = std::ceil((f - width) / f0); k * f0 <= f + width; ++k)
      if (k >= 1) best = std::max(best, at(k * f0));
    return best;
  }
};

// ah: mono samples [ahBegin, ahBegin + length) hold "ah", iy: [iyBegin, iyBegin + length) "iy",
// both voiced at the fundamental f0.
inline void expectAhThenIy(const std::vector<float>& x, size_t ahBegin, size_t iyBegin, size_t length,
                           double f0, double rate) {
  HarmonicSpectrum ah{x, ahBegin, ahBegin + length, f0, rate};
  HarmonicSpectrum iy{x, iyBegin, iyBegin + length, f0, rate};
  // "ah": peaks at 700 and 1360 Hz above the valleys beside them.
  EXPECT_GT(ah.at(700) - ah.at(1000), 15.0);
  EXPECT_GT(ah.at(700) - ah.at(300), 10.0);
  EXPECT_GT(ah.at(1360) - ah.around(1150, 50), 3.0);
  EXPECT_GT(ah.at(1360) - ah.at(1800), 6.0);
  // "iy": peaks at 250, 2320 and 3200 Hz with deep valleys between them.
  EXPECT_GT(iy.around(250, 60) - iy.at(1000), 20.0);
  EXPECT_GT(iy.at(2320) - iy.at(1500), 20.0);
  EXPECT_GT(iy.at(2320) - iy.at(2700), 6.0);
  EXPECT_GT(iy.at(3200) - iy.at(2750), 6.0);
  // The formants moved: each vowel's formants are stronger there than in the other vowel.
  EXPECT_GT(ah.at(700) - iy.at(700), 20.0);
  EXPECT_GT(ah.at(1360) - iy.at(1360), 20.0);
  EXPECT_GT(iy.around(250, 60) - ah.around(250, 60), 3.0);
  EXPECT_GT(iy.at(2320) - ah.at(2320), 10.0);
  EXPECT_GT(iy.at(3200) - ah.at(3200), 6.0);
  for (double f : {700.0, 1360.0}) std::printf("ah %5.0f Hz: %6.1f dB (iy %6.1f dB)\n", f, ah.at(f), iy.at(f));
  for (double f : {250.0, 2320.0, 3200.0}) std::printf("iy %5.0f Hz: %6.1f dB (ah %6.1f dB)\n", f, iy.at(f), ah.at(f));
}

}  // namespace kalidor::test
