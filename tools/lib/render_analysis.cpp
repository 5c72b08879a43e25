// The spectrogram picture and the loudness report of kalidor-render.
#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/pcm.h"
#include "tools/lib/picture.h"
#include "tools/lib/render_analysis.h"

namespace kalidor {

namespace {

constexpr double sampleRate = 44100.0;

// Rounds to whole seconds first, so 59.6 becomes 1:00 and not 0:60.
std::string clockText(double seconds) {
  int s = static_cast<int>(std::lround(seconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
  return buf;
}

// Blends linearly between seven evenly spaced colours: 0.5 scales to 3.0 and gives the fourth one
// exactly. The index stops at the last but one, so 1.0 becomes the final pair with a fraction of 1
// and reads no colour past the end.
Rgb heat(double v) {  // 0..1
  static const Rgb stops[] = {{0, 0, 0}, {20, 10, 90}, {110, 20, 140}, {200, 40, 60}, {245, 130, 20}, {250, 220, 60}, {255, 255, 255}};
  constexpr int n = sizeof stops / sizeof stops[0];
  v = std::clamp(v, 0.0, 1.0) * (n - 1);
  int i = std::min(static_cast<int>(v), n - 2);
  double f = v - i;
  auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
  return {mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g), mix(stops[i].b, stops[i + 1].b)};
}

}  // namespace

// Each pixel column is one Fourier transform of the mono mix around that column's moment, and each
// pixel row is a frequency on a logarithmic scale. Fails with a message when there are no frames,
// which also keeps the divisions by the duration below valid.
bool writeSpectrogram(const std::vector<float>& interleaved, const std::string& path, std::string& error) {
  size_t frames = interleaved.size() / 2;
  if (frames == 0) {
    error = "the spectrogram needs rendered sound, and nothing was rendered";
    return false;
  }
  const double seconds = frames / sampleRate;
  const int fftSize = 4096;
  // Eight pixels per second: 100 s gives 800. Sounds under 50 s are stretched to 400 columns,
  // those over 250 s squeezed into 2000.
  const int plotWidth = std::clamp(static_cast<int>(std::lround(seconds * 8)), 400, 2000);
  const int plotHeight = 360;
  const int left = 56, top = 22, bottom = 30, right = 12;
  const double fMin = 20, fMax = 20000;

  std::vector<float> window(fftSize);
  double windowSum = 0;
  for (int i = 0; i < fftSize; ++i) {
    // A Hann window fades each excerpt at both ends, which limits the smearing of a tone over
    // neighbouring bins. Its sum is kept because the magnitudes are divided by it later.
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (fftSize - 1)));
    windowSum += window[i];
  }
  // Memory from the FFTW allocators must go back through fftwf_free. The plan is tied to these two
  // buffers, so the loop refills the same input for each column.
  float* in = fftwf_alloc_real(fftSize);
  fftwf_complex* out = fftwf_alloc_complex(fftSize / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(fftSize, in, out, FFTW_ESTIMATE);

  Picture pic(left + plotWidth + right, top + plotHeight + bottom, Rgb{24, 24, 28});
  std::vector<double> magnitude(fftSize / 2 + 1);
  const double binHz = sampleRate / fftSize;
  for (int x = 0; x < plotWidth; ++x) {
    double centre = (x + 0.5) * frames / plotWidth;
    // The excerpt is centred on the column, so it can begin before the sound or run past its end;
    // frames outside count as silence.
    long start = static_cast<long>(centre) - fftSize / 2;
    for (int i = 0; i < fftSize; ++i) {
      long k = start + i;
      float s = 0;
      if (k >= 0 && static_cast<size_t>(k) < frames) s = 0.5f * (interleaved[2 * k] + interleaved[2 * k + 1]);
      in[i] = s * window[i];
    }
    fftwf_execute(plan);
    for (int b = 0; b <= fftSize / 2; ++b)
      magnitude[b] = std::hypot(out[b][0], out[b][1]) * 2.0 / windowSum;
    for (int y = 0; y < plotHeight; ++y) {
      // The top row is 20 kHz and the bottom row 20 Hz. fLow and fHigh lie half a row below and
      // above, so that neighbouring rows meet without a gap.
      double t = double(plotHeight - 1 - y) / (plotHeight - 1);
      double f = fMin * std::pow(fMax / fMin, t);
      double fLow = fMin * std::pow(fMax / fMin, t - 0.5 / (plotHeight - 1));
      double fHigh = fMin * std::pow(fMax / fMin, t + 0.5 / (plotHeight - 1));
      int b0 = static_cast<int>(std::ceil(fLow / binHz)), b1 = static_cast<int>(std::floor(fHigh / binHz));
      double m;
      // High rows cover several bins and take the loudest, so a narrow peak is not lost: near 10
      // kHz a row spans about 190 Hz, some 18 bins of 10.8 Hz. Low rows can fall between two bins
      // and interpolate: 20 Hz lies at bin position 1.86.
      if (b1 >= b0) {
        m = 0;
        for (int b = b0; b <= b1 && b <= fftSize / 2; ++b) m = std::max(m, magnitude[b]);
      } else {
        double pos = f / binHz;
        int b = std::min(static_cast<int>(pos), fftSize / 2 - 1);
        double frac = pos - b;
        m = magnitude[b] * (1 - frac) + magnitude[b + 1] * frac;
      }
      // The tiny addend keeps the logarithm finite for silence. The colour scale runs from -100 dB
      // to 0 dB, so -50 dB lands at 0.5.
      double db = 20 * std::log10(m + 1e-12);
      pic.set(left + x, top + y, heat((db + 100) / 100));
    }
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);

  const Rgb ink{210, 210, 210}, grid{90, 90, 100};
  pic.text(left, 7, "SPECTROGRAM  (LOG FREQUENCY, -100..0 DB)", ink);
  // frequency axis
  const double marks[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  for (double f : marks) {
    int y = top + static_cast<int>(std::lround((plotHeight - 1) * (1 - std::log(f / fMin) / std::log(fMax / fMin))));
    pic.hline(left - 5, left - 1, y, ink);
    for (int x = left; x < left + plotWidth; x += 4) pic.blend(x, y, grid, 0.6f);
    char buf[16];
    if (f >= 1000) std::snprintf(buf, sizeof buf, "%gK", f / 1000);
    else std::snprintf(buf, sizeof buf, "%g", f);
    pic.text(left - 7 - Picture::textWidth(buf), y - 3, buf, ink);
  }
  pic.text(4, top + plotHeight / 2 - 3, "HZ", ink);
  // time axis
  const double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600};
  double step = steps[9];
  // Takes the first step that puts labels at least 70 pixels apart: at 8 pixels per second 5 s
  // gives 40, so 10 s with 80 is used. Very long sounds keep the largest step.
  for (double s : steps)
    if (s * plotWidth / seconds >= 70) {
      step = s;
      break;
    }
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    int x = left + static_cast<int>(std::lround(t / seconds * (plotWidth - 1)));
    pic.vline(x, top + plotHeight, top + plotHeight + 4, ink);
    std::string label = clockText(t);
    pic.text(x - Picture::textWidth(label) / 2, top + plotHeight + 8, label, ink);
  }
  pic.hline(left, left + plotWidth - 1, top + plotHeight, ink);
  pic.vline(left - 1, top, top + plotHeight, ink);
  return writePng(pic, path, error);
}

// Prints to stdout: loudness from libebur128, then peak, clipping, silence and voices from a
// direct pass over the samples and the facts handed in.
void printReport(const std::vector<float>& interleaved, const RenderFacts& facts) {
  size_t frames = interleaved.size() / 2;
  std::printf("song: %s\n", facts.title.c_str());
  std::printf("rendered: %.2f s\n", facts.secondsRendered);
  ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA);
  // Minus infinity stays in place when the meter cannot be created, and the report then takes the
  // silent branch.
  double integrated = -HUGE_VAL, range = 0;
  if (st != nullptr) {
    if (frames > 0) ebur128_add_frames_float(st, interleaved.data(), frames);
    ebur128_loudness_global(st, &integrated);
    ebur128_loudness_range(st, &range);
    ebur128_destroy(&st);
  }
  if (std::isfinite(integrated)) std::printf("integrated loudness: %.1f LUFS\n", integrated);
  else std::printf("integrated loudness: -inf LUFS (silent)\n");
  std::printf("loudness range: %.1f LU\n", std::isfinite(range) ? range : 0.0);

  double peak = 0;
  size_t clipped = 0;
  for (float s : interleaved) {
    peak = std::max(peak, static_cast<double>(std::fabs(s)));
    // Counts the samples whose converted value sits exactly on the positive or negative limit.
    int16_t v = convertSampleToPcm16(s, 32768.0f);
    if (v == pcmLimit || v == -pcmLimit) ++clipped;
  }
  if (peak > 0) std::printf("sample peak: %.4f (%.1f dBFS)\n", peak, 20 * std::log10(peak));
  else std::printf("sample peak: 0 (-inf dBFS)\n");
  std::printf("samples at the clip (+-32600): %zu\n", clipped);

  // silence: both sides below -80 dBFS
  const float threshold = 1e-4f;
  size_t longest = 0, longestStart = 0, run = 0, runStart = 0;
  for (size_t i = 0; i < frames; ++i) {
    if (std::fabs(interleaved[2 * i]) < threshold && std::fabs(interleaved[2 * i + 1]) < threshold) {
      if (run == 0) runStart = i;
      // The strict comparison keeps the earliest of several equally long silences. The longest run
      // is updated while it grows, so a silence that lasts to the end is counted too.
      if (++run > longest) {
        longest = run;
        longestStart = runStart;
      }
    } else {
      run = 0;
    }
  }
  std::printf("longest silence (below -80 dBFS): %.2f s", longest / sampleRate);
  if (longest > 0) std::printf(" from %.2f s", longestStart / sampleRate);
  std::printf("\n");

  std::printf("most voices at once:");
  bool any = false;
  for (int c = 0; c < 16; ++c)
    if (facts.mostVoices[c] > 0) {
      std::printf(" ch%d %d", c + 1, facts.mostVoices[c]);
      any = true;
    }
  std::printf("%s\n", any ? "" : " none");
  // The speed is a division by the processor time, so a measured time of 0 takes the other branch.
  if (facts.cpuSeconds > 0)
    std::printf("render speed: %.1f x real time (%.2f s of processor time)\n", facts.secondsRendered / facts.cpuSeconds, facts.cpuSeconds);
  else
    std::printf("render speed: too fast to measure\n");
}

}  // namespace kalidor
