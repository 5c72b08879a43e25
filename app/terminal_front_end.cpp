/*
 * Runs the player's front end on a terminal or a plain stream. Key bytes go through
 * parseTerminalKeys into a queue, from which poll hands out one event per call; termination
 * signals set a flag that poll turns into a close event. The progress setters update the bar and
 * print the status when its text has changed. create switches the terminal mode and signal
 * handlers, and destroy puts both back.
 */
#include "app/terminal_front_end.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

namespace kalidor {

const char* const terminalKeysHelp =
    "  Left or p   previous song        Right or n   next song\n"
    "  Space       play (restarts)      s            stop\n"
    "  m           minimise (window only)\n"
    "  Esc or q    close (also Ctrl+C)\n";

namespace {
// A signal handler may safely do little more than set a flag of this type, so the real work waits
// for poll.
volatile std::sig_atomic_t closeRequested = 0;
extern "C" void onCloseSignal(int) { closeRequested = 1; }

// Negative times count as 0; 125 seconds gives "2:05".
std::string clock(int seconds) {
  if (seconds < 0) seconds = 0;
  char text[16];
  std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
  return text;
}
}  // namespace

struct TerminalFrontEnd::Saved {
  termios mode;
  struct sigaction previousInt, previousTerm, previousHup;
};

// Works on one read at a time and keeps no state between calls. Bytes without a meaning are
// ignored.
void parseTerminalKeys(const char* bytes, size_t count, std::deque<WindowEvent>& out) {
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    if (c == 0x1B) {
      if (i + 2 < count && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
        const char k = bytes[i + 2];
        if (k == 'D') out.push_back({wmCommand, previousId});
        if (k == 'C') out.push_back({wmCommand, nextId});
        // For a plain arrow this is already the final byte and the loop below stops at once. In
        // ESC [ 1 ; 5 C the third byte is 1, so the sequence is skipped without an event.
        i += 2;
        // Longer sequences (ESC [ 1 ; 5 C and the like): skip to their final byte.
        while (i < count && !((bytes[i] >= 'A' && bytes[i] <= 'Z') || (bytes[i] >= 'a' && bytes[i] <= 'z') ||
                              bytes[i] == '~'))
          ++i;
      } else if (i + 1 < count && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
        // Dropped, so that an arrow key split between two reads is not taken for Escape and does
        // not close the program.
        i += 1;  // a cut sequence
      } else {
        out.push_back({wmCommand, closeId});
      }
      continue;
    }
    switch (c) {
      case 'p': case 'P': out.push_back({wmCommand, previousId}); break;
      case 'n': case 'N': out.push_back({wmCommand, nextId}); break;
      case ' ': out.push_back({wmCommand, playId}); break;
      case 's': case 'S': out.push_back({wmCommand, stopId}); break;
      case 'm': case 'M': out.push_back({wmCommand, minimiseId}); break;
      case 'q': case 'Q': out.push_back({wmCommand, closeId}); break;
      default: break;
    }
  }
}

// A maximum of 127 and a position of 65 show as "1:05 / 2:05". The fill must lie between 0 and
// barWidth, since a negative count would become a huge size_t.
std::string terminalStatusLine(const std::string& title, const ProgressBar& bar, int barWidth) {
  const int length = bar.getMaximum() - 2;
  std::string line = title;
  line += "  " + clock(bar.getPosition()) + " / " + clock(length) + "  [";
  const int filled = bar.fillWidth(barWidth);
  line += std::string(size_t(filled), '#');
  line += std::string(size_t(barWidth - filled), '-');
  line += "]";
  return line;
}

TerminalFrontEnd::TerminalFrontEnd(int inputFd, std::FILE* output) : input(inputFd), out(output) {}

TerminalFrontEnd::~TerminalFrontEnd() { destroy(); }

bool TerminalFrontEnd::create(const char* firstTitle) {
  saved = new Saved{};
  // Cleared before the handlers go in, so a signal arriving during the setup is kept.
  closeRequested = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &onCloseSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &saved->previousInt);
  sigaction(SIGTERM, &action, &saved->previousTerm);
  sigaction(SIGHUP, &action, &saved->previousHup);
  if (isatty(input) && tcgetattr(input, &saved->mode) == 0) {
    termios raw = saved->mode;
    // Keys arrive without Enter and are not echoed into the status line. ISIG stays as it was, so
    // Ctrl+C can still raise SIGINT.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // Remembers whether the mode really changed; restoreTerminal resets it only then.
    rawMode = tcsetattr(input, TCSANOW, &raw) == 0;
  }
  outputIsTerminal = isatty(fileno(out)) != 0;
  title = firstTitle != nullptr ? firstTitle : "";
  bar = ProgressBar{};
  bar.setRange(0, 10);
  created = true;
  return true;
}

// Does nothing without saved state, so a second call is harmless.
void TerminalFrontEnd::restoreTerminal() {
  if (saved == nullptr) return;
  if (rawMode) tcsetattr(input, TCSANOW, &saved->mode);
  rawMode = false;
  sigaction(SIGINT, &saved->previousInt, nullptr);
  sigaction(SIGTERM, &saved->previousTerm, nullptr);
  sigaction(SIGHUP, &saved->previousHup, nullptr);
  delete saved;
  saved = nullptr;
}

void TerminalFrontEnd::fadeIn() {
  std::fprintf(out, "%s\n%s", windowCaption, terminalKeysHelp);
  std::fflush(out);
  // The window's fade-in takes a second before the first song; so does this.
  sleepMs(1000);
}

void TerminalFrontEnd::fadeOut() {
  sleepMs(1000);
  // Ends the status line, which is printed without a newline.
  if (outputIsTerminal) std::fputc('\n', out);
  std::fflush(out);
}

WindowEvent TerminalFrontEnd::poll() {
  if (inputOpen) {
    pollfd p{input, POLLIN, 0};
    // Asking first keeps the call from blocking on a pipe. It also gives a read of 0 its meaning:
    // with VMIN at 0, a read with no key waiting would return 0 as well and look like end of
    // input.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
      char bytes[64];
      const ssize_t n = ::read(input, bytes, sizeof bytes);
      if (n > 0)
        parseTerminalKeys(bytes, size_t(n), queue);
      else if (n == 0)
        inputOpen = false;  // end of input: play on until a signal closes the program
    }
  }
  if (closeRequested) {
    // Signals that arrive between two polls merge into one close event, queued behind the keys
    // already read.
    closeRequested = 0;
    queue.push_back({wmClose, 0});
  }
  if (queue.empty()) return {};
  WindowEvent e = queue.front();
  queue.pop_front();
  return e;
}

void TerminalFrontEnd::sleepMs(int ms) {
  timespec t{ms / 1000, long(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in t, so the loop sleeps out the rest,
  // unless a close signal was the cause.
  while (nanosleep(&t, &t) != 0 && !closeRequested) {
  }
}

void TerminalFrontEnd::show(bool force) {
  if (!created) return;
  if (outputIsTerminal) {
    const std::string line = terminalStatusLine(title, bar, 30);
    if (!force && line == lastShown) return;
    lastShown = line;
    // Returns to the first column and erases the old text, so a shorter line leaves no remains.
    std::fprintf(out, "\r\033[K%s", line.c_str());
  } else {
    // Not a terminal (a pipe, a log): one line per title.
    const std::string line = title + "  " + clock(bar.getMaximum() - 2);
    if (!force && line == lastShown) return;
    lastShown = line;
    std::fprintf(out, "%s\n", line.c_str());
  }
  std::fflush(out);
}

// Prints nothing itself: the next progress call shows the title. Setting the maximum straight
// afterwards makes the new title appear with its own length.
void TerminalFrontEnd::setTitle(const char* t) {
  title = t != nullptr ? t : "";
}

void TerminalFrontEnd::setProgressMaximum(int maximum) {
  bar.setRange(0, maximum);
  show(false);
}

void TerminalFrontEnd::setProgressPosition(int position) {
  bar.setPosition(position);
  show(false);
}

void TerminalFrontEnd::destroy() {
  if (!created) return;
  // Lets the destructor call this again after an explicit destroy, and stops show from printing
  // once the terminal is restored.
  created = false;
  restoreTerminal();
}

}  // namespace kalidor
