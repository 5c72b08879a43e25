// The terminal front end: its keys, its status line, and the whole loop driven through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "app/controls.h"
#include "app/jukebox.h"
#include "app/terminal_front_end.h"

namespace kalidor {
namespace {

// The length comes from strlen, so a test string can't carry a zero byte: parsing would stop
// there.
std::deque<WindowEvent> keys(const char* bytes) {
  std::deque<WindowEvent> out;
  parseTerminalKeys(bytes, std::strlen(bytes), out);
  return out;
}

// Reduces the events to their control ids so that a test can compare whole sequences; an event
// that isn't wmCommand fails the test but its id is still collected.
std::deque<int> ids(const std::deque<WindowEvent>& events) {
  std::deque<int> out;
  for (const WindowEvent& e : events) {
    EXPECT_EQ(e.message, wmCommand);
    out.push_back(e.controlId);
  }
  return out;
}

TEST(TerminalKeys, LettersArrowsAndEscape) {
  // The spaces are keys too: each gives 13, so nine characters make nine events.
  EXPECT_EQ(ids(keys("p n s m q")), (std::deque<int>{12, 13, 15, 13, 14, 13, 11, 13, 10}));
  // Arrows may start with ESC [ or ESC O; left gives the id of "p", right that of "n".
  EXPECT_EQ(ids(keys("\x1b[D\x1b[C\x1bOD")), (std::deque<int>{12, 15, 12}));
  EXPECT_EQ(ids(keys("\x1b")), (std::deque<int>{10}));
  EXPECT_EQ(ids(keys("\x1b[1;5C")), (std::deque<int>{}));  // Ctrl+Right: not ours
  EXPECT_EQ(ids(keys("xyz\n")), (std::deque<int>{}));
}

TEST(TerminalStatus, TitleTimesAndBar) {
  ProgressBar bar;
  bar.setRange(0, 159);
  bar.setPosition(75);
  const std::string line = terminalStatusLine("VORNELIX", bar, 20);
  // Position 75 reads as 1:15, and the 20 cells split into nine filled and eleven empty.
  EXPECT_EQ(line, "VORNELIX  1:15 / 2:37  [#########-----------]");
}

// Refuses every song and stays at 0 ms, so the loop runs without audio.
struct QuietPlayer : PlayerControl {
  bool open(const uint8_t*, size_t, void*) override { return false; }
  void play() override {}
  void stop() override {}
  void close() override {}
  int32_t elapsedMs() override { return 0; }
};

TEST(TerminalFrontEnd, TheLoopRunsOnKeysFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(write(fds[1], "n", 1), 1);
  ASSERT_EQ(write(fds[1], "q", 1), 1);
  {
    // The inner block destroys the front end before its descriptors are closed and its output is
    // read.
    TerminalFrontEnd front(fds[0], out);
    QuietPlayer player;
    BuiltinSongs songs;
    Jukebox jukebox(front, player, songs);
    EXPECT_EQ(jukebox.run(), 0);
    EXPECT_EQ(jukebox.currentSong, 2);
  }
  close(fds[0]);
  close(fds[1]);
  // A stream just written to must be repositioned before it can be read.
  std::rewind(out);
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  std::fclose(out);
  EXPECT_NE(text.find("KALIDOR #1"), std::string::npos) << text;
  // Both keys were waiting at the first turn: "n" moved to song 2 before song 1 was opened.
  EXPECT_NE(text.find("TASSIRED  3:57"), std::string::npos) << text;
}

}  // namespace
}  // namespace kalidor
