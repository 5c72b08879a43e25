// kalidor-render: renders songs to WAV files (or raw samples), bit for bit the same for the same
// command, as the player would play them after open and play.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <filesystem>
#include <atomic>
#include <algorithm>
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
    "                      [--spectrogram FILE.png] [--report] [--checksum]\n"
    "       kalidor-render --bench [SONG...]\n"
    "       kalidor-render --all DIR\n"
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
    "  --report           print loudness, peak, clipping, silence and voice figures\n"
    "  --checksum         print a checksum of the 16-bit samples (FNV-1a, 64 bits)\n"
    "  --bench [SONG...]  render songs (all ten by default) to memory and print seconds of audio,\n"
    "                     seconds of CPU and the multiple of real time, per song and in total\n"
    "  --all DIR          render the ten songs to DIR/songNN.wav, all at once on every core\n";

struct Options {
  std::string song;
  std::string output;
  // Negative means not given, because 0 is a valid length and yields no frames.
  double seconds = -1;
  WavFormat format = WavFormat::Pcm16;
  // Kept apart from seed because 0 is itself an accepted seed.
  bool seedGiven = false;
  uint32_t seed = 0;
  std::string spectrogram;
  bool report = false;
  bool checksum = false;
};

// CPU time of the calling thread alone, so waiting and the work of other threads do not count.
double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Takes the running hash and returns it advanced, so hashing chunk by chunk gives the same value
// as one pass over all the bytes. Samples are hashed as they lie in memory, in the host's byte
// order.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= p[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// The frames to render of a song: a built-in song's stored length plus 2 seconds, an image file
// until 4 seconds after its last event.
uint64_t defaultFrames(const SongArgument& song, const SongPlayer& player) {
  // A stored length of 180 s gives 182 * 44100 = 8026200 frames. The other branch reads the
  // player's image and index, so the player must have loaded the song before this call.
  if (song.builtinNumber != 0) return uint64_t(song.lengthSeconds + 2) * 44100;
  uint32_t last = songLastEventTick(player.image, player.songIndex);
  return songFramesAtTick(player.image, player.songIndex, last) + 4 * 44100;
}

// Renders a whole song to memory (nothing kept) and returns the CPU seconds it took.
double benchSong(const SongArgument& song, uint64_t& frames, std::string& error) {
  auto player = std::make_unique<SongPlayer>();
  ReadError readError;
  if (!player->load(song.bytes.data(), song.bytes.size(), &readError)) {
    error = readError.message;
    // CPU time cannot be negative, so -1 tells runBench that the song did not load.
    return -1;
  }
  frames = defaultFrames(song, *player);
  std::vector<StereoFrame> buffer(4096);
  // The clock starts after loading and allocation, so the figure covers play and render alone.
  double start = threadCpuSeconds();
  player->play();
  for (uint64_t done = 0; done < frames;) {
    // The last chunk is cut to what is left: 10000 frames render as 4096, 4096 and 1808.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(4096, frames - done));
    player->render(buffer.data(), n);
    done += n;
  }
  return threadCpuSeconds() - start;
}

// Renders a whole song into a 16-bit WAV file on the calling thread, with an engine of its own.
bool renderToWav(const SongArgument& song, const std::string& path, std::string& error) {
  auto player = std::make_unique<SongPlayer>();
  ReadError readError;
  if (!player->load(song.bytes.data(), song.bytes.size(), &readError)) {
    error = readError.message;
    return false;
  }
  uint64_t frames = defaultFrames(song, *player);
  // The file is opened after the song has loaded, so a bad song does not truncate an existing
  // file.
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  // The header states the length up front and is not revisited, so exactly this many frames must
  // follow it.
  std::vector<uint8_t> header = wavHeader(WavFormat::Pcm16, static_cast<uint32_t>(frames));
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::vector<StereoFrame> buffer(4096);
  std::vector<int16_t> pcm(8192);
  player->play();
  for (uint64_t done = 0; ok && done < frames;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(4096, frames - done));
    player->render(buffer.data(), n);
    // The frames are read as interleaved floats, which relies on left and right lying next to each
    // other in StereoFrame. Counts here are samples, two per frame, hence the 8192 entries of pcm.
    convertToPcm16(&buffer[0].left, pcm.data(), 2 * n, 32768.0f);
    ok = std::fwrite(pcm.data(), sizeof(int16_t), 2 * n, out) == 2 * n;
    done += n;
  }
  // fclose stands first so that the file is closed even after a failed write. Its result counts
  // too, since buffered data may fail to reach the disk only at this point.
  ok = std::fclose(out) == 0 && ok;
  if (!ok) error = "cannot write " + path;
  return ok;
}

// Loads all ten songs first, then lets worker threads draw song numbers from a shared counter and
// render them. The loaded songs are only read once the threads run. A failed render does not stop
// the others, but makes the exit status 1.
int runAll(const std::string& dir, const char*) {
  std::error_code ec;
  // A directory that already exists is not an error here, so ec stays clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kalidor-render: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<SongArgument> songs(10);
  for (int n = 1; n <= 10; ++n) {
    std::string error;
    if (!loadSongArgument(std::to_string(n), songs[n - 1], error)) {
      std::fprintf(stderr, "kalidor-render: %s\n", error.c_str());
      return 1;
    }
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> errors(10);
  // hardware_concurrency may return 0, so at least one worker is started; more than ten would have
  // nothing to do. Four cores give 4 workers, 64 give 10.
  unsigned workers = std::max(1u, std::min(10u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, and a worker ends when it draws 10 or
      // more.
      for (int i; (i = next.fetch_add(1)) < 10;) {
        char name[32];
        std::snprintf(name, sizeof name, "/song%02d.wav", i + 1);
        // Only the worker that drew i touches errors[i], so the strings need no lock; the shared
        // flag is atomic.
        if (!renderToWav(songs[i], dir + name, errors[i])) failed = true;
      }
    });
  }
  // The joins must come before errors is read. Messages then appear in song order, whatever order
  // the renders finished in.
  for (auto& t : threads) t.join();
  for (const std::string& e : errors)
    if (!e.empty()) std::fprintf(stderr, "kalidor-render: %s\n", e.c_str());
  return failed ? 1 : 0;
}

// Measures the songs one after another on this thread, so they do not compete with each other for
// a core. The first song that fails ends the run with status 1, after the rows already printed.
int runBench(const std::vector<std::string>& songs) {
  std::vector<std::string> list = songs;
  if (list.empty())
    for (int n = 1; n <= 10; ++n) list.push_back(std::to_string(n));
  double audio = 0, cpu = 0;
  std::printf("%-24s %10s %10s %10s\n", "song", "audio s", "cpu s", "x realtime");
  for (const std::string& arg : list) {
    SongArgument song;
    std::string error;
    if (!loadSongArgument(arg, song, error)) {
      std::fprintf(stderr, "kalidor-render: %s\n", error.c_str());
      return 1;
    }
    uint64_t frames = 0;
    double seconds = benchSong(song, frames, error);
    if (seconds < 0) {
      std::fprintf(stderr, "kalidor-render: %s: %s\n", arg.c_str(), error.c_str());
      return 1;
    }
    double length = double(frames) / 44100.0;
    std::printf("%-24s %10.1f %10.3f %10.1f\n", song.title.c_str(), length, seconds, length / seconds);
    audio += length;
    cpu += seconds;
  }
  // The total is all audio over all CPU time, not the mean of the rows: two songs of 100 s costing
  // 1 s and 3 s give 200 / 4 = 50.
  std::printf("%-24s %10.1f %10.3f %10.1f\n", "total", audio, cpu, audio / cpu);
  return 0;
}

// Status 2 marks a wrong command line, apart from the 1 used when loading, rendering or writing
// fails.
int usageError(const std::string& message) {
  std::fprintf(stderr, "kalidor-render: %s (see kalidor-render --help)\n", message.c_str());
  return 2;
}

// Accepts text only if strtod consumes it to the end: "12x" stops at the x, and "" consumes
// nothing. "inf" and "nan" do parse, so isfinite turns them away. value is overwritten even when
// the result is false.
bool parseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == 0 && std::isfinite(value);
}

// The carriage return redraws the bar in place, and the newline comes once at the end. At 50 of
// 200 frames the precision cuts the marks to 10, the width pads an empty string to 30 blanks, and
// the figure is 25%.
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
    // Consumes the next argument by advancing i, whatever it looks like, so "-o --report" names a
    // file. At the end of the list it returns null and leaves i alone.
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
      // Refusing negative input also keeps -1 free as the mark for "not given".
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
      // A double holds every 32-bit whole number exactly, so no seed is rounded on the way; the
      // floor test refuses 1.5.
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
    } else if (a == "--checksum") {
      o.checksum = true;
    } else if (a == "--bench") {
      // Everything after --bench is taken as a song, so a later option is refused rather than
      // interpreted.
      std::vector<std::string> songs(argv + i + 1, argv + argc);
      for (const std::string& song : songs)
        if (!song.empty() && song[0] == '-') return usageError("--bench takes only songs after it");
      return runBench(songs);
    } else if (a == "--all") {
      const char* v = value("--all");
      // value has already moved i onto the directory, so i + 1 equals argc only when nothing
      // follows it.
      if (!v || i + 1 != argc) return usageError("--all needs a directory and nothing after it");
      return runAll(v, argv[0]);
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
    // Rounds to the nearest frame: 1.5 s gives 66150.
    totalFrames = static_cast<uint64_t>(std::llround(o.seconds * 44100.0));
  } else {
    totalFrames = defaultFrames(song, *player);
  }
  // The limit is 536870911 frames, at 8 bytes for a stereo frame of two floats, which keeps the
  // sample data within a 32-bit byte count. It holds for both formats. --seconds 36000 passes the
  // option check but asks for 1587600000 frames and stops here.
  if (totalFrames > 0xFFFFFFFFull / 8) {
    std::fprintf(stderr, "kalidor-render: %s: the song is too long to render to one file\n", o.song.c_str());
    return 1;
  }

  if (o.output.empty()) {
    // Built-in song 3 goes to song3.wav and "tune.ks" to tune.wav. A dot in first place does not
    // count as an extension, so ".tune" becomes ".tune.wav". Titles of files carry no directory,
    // so the default output lands in the current one.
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
  // Samples are kept only for the report and the spectrogram, which need the whole render. Ten
  // minutes take 26460000 frames, or about 212 MB of floats; without them memory does not grow
  // with the length.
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
  // The standard FNV-1a start value, which is also the checksum printed for a render of zero
  // frames.
  uint64_t hash = 0xCBF29CE484222325ull;
  // -1 differs from any real percentage, so the first chunk draws the bar even at 0%.
  int lastPercent = -1;
  while (done < totalFrames) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, totalFrames - done));
    player->render(frames, n);
    const float* f = &frames[0].left;
    if (keep) all.insert(all.end(), f, f + 2 * n);
    if (o.report) {
      int32_t usage[17];
      player->synth().getVoiceUsage(usage);
      // Keeps the highest figure seen per channel, polled once after each chunk. Only the first 16
      // of the 17 entries are used.
      for (int c = 0; c < 16; ++c) facts.mostVoices[c] = std::max(facts.mostVoices[c], usage[c]);
    }
    size_t written;
    // A float render is converted as well when a checksum is wanted, so the checksum does not
    // depend on --format.
    if (o.format == WavFormat::Pcm16 || o.checksum) convertToPcm16(f, pcm, 2 * n, 32768.0f);
    if (o.checksum) hash = fnv1a(hash, pcm, sizeof(int16_t) * 2 * n);
    if (o.format == WavFormat::Pcm16) {
      written = std::fwrite(pcm, sizeof(int16_t), 2 * n, out);
    } else {
      written = std::fwrite(f, sizeof(float), 2 * n, out);
    }
    if (written != 2 * n) {
      std::fprintf(stderr, "kalidor-render: cannot write %s\n", o.output.c_str());
      return 1;
    }
    done += n;
    // The loop body runs only for a total above zero, so this cannot divide by zero. Comparing
    // with the last percentage limits the redraws to one per percent.
    int percent = static_cast<int>(done * 100 / totalFrames);
    if (showProgress && percent != lastPercent) {
      progress(done, totalFrames);
      lastPercent = percent;
    }
  }
  // std::clock counts the whole process, so conversion, hashing and writing are included besides
  // the synthesis.
  facts.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  facts.secondsRendered = double(totalFrames) / 44100.0;
  // Standard output is flushed but left open, because the report and checksum may still print to
  // it. Either call can reveal a write error that buffering had hidden.
  if (raw ? std::fflush(out) != 0 : std::fclose(out) != 0) {
    std::fprintf(stderr, "kalidor-render: cannot write %s\n", o.output.c_str());
    return 1;
  }
  // This runs once the audio output is complete, so a failure here leaves the rendered file in
  // place.
  if (!o.spectrogram.empty() && !writeSpectrogram(all, o.spectrogram, error)) {
    std::fprintf(stderr, "kalidor-render: %s\n", error.c_str());
    return 1;
  }
  if (o.report) printReport(all, facts);
  if (o.checksum) std::printf("%016llx\n", static_cast<unsigned long long>(hash));
  return 0;
}
