// kalidor-song: inspect, play, compile and convert songs.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "player/song_image.h"
#include "player/song_player.h"
#include "synth/patch.h"
#include "tools/builtin_args.h"
#include "tools/song_commands.h"

namespace kalidor {

namespace {

const char* usage =
    "usage: kalidor-song COMMAND [ARGS]\n"
    "Inspect, play, compile and convert Kalidor songs. SONG is a built-in song number 1..10 or the\n"
    "path of a song image file.\n"
    "\n"
    "  info SONG                           counts, blocks, patches and speech texts of a song image\n"
    "  events SONG                         every event pass as FRAME TICK: BYTES, in order\n"
    "  play SONG                           play a song through the sound device\n"
    "  compile SRC -o IMAGE                compile a song source into a song image\n"
    "  export-midi SONG -o FILE.mid        write a Standard MIDI File\n"
    "  import-midi FILE.mid --patches LIB -o SRC   turn a MIDI file into a song source\n"
    "  pianoroll SONG -o FILE.png          draw the notes of every channel over time\n";

// Prints the message itself, so callers just return 1. The positions in index are offsets into
// song.bytes, so song must stay alive and unchanged while index is used. Messages of the reader
// get the argument put in front.
bool loadImage(const char* arg, SongArgument& song, SongIndex& index) {
  std::string error;
  if (!loadSongArgument(arg, song, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return false;
  }
  ReadError readError;
  if (!readSongImage(song.bytes.data(), song.bytes.size(), index, &readError)) {
    std::fprintf(stderr, "kalidor-song: %s: %s\n", arg, readError.message.c_str());
    return false;
  }
  return true;
}

}  // namespace

// argc and argv start after the command name, so one argument means argc is 1. A wrong count
// returns 2 and a song that does not load returns 1.
int commandInfo(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song info SONG\n");
    return 2;
  }
  SongArgument song;
  SongIndex index{};
  if (!loadImage(argv[0], song, index)) return 1;
  const uint8_t* image = song.bytes.data();
  std::printf("song: %s\n", song.title.c_str());
  std::printf("image size: %zu bytes\n", song.bytes.size());
  std::printf("time division: %u ticks per quarter note\n", index.timeDivision);
  std::printf("end tick: %u\n", index.endTick);
  std::printf("tempo entries: %u\n", index.tempoCount);
  uint32_t tick = 0;
  for (uint32_t i = 0; i < index.tempoCount; ++i) {
    const uint8_t* t = image + index.tempoPosition;
    uint32_t n = index.tempoCount;
    // The tempo table is stored by column, not by entry: n low, n middle and n high bytes of the
    // tick distance, n 32-bit tempos, then three columns of n bytes. With n = 2, entry 1 takes its
    // distance from t[1], t[3] and t[5], its tempo from offset 10, and the rest from t[15], t[17]
    // and t[19]. Distances add up, so entries must be read in order.
    tick += t[i] | (t[n + i] << 8) | (t[2 * n + i] << 16);
    std::printf("  tick %u: %u us per quarter note, %u/%u, %u\n", tick, readU32(t + 3 * n + 4 * i), t[7 * n + i],
                t[8 * n + i], t[9 * n + i]);
  }
  std::printf("channels:\n");
  for (int c = 0; c < songChannels; ++c) {
    const ChannelIndex& ch = index.channels[c];
    // A channel without notes gets the short line even if it holds programs, bends or controllers.
    if (ch.notes.count == 0) {
      std::printf("  %2d: no notes\n", c + 1);
      continue;
    }
    std::printf("  %2d: notes %u, programs %u, pitch bends %u, controllers", c + 1, ch.notes.count, ch.programs.count,
                ch.bends.count);
    for (int k = 0; k < controllerTracks; ++k) std::printf(" %u", ch.controllers[k].count);
    std::printf("\n");
  }
  std::printf("G: %u bytes at offset %u\n", index.globalsSize, index.globalsPosition);
  std::printf("M: %u bytes at offset %u\n", index.patchMapSize, index.patchMapPosition);
  PatchMap map{image + index.patchMapPosition, index.patchMapSize};
  std::printf("programs in the patch map: %u\n", map.programCount());
  // Position 0 stands for a missing block; the size is printed in both cases.
  if (index.speechPosition == 0) {
    std::printf("S: %u (no speech block)\n", index.speechSize);
  } else {
    std::printf("S: %u bytes at offset %u\n", index.speechSize, index.speechPosition);
  }
  std::printf("speech texts: %u\n", index.speechTextCount);
  for (uint32_t i = 0; i < index.speechTextCount; ++i) std::printf("  %u: \"%s\"\n", i, index.texts[i]);
  return 0;
}

namespace {
// Called by the player for a pass of events; the unnamed first argument is not needed. A note-on
// at frame 0, tick 0 could print as "0 0: 90 3C 64".
void printPass(void*, uint32_t frame, uint32_t tick, const uint8_t* bytes, size_t length) {
  std::printf("%u %u:", frame, tick);
  for (size_t i = 0; i < length; ++i) std::printf(" %02X", bytes[i]);
  std::printf("\n");
}
}  // namespace

// Lists the events by playing the song rather than by walking its tables, so the frame numbers are
// those the player reports.
int commandEvents(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song events SONG\n");
    return 2;
  }
  SongArgument song;
  std::string error;
  if (!loadSongArgument(argv[0], song, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }
  auto player = std::make_unique<SongPlayer>();
  ReadError readError;
  if (!player->load(song.bytes.data(), song.bytes.size(), &readError)) {
    std::fprintf(stderr, "kalidor-song: %s: %s\n", argv[0], readError.message.c_str());
    return 1;
  }
  // The observer is set before play so that it is in place for the first pass.
  player->passObserver = printPass;
  player->play();
  // The audio is thrown away; each render overwrites the same buffer.
  static StereoFrame frames[4096];
  // The render of a pass stretch is what moves the sequencer; render until the song has ended.
  while (player->playing.load() == 1) player->render(frames, 4096);
  return 0;
}

}  // namespace kalidor

int main(int argc, char** argv) {
  using namespace kalidor;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    // Without arguments the help is an error message, on standard error with status 2; when asked
    // for, it is normal output with status 0.
    std::fputs(usage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  // All commands share one signature, so adding one takes a row here and a line in the usage text.
  const Command commands[] = {{"info", commandInfo},       {"events", commandEvents},
                              {"play", commandPlay},       {"compile", commandCompile},
                              {"export-midi", commandExportMidi}, {"import-midi", commandImportMidi},
                              {"pianoroll", commandPianoroll}};
  for (const Command& c : commands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      // Help after a command name is answered here, before the command could take it for a song or
      // file.
      if (argc >= 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
      }
      // "kalidor-song info 3" arrives with argc 3, and the command sees argc 1 with "3" in
      // argv[0].
      return c.run(argc - 2, argv + 2);
    }
  }
  std::fprintf(stderr, "kalidor-song: unknown command \"%s\" (see kalidor-song --help)\n", argv[1]);
  return 2;
}
