// The sung words of the ten built-in songs stay with their notes: every note-on on channel 16
// reaches the speech synthesizer while its text is waiting at a "!" mark. A note-on that arrives
// while the text is still speaking the previous word is not seen, and from then on the words fall
// behind the notes. The songs are played through the player as the program plays them and each
// pass is looked at just before the engine receives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "data/builtin.h"
#include "player/song_player.h"
#include "player/song_timing.h"
#include "synth/synth.h"

namespace kalidor {
namespace {

struct SingerWatch {
  SongPlayer* player = nullptr;
  int noteOns = 0;
  int missed = 0;
  std::vector<uint32_t> missedTicks;
};

// Scans one pass (running status, ended by 0xFD) for note-ons with a velocity on channel 16.
void watchPass(void* user, uint32_t, uint32_t tick, const uint8_t* bytes, size_t length) {
  auto& w = *static_cast<SingerWatch*>(user);
  int status = -1;
  size_t i = 0;
  while (i < length && bytes[i] != 0xFD) {
    if (bytes[i] & 0x80) status = bytes[i++];
    if (status < 0 || i >= length) break;
    const int kind = status & 0xF0;
    const int data = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    if (kind == 0x90 && (status & 0x0F) == 15 && i + 1 < length && bytes[i + 1] > 0) {
      ++w.noteOns;
      if (w.player->synth().speech.state.waitNoteOn == 0) {
        ++w.missed;
        w.missedTicks.push_back(tick);
      }
    }
    i += data;
  }
}

class SungSong : public ::testing::TestWithParam<int> {};

TEST_P(SungSong, EveryNoteOnFindsItsTextWaiting) {
  const int n = GetParam();
  const BuiltinBlob song = builtinSongImage(n);
  ASSERT_GT(song.size, 0u);
  auto player = std::make_unique<SongPlayer>();
  ReadError err;
  ASSERT_TRUE(player->load(song.data, song.size, &err)) << err.message;
  SingerWatch watch;
  watch.player = player.get();
  player->passObserver = watchPass;
  player->passObserverUser = &watch;
  const uint32_t last = songLastEventTick(player->image, player->songIndex);
  const uint64_t frames = songFramesAtTick(player->image, player->songIndex, last) + 44100;
  player->play();
  std::vector<StereoFrame> buffer(4096);
  for (uint64_t done = 0; done < frames; done += buffer.size())
    player->render(buffer.data(), static_cast<uint32_t>(buffer.size()));
  EXPECT_GT(watch.noteOns, 8) << "song " << n;
  EXPECT_EQ(watch.missed, 0) << "song " << n << ": first missed note-on at tick "
                             << (watch.missedTicks.empty() ? 0u : watch.missedTicks[0]);
}

INSTANTIATE_TEST_SUITE_P(BuiltinSongs, SungSong, ::testing::Range(1, 11));

}  // namespace
}  // namespace kalidor
