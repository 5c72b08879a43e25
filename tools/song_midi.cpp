// kalidor-song export-midi SONG -o FILE.mid and import-midi FILE.mid --patches LIB -o SRC.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/lib/files.h"
#include "tools/lib/midi.h"
#include "tools/lib/song_compiler.h"
#include "tools/song_commands.h"
#include "tools/song_common.h"

namespace kalidor {

// Takes exactly three arguments in fixed order, song, "-o" and output. The song is loaded through
// loadSongEvents, so a .ks source can be exported without compiling it to disk first.
int commandExportMidi(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-o") != 0) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song export-midi SONG -o FILE.mid\n");
    return 2;
  }
  SongData song;
  std::string title, error;
  if (!loadSongEvents(argv[0], song, title, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> midi = writeMidiFile(song, title);
  if (!writeFile(argv[2], midi.data(), midi.size(), error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Arguments may come in any order. A second input name, an unknown option or an option without its
// value clears input and ends the loop, so that one check below covers bad and missing arguments
// alike.
int commandImportMidi(int argc, char** argv) {
  std::string input, patches, output;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--patches" && i + 1 < argc) patches = argv[++i];
    else if (a == "-o" && i + 1 < argc) output = argv[++i];
    else if (input.empty() && (a.empty() || a[0] != '-')) input = a;
    else input.clear(), output.clear(), i = argc;
  }
  if (input.empty() || patches.empty() || output.empty()) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song import-midi FILE.mid --patches LIB -o SRC\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!readFile(input, bytes, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> names;
  if (!listPatchNames(patches, names, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  // Checked before the import, so an empty library gets a message naming it.
  if (names.empty()) {
    std::fprintf(stderr, "kalidor-song: %s defines no patch; the imported channels need at least one\n", patches.c_str());
    return 1;
  }
  // the include as seen from the source's directory
  namespace fs = std::filesystem;
  // Passing an error code makes these filesystem calls report failure through ec instead of
  // throwing.
  std::error_code ec;
  fs::path outDir = fs::absolute(fs::path(output), ec).parent_path();
  fs::path lib = fs::absolute(fs::path(patches), ec);
  // With output songs/a.ks and library lib/p.ks, the include becomes "../lib/p.ks", with forward
  // slashes on every platform.
  std::string include = fs::relative(lib, outDir, ec).generic_string();
  // Where no relative path exists, the library's path as computed above is used instead.
  if (ec || include.empty()) include = lib.generic_string();
  std::string title = fs::path(input).stem().string();
  // The title comes from the input's file name, which may contain double quotes; they become
  // single quotes before importMidi gets it.
  for (char& c : title)
    if (c == '"') c = '\'';
  MidiImport result;
  if (!importMidi(bytes, names, include, title, result, error)) {
    std::fprintf(stderr, "kalidor-song: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  // These are notices, not failures: the source is still written and the status can be 0.
  for (const std::string& m : result.messages) std::fprintf(stderr, "kalidor-song: %s: not carried over: %s\n", input.c_str(), m.c_str());
  if (!writeFile(output, result.source.data(), result.source.size(), error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kalidor
