/*
 * Runs the playlist as a polling loop on one thread. Each turn takes at most one event, and handle
 * turns it into changes of currentSong, changeRequest, tracking and quit. A requested change is
 * carried out later in the same turn by changeSong, which reopens the player and sets the bar's
 * maximum that ends the song. SongPlayerControl keeps time by the clock when there is nothing to
 * play, so the loop needs no special case.
 */
#include "app/jukebox.h"

#include <chrono>

#include "app/controls.h"
#include "data/builtin.h"
#include "data/playlist.h"
#include "player/song_player.h"

namespace kalidor {

namespace {
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

bool SongPlayerControl::open(const uint8_t* image, size_t size, void* window) {
  const bool ok = image != nullptr && size > 0 && player.open(image, size, window);
  silent = !ok;
  silentStartMs = steadyMs();
  // Zero, not -1, holds the elapsed time at 0 until play is called.
  silentFrozenMs = 0;
  return ok;
}

void SongPlayerControl::play() {
  if (silent) {
    silentStartMs = steadyMs();
    silentFrozenMs = -1;
    return;
  }
  player.play();
}

void SongPlayerControl::stop() {
  if (silent) {
    // Only the first stop records the time; a second one must not overwrite it. A later play
    // starts again from zero.
    if (silentFrozenMs < 0) silentFrozenMs = steadyMs() - silentStartMs;
    return;
  }
  player.stop();
}

void SongPlayerControl::close() {
  player.close();
}

int32_t SongPlayerControl::elapsedMs() {
  if (silent) return int32_t(silentFrozenMs >= 0 ? silentFrozenMs : steadyMs() - silentStartMs);
  return player.elapsedMs();
}

void BuiltinSongs::image(int number, const uint8_t*& data, size_t& size) {
  BuiltinBlob blob = builtinSongImage(number);
  data = blob.data;
  size = blob.size;
}

Jukebox::Jukebox(FrontEnd& window, PlayerControl& player, SongSource& songs)
    : window(window), player(player), songs(songs), songCount(playlistSize) {}

int Jukebox::run() {
  // 1. The window and its controls.
  if (!window.create(playlist[0].title)) return 1;
  // 2.
  currentSong = 1;
  // Makes the first handle call open song 1, with no event needed.
  changeRequest = 1;
  // 3. No song plays during the fade-in.
  window.fadeIn();
  // 4. The control loop.
  while (quit != 1) {
    event = window.poll();
    window.sleepMs(20);
    handle(event);
  }
  // 5. The song keeps playing during the fade-out.
  window.fadeOut();
  // 6.
  player.stop();
  player.close();
  // 7.
  window.destroy();
  // 8.
  return 0;
}

void Jukebox::handle(const WindowEvent& ev) {
  // 4.2 Control events.
  if (ev.message == wmCommand) {
    switch (ev.controlId) {
      case closeId:
        quit = 1;
        break;
      case minimiseId:
        window.minimise();
        break;
      case previousId:
        currentSong -= 1;
        // At the first song this stays on song 1 and, through the request below, restarts it.
        if (currentSong < 1) currentSong = 1;
        changeRequest = 1;
        break;
      case playId:
        changeRequest = 1;
        tracking = 1;
        break;
      case stopId:
        player.stop();
        tracking = 0;
        break;
      case nextId:
        currentSong += 1;
        if (currentSong > songCount) currentSong = 1;
        changeRequest = 1;
        break;
      default:
        break;
    }
  }
  // 4.3 The progress bar follows the player; at its maximum the next song is due (no wrap here).
  if (tracking == 1) {
    const int32_t seconds = player.elapsedMs() / 1000;
    window.setProgressPosition(seconds);
    // The bar clamps its position, so equality is the usual way to get here. A 180-second song has
    // maximum 182 and is due once elapsedMs reaches 182000.
    if (window.progressPosition() >= window.progressMaximum()) {
      changeRequest = 1;
      currentSong += 1;
    }
  }
  // 4.4
  if (changeRequest == 1) changeSong();
  // 4.5 Dragging by the bare background.
  if (ev.message == wmLButtonDown) {
    if (window.controlUnderCursor() == noControl) window.dragWindow();
  }
  // 4.6
  if (ev.message == wmClose) quit = 1;
}

void Jukebox::changeSong() {
  // 1. Keeps the output thread out of the player while the song is reset.
  player.stop();
  player.close();
  // 2. The advance after the last song wraps here.
  if (currentSong == songCount + 1) currentSong = 1;
  const PlaylistEntry& row = playlist[currentSong - 1];
  // 3.
  const uint8_t* data = nullptr;
  size_t size = 0;
  songs.image(currentSong, data, size);
  // The result is not checked: SongPlayerControl has already switched to silence if the open
  // failed.
  player.open(data, size, window.foregroundWindow());
  // 4.
  window.setTitle(row.title);
  lengthSeconds = row.lengthSeconds;
  // 5.
  player.play();
  tracking = 1;
  // 6.
  window.setProgressMaximum(lengthSeconds + 2);
  changeRequest = 0;
}

}  // namespace kalidor
