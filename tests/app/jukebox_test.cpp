// The jukebox without audio or display: the playlist logic and the control loop of Jukebox against a
// scripted front end and a fake player that share one log of calls.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/jukebox.h"
#include "player/song_player.h"

namespace kalidor {
namespace {

using Log = std::vector<std::string>;

// The clock stands still here: elapsed changes when a test assigns it or when play() zeroes it, so
// a test picks the exact millisecond that a turn of the control loop sees.
struct FakePlayer : PlayerControl {
  explicit FakePlayer(Log& log) : log(log) {}
  bool open(const uint8_t* image, size_t size, void* window) override {
    // The suffix records that a non-null window arrived, so an expected "open 1 window" checks the
    // hand-over from foregroundWindow() as well as the song.
    log.push_back("open " + std::to_string(size) + (window != nullptr ? " window" : ""));
    (void)image;
    return size != 0;
  }
  void play() override {
    log.push_back("play");
    // A restarted song counts from zero again. PlayRestartsTheCurrentSong needs this to see the
    // bar fall from 100 to 0 on the turn after the change.
    elapsed = 0;
  }
  void stop() override { log.push_back("stop"); }
  void close() override { log.push_back("close"); }
  int32_t elapsedMs() override { return elapsed; }
  Log& log;
  // Negative until the first play(), which makes a reading before the start differ from one just
  // after it.
  int32_t elapsed = -372;
};

// Song n has an image of n bytes, so that the log shows which song was opened.
struct NumberedSongs : SongSource {
  void image(int number, const uint8_t*& data, size_t& size) override {
    // One shared array serves every song, since the fake player looks at the size and never at the
    // bytes. Song numbers up to 10 stay within its 16 bytes.
    static const uint8_t bytes[16] = {};
    data = bytes;
    size = size_t(number);
  }
};

// Hands out one scripted event per poll and empty events once the script has run dry. Tests that
// call Jukebox::handle directly bypass poll() and sleepMs() altogether.
struct ScriptedWindow : FrontEnd {
  explicit ScriptedWindow(Log& log) : log(log) {}
  bool create(const char* firstTitle) override {
    log.push_back(std::string("create ") + firstTitle);
    title = firstTitle;
    bar.setRange(0, 10);
    return true;
  }
  void fadeIn() override { log.push_back("fadeIn"); }
  void fadeOut() override { log.push_back("fadeOut"); }
  WindowEvent poll() override {
    polls++;
    if (script.empty()) {
      if (polls > 100000) return {wmClose, 0};  // a guard against a loop that never ends
      return {};
    }
    WindowEvent e = script.front();
    script.pop_front();
    return e;
  }
  // Kept apart from the log and not really slept, so run() finishes at once and the expected call
  // sequences need no sleep entries.
  void sleepMs(int ms) override { sleeps.push_back(ms); }
  void minimise() override { log.push_back("minimise"); }
  void setTitle(const char* t) override {
    title = t;
    log.push_back(std::string("title ") + t);
  }
  void setProgressMaximum(int maximum) override {
    bar.setRange(0, maximum);
    log.push_back("max " + std::to_string(maximum));
  }
  int progressMaximum() override { return bar.getMaximum(); }
  // Not logged on purpose of the checks below: a turn that merely moves the bar must leave the log
  // empty, while a new maximum does appear there.
  void setProgressPosition(int position) override { bar.setPosition(position); }
  int progressPosition() override { return bar.getPosition(); }
  int controlUnderCursor() override { return cursor; }
  void dragWindow() override { log.push_back("drag"); }
  // Any non-null pointer will do; it becomes the " window" suffix in the player's log entry.
  void* foregroundWindow() override { return this; }
  void destroy() override { log.push_back("destroy"); }

  Log& log;
  std::deque<WindowEvent> script;
  int polls = 0;
  std::vector<int> sleeps;
  std::string title;
  ProgressBar bar;
  int cursor = noControl;
};

WindowEvent button(int id) { return {wmCommand, id}; }

// The order of the members matters: log is built first because player and window hold references
// to it, and jukebox comes last because it is constructed from the three before it.
struct JukeboxTest : ::testing::Test {
  Log log;
  FakePlayer player{log};
  NumberedSongs songs;
  ScriptedWindow window{log};
  Jukebox jukebox{window, player, songs};

  // The state after start-up: song 1 open and playing.
  void start() {
    // Sets the song and the request by hand instead of going through run(), so no create or fadeIn
    // takes place. The empty event then makes one turn carry out the change, leaving elapsed at 0
    // and the bar's maximum at 159.
    jukebox.currentSong = 1;
    jukebox.changeRequest = 1;
    jukebox.handle({});
    log.clear();
  }
  // A press is a whole turn of the loop, so the bar is also updated from the elapsed time before
  // the button takes effect.
  void press(int id) { jukebox.handle(button(id)); }
  // The full call sequence of one song change, in its required order: the old song is stopped and
  // closed before the new one is opened, and the bar gets its maximum last. That maximum is the
  // song's length plus 2 seconds.
  Log changeTo(int song, int maximum, const char* title) {
    return {"stop", "close", "open " + std::to_string(song) + " window", std::string("title ") + title, "play",
            "max " + std::to_string(maximum)};
  }
};

TEST_F(JukeboxTest, RunBuildsFadesInThenOpensSongOneAndClosesByButton10) {
  // Two idle turns and then the close button: three polls in all, and the closing turn sleeps too,
  // which gives three sleeps.
  window.script = {{}, {}, button(closeId)};
  EXPECT_EQ(jukebox.run(), 0);
  Log expected = {"create VORNELIX", "fadeIn"};
  for (const std::string& s : changeTo(1, 159, "VORNELIX")) expected.push_back(s);
  for (const char* s : {"fadeOut", "stop", "close", "destroy"}) expected.push_back(s);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(window.polls, 3);
  EXPECT_EQ(window.sleeps, (std::vector<int>{20, 20, 20}));  // 20 ms per turn, event or not
}

TEST_F(JukeboxTest, CloseRequestEndsTheProgramLikeButton10) {
  window.script = {{}, {wmClose, 0}};
  EXPECT_EQ(jukebox.run(), 0);
  // Guards the iterator arithmetic below, since log.end() - 4 needs at least four entries.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Log(log.end() - 4, log.end()), (Log{"fadeOut", "stop", "close", "destroy"}));
  EXPECT_EQ(window.polls, 2);
}

// There is no wrap to song 10 at the lower end. The number stays 1, yet the complete change still
// runs, so the song starts over.
TEST_F(JukeboxTest, PreviousOnSongOneReopensSongOne) {
  start();
  press(previousId);
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(log, changeTo(1, 159, "VORNELIX"));
  EXPECT_EQ(jukebox.tracking, 1);
}

TEST_F(JukeboxTest, NextAndPreviousMoveThroughTheList) {
  start();
  press(nextId);
  EXPECT_EQ(jukebox.currentSong, 2);
  EXPECT_EQ(log, changeTo(2, 239, "TASSIRED"));
  log.clear();
  press(previousId);
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(log, changeTo(1, 159, "VORNELIX"));
}

TEST_F(JukeboxTest, NextOnSongTenGoesToSongOne) {
  start();
  // Nine steps lead from song 1 to song 10, each one a complete change.
  for (int i = 0; i < 9; ++i) press(nextId);
  EXPECT_EQ(jukebox.currentSong, 10);
  EXPECT_EQ(window.title, "BRAXOLENE");
  log.clear();
  press(nextId);
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(log, changeTo(1, 159, "VORNELIX"));
}

TEST_F(JukeboxTest, AutomaticAdvanceAtLengthPlusTwo) {
  start();
  // Whole seconds decide: 158999 ms counts as 158, one below the maximum of 159 (length 157 plus
  // 2), while 159000 ms reaches it and triggers the advance.
  player.elapsed = 158999;
  jukebox.handle({});
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(window.bar.getPosition(), 158);
  EXPECT_TRUE(log.empty());
  player.elapsed = 159000;
  jukebox.handle({});
  EXPECT_EQ(jukebox.currentSong, 2);
  EXPECT_EQ(log, changeTo(2, 239, "TASSIRED"));
}

TEST_F(JukeboxTest, NegativeElapsedTimeShowsZero) {
  start();
  player.elapsed = -372;
  jukebox.handle({});
  EXPECT_EQ(window.bar.getPosition(), 0);
  player.elapsed = -999;  // truncated toward zero
  jukebox.handle({});
  EXPECT_EQ(window.bar.getPosition(), 0);
  EXPECT_EQ(jukebox.currentSong, 1);
}

TEST_F(JukeboxTest, AutomaticAdvanceAfterSongTenWrapsOnlyInChangeSong) {
  start();
  for (int i = 0; i < 9; ++i) press(nextId);
  log.clear();
  player.elapsed = 161000;  // BRAXOLENE: 159 + 2
  // The advance itself makes the song 11; changeSong turns it into 1.
  jukebox.handle({});
  EXPECT_EQ(jukebox.currentSong, 1);
  Log expected = {"stop", "close", "open 1 window", "title VORNELIX", "play", "max 159"};
  EXPECT_EQ(log, expected);
}

TEST_F(JukeboxTest, ChangeSongWrapsElevenToOne) {
  // Calls changeSong without a turn of the loop, to show that the wrap from 11 to 1 happens inside
  // it and that no change request is left over for the next turn.
  jukebox.currentSong = 11;
  jukebox.changeSong();
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(jukebox.lengthSeconds, 157);
  EXPECT_EQ(jukebox.changeRequest, 0);
  EXPECT_EQ(window.bar.getMaximum(), 159);
}

TEST_F(JukeboxTest, PlayRestartsTheCurrentSong) {
  start();
  press(nextId);
  player.elapsed = 100000;
  jukebox.handle({});
  EXPECT_EQ(window.bar.getPosition(), 100);
  log.clear();
  press(playId);
  // Play keeps the song number but does not resume: it stops, closes and opens the song again from
  // the beginning.
  EXPECT_EQ(jukebox.currentSong, 2);
  EXPECT_EQ(log, changeTo(2, 239, "TASSIRED"));
  // The position is not reset by the change; the next turn sets it from the new elapsed time.
  EXPECT_EQ(window.bar.getPosition(), 100);  // this turn's step 4.3 ran before the change
  jukebox.handle({});
  EXPECT_EQ(window.bar.getPosition(), 0);
}

TEST_F(JukeboxTest, StopFreezesTheBarAndNeverAdvances) {
  start();
  player.elapsed = 30000;
  jukebox.handle({});
  log.clear();
  press(stopId);
  EXPECT_EQ(log, (Log{"stop"}));
  EXPECT_EQ(jukebox.tracking, 0);
  EXPECT_EQ(window.bar.getPosition(), 30);
  // 500 seconds is far beyond the maximum of 159, so a turn that still followed the clock would
  // move the bar and advance. With tracking at 0 neither happens.
  player.elapsed = 500000;
  for (int i = 0; i < 10; ++i) jukebox.handle({});
  EXPECT_EQ(window.bar.getPosition(), 30);
  EXPECT_EQ(jukebox.currentSong, 1);
  EXPECT_EQ(log, (Log{"stop"}));
}

TEST_F(JukeboxTest, AfterStopNextAndPlayStartASongAtOnce) {
  start();
  press(stopId);
  log.clear();
  press(nextId);
  EXPECT_EQ(log, changeTo(2, 239, "TASSIRED"));
  // A song change switches tracking back on, so the bar and the automatic advance work again after
  // a stop.
  EXPECT_EQ(jukebox.tracking, 1);
  press(stopId);
  log.clear();
  press(playId);
  EXPECT_EQ(log, changeTo(2, 239, "TASSIRED"));
  EXPECT_EQ(jukebox.tracking, 1);
}

TEST_F(JukeboxTest, MinimiseButton) {
  start();
  press(minimiseId);
  EXPECT_EQ(log, (Log{"minimise"}));
}

TEST_F(JukeboxTest, PressOnBareBackgroundDragsAndOnAControlDoesNot) {
  start();
  window.cursor = noControl;
  jukebox.handle({wmLButtonDown, 0});
  EXPECT_EQ(log, (Log{"drag"}));
  // Covers the id of each control in the layout plus outsideWindow. The button ids also show that
  // a raw mouse press does not operate a button; that takes a wmCommand event.
  for (int id : {0, 10, 11, 12, 13, 14, 15, 20, 30, 31, 32, 33, outsideWindow}) {
    log.clear();
    window.cursor = id;
    jukebox.handle({wmLButtonDown, 0});
    EXPECT_TRUE(log.empty()) << id;
  }
}

TEST_F(JukeboxTest, UnknownControlIdsChangeNothing) {
  start();
  // Ids 20 and 0 are the progress bar and the title, which exist as controls but have no command.
  press(20);
  press(0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(jukebox.currentSong, 1);
}

// Uses the real player. open() reports failure, yet play() still starts the clock, which is what
// lets the loop keep time and move on past a song that cannot be heard.
TEST(SongPlayerControl, AMissingSongIsPlayedAsSilenceOnTheClock) {
  SongPlayer real;
  SongPlayerControl control(real);
  EXPECT_FALSE(control.open(nullptr, 0, nullptr));
  control.play();
  const int32_t t0 = control.elapsedMs();
  EXPECT_GE(t0, 0);
  EXPECT_LT(t0, 1000);
  control.stop();
  const int32_t frozen = control.elapsedMs();
  // Once stopped, the time holds still, so a second reading must equal the first.
  EXPECT_EQ(control.elapsedMs(), frozen);
  control.close();
}

TEST(SongPlayerControl, ARejectedImageIsSilenceToo) {
  SongPlayer real;
  SongPlayerControl control(real);
  // A non-empty image that is no valid song takes the same path as a missing one: open() returns
  // false, silent is set and the clock runs regardless.
  static const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(control.open(junk, sizeof junk, nullptr));
  EXPECT_TRUE(control.silent);
  control.play();
  EXPECT_GE(control.elapsedMs(), 0);
  control.stop();
  control.close();
}

}  // namespace
}  // namespace kalidor
