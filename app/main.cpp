// kalidor: the jukebox. Opens the skinned window where there is a display, and plays
// the same playlist in the terminal where there is none.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/jukebox.h"
#include "app/sdl_window.h"
#include "app/terminal_front_end.h"
#include "player/song_player.h"

namespace {

void usage(std::FILE* f) {
  std::fprintf(f,
               "usage: kalidor [--terminal]\n"
               "\n"
               "The Kalidor music disk: plays its ten built-in songs in turn, each moving on to the\n"
               "next two seconds after its length, the tenth wrapping to the first.\n"
               "\n"
               "With a display, a small skinned window \"KALIDOR #1\" shows the title, a progress\n"
               "bar and six buttons: close, minimise, previous, play (restarts the song), stop and\n"
               "next. Drag the window by any point that is not a control. Keys in the window:\n"
               "  Left previous, Right next, Space play, S stop, Esc close.\n"
               "\n"
               "Without a display (or with --terminal) the jukebox plays in the terminal, showing\n"
               "the title, the elapsed time and length and a progress bar. Keys:\n"
               "%s"
               "\n"
               "Options:\n"
               "  --terminal   play in the terminal even where a display can be opened\n"
               "  -h, --help   this text\n",
               kalidor::terminalKeysHelp);
}

// The player, control and songs are declared first because Jukebox keeps references to the last
// two and control to the player. Being destroyed in reverse order, they outlive either front end.
int play(bool terminal) {
  kalidor::SongPlayer player(kalidor::SeedSource::cycleCounter());
  kalidor::SongPlayerControl control(player);
  kalidor::BuiltinSongs songs;

  if (!terminal) {
    std::string why;
    std::unique_ptr<kalidor::SdlWindow> window = kalidor::SdlWindow::open(why);
    if (window) {
      kalidor::Jukebox jukebox(*window, control, songs);
      const int status = jukebox.run();
      // A nonzero status means create failed, before any song was opened, so the same control can
      // serve the terminal run below. The jukebox and window are destroyed on leaving these
      // blocks, before the terminal front end is built.
      if (status == 0) return 0;
      why = "the window could not be created";
    }
    std::fprintf(stderr, "kalidor: no display could be opened (%s); playing in the terminal\n", why.c_str());
  }
  kalidor::TerminalFrontEnd front;
  kalidor::Jukebox jukebox(front, control, songs);
  return jukebox.run();
}

}  // namespace

// Returns 0 after help or a normal run, 2 for an unknown argument, and 1 if the terminal front end
// cannot be created. Arguments are taken from left to right and the first decisive one wins: an
// unknown argument before --help gives 2, after it 0.
int main(int argc, char** argv) {
  bool terminal = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--terminal") == 0) {
      terminal = true;
      continue;
    }
    std::fprintf(stderr, "kalidor: unknown argument '%s' (see kalidor --help)\n", argv[i]);
    return 2;
  }

  // The player and front ends are locals of play, so their destructors have finished by the time
  // it returns.
  const int status = play(terminal);
  // Everything of SDL (video, audio, its D-Bus connection) ends after the player has closed.
  SDL_Quit();
  return status;
}
