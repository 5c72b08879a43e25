// Bodies of the fuzz targets for the text inputs: the song source compiler, the MIDI importer and the
// speech text sequencer (see harness.h for the image and event targets).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "tests/fuzz/harness.h"
#include "tools/lib/song_compiler.h"

#include <unistd.h>

#ifndef KALIDOR_SOURCE_DIR
#define KALIDOR_SOURCE_DIR "."
#endif

namespace kalidor::fuzz {

// A private copy of the built-in patch libraries (data/songs/*.kpl), made once per process, as the
// folder that the sources under test live in: a library edited while a fuzzer runs cannot change
// the answers half way.
inline const std::string& libraryFolder() {
  static const std::string folder = [] {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("kalidor-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fs::path(KALIDOR_SOURCE_DIR) / "data/songs"))
      if (e.path().extension() == ".kpl") fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
    static std::string made = dir.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return dir.string() + "/";
  }();
  return folder;
}

// True when an include of the source leaves the folder of the built-in sources (an absolute path or
// ".."): such an input could make the compiler read /dev/zero and is not run.
inline bool includesOutside(const std::string& text) {
  for (size_t at = text.find("include"); at != std::string::npos; at = text.find("include", at + 1)) {
    size_t i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    size_t close = text.find_first_of("\"\n", i + 1);
    std::string rel = text.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
    if ((!rel.empty() && rel[0] == '/') || rel.find("..") != std::string::npos) return true;
  }
  return false;
}

// Every accumulated value of every column of an accepted image stays in 0..127, so that no data
// byte of the event stream can be taken for a status byte.
inline void checkAccumulatedValues(const uint8_t* image, const SongIndex& ix) {
  auto column = [&](const ColumnInfo& c, int planes) {
    uint8_t value[2] = {0, 0};
    const uint8_t* p = image + c.position;
    for (uint32_t i = 0; i < c.count; ++i) {
      for (int j = 0; j < planes; ++j) {
        value[j] = static_cast<uint8_t>(value[j] + p[(3 + j) * size_t(c.count) + i]);
        check(value[j] <= 127, "compiled image: an accumulated value above 127");
      }
    }
  };
  for (const ChannelIndex& ch : ix.channels) {
    if (ch.notes.count == 0) continue;
    column(ch.notes, 2);
    column(ch.programs, 1);
    column(ch.bends, 2);
    for (const ColumnInfo& c : ch.controllers) column(c, 1);
  }
}

// Target song_source: the song source compiler on any text, as a file beside a copy of the
// built-in patch libraries (so that includes of them work). What it accepts, the reader must accept,
// with every accumulated value in 0..127, and a second compile gives the same bytes.
inline int songSource(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (includesOutside(text)) return 0;
  const std::string path = libraryFolder() + "fuzz-input.ks";
  std::vector<uint8_t> image;
  std::string error;
  if (!compileSongText(text, path, image, error)) {
    check(!error.empty(), "compiler: a failure without a message");
    return 0;
  }
  SongIndex ix{};
  ReadError err;
  if (!readSongImage(image.data(), image.size(), ix, &err)) fail("compiled image rejected by the reader:", err.message.c_str());
  checkIndex(image.data(), image.size(), ix);
  checkAccumulatedValues(image.data(), ix);
  std::vector<uint8_t> again;
  check(compileSongText(text, path, again, error) && again == image, "compiler: not deterministic");
  return 0;
}

// Target midi: the MIDI importer on any bytes, with the patches of the built-in synthesizer
// library. An imported source must compile, and the compiled image must be accepted.
inline int midi(const uint8_t* data, size_t size) {
  const std::string& dir = libraryFolder();
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    std::string error;
    if (!listPatchNames(libraryFolder() + "synths.kpl", n, error) || n.empty()) fail("the patch library does not list:", error.c_str());
    return n;
  }();
  std::vector<uint8_t> bytes(data, data + size);
  MidiImport result;
  std::string error;
  if (!importMidi(bytes, names, "synths.kpl", "fuzz", result, error)) {
    check(!error.empty(), "MIDI import: a failure without a message");
    return 0;
  }
  std::vector<uint8_t> image;
  // (Found here: files with events more than 2^24 ticks apart once imported into sources that the
  // compiler refused; the importer now refuses them itself. Inputs: corpus/midi/finding-m1-*.)
  if (!compileSongText(result.source, dir + "fuzz-midi.ks", image, error))
    fail("an imported MIDI file gives a source that does not compile:", error.c_str());
  SongIndex ix{};
  ReadError err;
  if (!readSongImage(image.data(), image.size(), ix, &err)) fail("compiled import rejected by the reader:", err.message.c_str());
  checkAccumulatedValues(image.data(), ix);
  return 0;
}

// Target speech: the phoneme text sequencer and the formant voice on any texts and any order of
// notes, controllers and blocks. Input: a count byte k (0..8), k texts each ended by NUL (the last
// one may end with the input), then operations, one byte each with its arguments after it.
inline int speech(const uint8_t* data, size_t size) {
  size_t p = 0;
  std::vector<std::string> owned;
  if (p < size) {
    uint32_t k = data[p++] % 9;
    for (uint32_t i = 0; i < k && p < size; ++i) {
      std::string t;
      while (p < size && data[p] != 0) t.push_back(static_cast<char>(data[p++]));
      if (p < size) ++p;
      owned.push_back(t);
    }
  }
  const char* texts[speechSlots] = {};
  for (size_t i = 0; i < owned.size(); ++i) texts[i] = owned[i].c_str();
  // Slots past the texts: null (empty) in the low ones, the default space in the last.
  texts[speechSlots - 1] = " ";

  auto s = std::make_unique<SpeechSynth>();
  s->setSampleRate(44100);
  s->init();
  s->setTexts(texts);
  const int n = 128;
  float buffer[2 * maxBlockLength];
  uint32_t phase = 0;
  // At most 3000 blocks (about 8.7 s) per input, the run-out included, to keep executions short.
  int blocksLeft = 3000;
  auto block = [&]() {
    if (blocksLeft <= 0) return;
    --blocksLeft;
    s->updateBlock();
    // The voices' sum as input: a saw of moderate level on the left samples.
    for (int i = 0; i < n; ++i) {
      phase += 40000000u;
      buffer[2 * i] = static_cast<float>(static_cast<int32_t>(phase)) * (0.5f / 2147483648.0f);
      buffer[2 * i + 1] = 0.0f;
    }
    s->render(buffer, n);
    checkFrames(buffer, 2 * n, "non-finite speech output");
  };
  auto arg = [&]() -> uint32_t { return p < size ? data[p++] : 0; };
  uint32_t ops = 0;
  while (p < size && ops < 4096 && blocksLeft > 345) {
    ++ops;
    switch (data[p++] & 7) {
      case 0: s->noteOn(); break;
      case 1: s->noteOff(); break;
      case 2: {
        int number = static_cast<int>(arg() % 8);
        int value = static_cast<int>(arg() & 0x7F);
        s->controller(number, value);
        break;
      }
      case 3: block(); break;
      case 4:
        for (uint32_t i = 0, m = 1 + arg() % 64; i < m; ++i) block();
        break;
      case 5: s->selectText(static_cast<int>(arg() & 0x7F)); break;
      case 6:
        s->init();
        s->setTexts(texts);
        break;
      default:
        s->noteOn();
        for (uint32_t i = 0, m = 1 + arg() % 16; i < m; ++i) block();
        s->noteOff();
        break;
    }
  }
  // Let the texts run on for a second of blocks.
  for (int i = 0; i < 345; ++i) block();
  return 0;
}

}  // namespace kalidor::fuzz
