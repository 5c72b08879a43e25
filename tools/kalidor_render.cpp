// kalidor-render: renders songs to WAV files (or raw samples), bit for bit the same for the same
// command, as the player would play them after open and play.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "audio/pcm.h"
#include "player/song_player.h"
#include "player/song_timing.h"
#include "synth/synth.h"
#include "tools/lib/render_analysis.h"
#include "tools/builtin_args.h"
#include "tools/lib/wav.h"

namespace kalidor {
namespace {

const char* usage =
    "usage: kalidor-render SONG [-o FILE] [--seconds S] [--format s16|f32] [--seed N]\n"
    "                      [--spectrogram FILE.png] [--report]\n"
    "Renders a song (a built-in song number 1..10 or a song image file) to a WAV file at 44 100 Hz\n"
    "stereo, exactly as the player would play it.\n"
    "\n"
    "  -o FILE            output file (default: the song's name with .wav); - writes raw\n"
    "                     interleaved little-endian samples to standard output\n"
    "  --seconds S        length to render (default: a built-in song's stored length plus 2 s,\n"
    "                     an image file until 4 s after its last event)\n"
    "  --format s16|f32   16-bit PCM as the sound output converts it (default) or 32-bit float\n"
    "  --seed N           start of the fixed noise seed sequence (default: the standard one)\n"
    "  --spectrogram FILE write a log-frequency spectrogram of the render as a PNG picture\n"
    "  --report           print loudness, peak, clipping, silence and voice figures\n";

struct Options {
  std::string song;
  std::string output;
  double seconds = -1;
  WavFormat format = WavFormat::Pcm16;
  bool seedGiven = false;
  uint32_t seed = 0;
  std::string spectrogram;
  bool report = false;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "kalidor-render: %s (see kalidor-render --help)\n", message.c_str());
  return 2;
}

bool parseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == 0 && std::isfinite(value);
}

void progress(uint64_t done, uint64_t total) {
  if (total == 0) return;
  int width = 40;
  int filled = static_cast<int>(done * width / total);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
               static_cast<int>(done * 100 / total));
  if (done == total) std::fprintf(stderr, "\n");
}

}  // namespace
}  // namespace kalidor

int main(int argc, char** argv) {
  using namespace kalidor;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "-o") {
      const char* v = value("-o");
      if (!v) return usageError("-o needs a file name");
      o.output = v;
    } else if (a == "--seconds") {
      const char* v = value("--seconds");
      if (!v || !parseNumber(v, o.seconds) || o.seconds < 0 || o.seconds > 36000)
        return usageError("--seconds needs a number of seconds from 0 to 36000");
    } else if (a == "--format") {
      const char* v = value("--format");
      if (v && std::strcmp(v, "s16") == 0) o.format = WavFormat::Pcm16;
      else if (v && std::strcmp(v, "f32") == 0) o.format = WavFormat::Float32;
      else return usageError("--format is s16 or f32");
    } else if (a == "--seed") {
      const char* v = value("--seed");
      double s;
      if (!v || !parseNumber(v, s) || s < 0 || s > 4294967295.0 || s != std::floor(s))
        return usageError("--seed needs a whole number from 0 to 4294967295");
      o.seedGiven = true;
      o.seed = static_cast<uint32_t>(s);
    } else if (a == "--spectrogram") {
      const char* v = value("--spectrogram");
      if (!v) return usageError("--spectrogram needs a file name");
      o.spectrogram = v;
    } else if (a == "--report") {
      o.report = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usageError("unknown option " + a);
    } else if (o.song.empty()) {
      o.song = a;
    } else {
      return usageError("only one song can be rendered at a time");
    }
  }
  if (o.song.empty()) return usageError("no song given");

  SongArgument song;
  std::string error;
  if (!loadSongArgument(o.song, song, error)) {
    std::fprintf(stderr, "kalidor-render: %s\n", error.c_str());
    return 1;
  }
  auto player = std::make_unique<SongPlayer>(o.seedGiven ? SeedSource::fixed(o.seed) : SeedSource::fixed());
  ReadError readError;
  if (!player->load(song.bytes.data(), song.bytes.size(), &readError)) {
    std::fprintf(stderr, "kalidor-render: %s: %s\n", o.song.c_str(), readError.message.c_str());
    return 1;
  }
  uint64_t totalFrames;
  if (o.seconds >= 0) {
    totalFrames = static_cast<uint64_t>(std::llround(o.seconds * 44100.0));
  } else if (song.builtinNumber != 0) {
    totalFrames = uint64_t(song.lengthSeconds + 2) * 44100;
  } else {
    uint32_t last = songLastEventTick(player->image, player->index());
    totalFrames = songFramesAtTick(player->image, player->index(), last) + 4 * 44100;
  }
  if (totalFrames > 0xFFFFFFFFull / 8) {
    std::fprintf(stderr, "kalidor-render: %s: the song is too long to render to one file\n", o.song.c_str());
    return 1;
  }

  if (o.output.empty()) {
    std::string base = song.builtinNumber != 0 ? "song" + std::to_string(song.builtinNumber) : song.title;
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    o.output = base + ".wav";
  }
  bool raw = o.output == "-";
  FILE* out = raw ? stdout : std::fopen(o.output.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "kalidor-render: cannot create %s\n", o.output.c_str());
    return 1;
  }
  if (!raw) {
    std::vector<uint8_t> header = wavHeader(o.format, static_cast<uint32_t>(totalFrames));
    std::fwrite(header.data(), 1, header.size(), out);
  }
  bool keep = o.report || !o.spectrogram.empty();
  std::vector<float> all;
  if (keep) all.reserve(static_cast<size_t>(totalFrames) * 2);
  RenderFacts facts;
  facts.title = song.title;

  bool showProgress = !raw && isatty(STDERR_FILENO);
  player->play();
  constexpr uint32_t chunk = 4096;
  static StereoFrame frames[chunk];
  static int16_t pcm[chunk * 2];
  std::clock_t cpuStart = std::clock();
  uint64_t done = 0;
  int lastPercent = -1;
  while (done < totalFrames) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, totalFrames - done));
    player->render(frames, n);
    const float* f = &frames[0].left;
    if (keep) all.insert(all.end(), f, f + 2 * n);
    if (o.report) {
      int32_t usage[17];
      player->synth().getVoiceUsage(usage);
      for (int c = 0; c < 16; ++c) facts.mostVoices[c] = std::max(facts.mostVoices[c], usage[c]);
    }
    size_t written;
    if (o.format == WavFormat::Pcm16) {
      convertToPcm16(f, pcm, 2 * n, 32768.0f);
      written = std::fwrite(pcm, sizeof(int16_t), 2 * n, out);
    } else {
      written = std::fwrite(f, sizeof(float), 2 * n, out);
    }
    if (written != 2 * n) {
      std::fprintf(stderr, "kalidor-render: cannot write %s\n", o.output.c_str());
      return 1;
    }
    done += n;
    int percent = static_cast<int>(done * 100 / totalFrames);
    if (showProgress && percent != lastPercent) {
      progress(done, totalFrames);
      lastPercent = percent;
    }
  }
  facts.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  facts.secondsRendered = double(totalFrames) / 44100.0;
  if (raw ? std::fflush(out) != 0 : std::fclose(out) != 0) {
    std::fprintf(stderr, "kalidor-render: cannot write %s\n", o.output.c_str());
    return 1;
  }
  if (!o.spectrogram.empty() && !writeSpectrogram(all, o.spectrogram, error)) {
    std::fprintf(stderr, "kalidor-render: %s\n", error.c_str());
    return 1;
  }
  if (o.report) printReport(all, facts);
  return 0;
}
