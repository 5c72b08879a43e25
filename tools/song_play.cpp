// kalidor-song play: auditions a song through the sound device with the player and its output
// thread, showing the elapsed time against the song's length while stderr is a terminal.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "player/song_player.h"
#include "player/song_timing.h"
#include "tools/builtin_args.h"
#include "tools/song_commands.h"

namespace kalidor {

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onSignal(int) { interrupted = 1; }

std::string clock(int32_t ms, bool tenths) {
  if (ms < 0) ms = 0;
  char text[32];
  if (tenths)
    std::snprintf(text, sizeof text, "%d:%02d.%d", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
  else
    std::snprintf(text, sizeof text, "%d:%02d", ms / 60000, ms / 1000 % 60);
  return text;
}

}  // namespace

int commandPlay(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "kalidor-song: usage: kalidor-song play SONG\n");
    return 2;
  }
  SongArgument song;
  std::string error;
  if (!loadSongArgument(argv[0], song, error)) {
    std::fprintf(stderr, "kalidor-song: %s\n", error.c_str());
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto player = std::make_unique<SongPlayer>();
  ReadError readError;
  if (!player->open(song.bytes.data(), song.bytes.size(), nullptr, &readError)) {
    std::fprintf(stderr, "kalidor-song: %s: %s\n", argv[0], readError.message.c_str());
    return 1;
  }

  // A built-in song is followed by the next one 2 seconds after its stored length, as in the
  // jukebox; a file plays until 4 seconds after its last event.
  int32_t lengthMs, endMs;
  if (song.builtinNumber != 0) {
    lengthMs = song.lengthSeconds * 1000;
    endMs = lengthMs + 2000;
  } else {
    uint32_t last = songLastEventTick(player->image, player->songIndex);
    lengthMs = int32_t(songFramesAtTick(player->image, player->songIndex, last) * 1000 / 44100);
    endMs = lengthMs + 4000;
  }

  bool terminal = isatty(STDERR_FILENO) != 0;
  player->play();
  // Where not even the null device could be started, the clock never moves.
  int32_t lastElapsed = player->elapsedMs();
  int stillPolls = 0;
  bool stalled = false;
  for (;;) {
    int32_t elapsed = player->elapsedMs();
    stillPolls = elapsed == lastElapsed ? stillPolls + 1 : 0;
    lastElapsed = elapsed;
    if (stillPolls >= 150) {  // 3 seconds
      stalled = true;
      break;
    }
    if (terminal) {
      std::fprintf(stderr, "\r%s / %s  %s ", clock(elapsed, true).c_str(), clock(lengthMs, false).c_str(),
                   song.title.c_str());
      std::fflush(stderr);
    }
    if (interrupted != 0 || elapsed >= endMs) break;
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  player->stop();
  player->close();
  if (terminal) std::fputc('\n', stderr);
  if (stalled) {
    std::fprintf(stderr, "kalidor-song: the sound output does not play\n");
    return 1;
  }
  return 0;
}

}  // namespace kalidor
