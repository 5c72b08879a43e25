// The jukebox without a display: the same control loop, shown on a terminal line (title, elapsed
// and length, a progress bar) and driven by keys read from standard input.
#pragma once
#include <cstdio>
#include <deque>
#include <string>

#include "app/controls.h"
#include "app/front_end.h"

namespace kalidor {

// The keys, for --help.
extern const char* const terminalKeysHelp;

// Turns bytes read from the terminal into control events (arrow keys arrive as ESC [ C / ESC [ D;
// an ESC alone is the Escape key).
void parseTerminalKeys(const char* bytes, size_t count, std::deque<WindowEvent>& out);

// "TITLE  m:ss / m:ss  [####----]": the elapsed seconds are the bar's position, the length its
// maximum less the 2 seconds of the advance.
std::string terminalStatusLine(const std::string& title, const ProgressBar& bar, int barWidth);

class TerminalFrontEnd final : public FrontEnd {
 public:
  explicit TerminalFrontEnd(int inputFd = 0, std::FILE* output = stdout);
  ~TerminalFrontEnd() override;

  bool create(const char* firstTitle) override;
  void fadeIn() override;
  void fadeOut() override;
  WindowEvent poll() override;
  void sleepMs(int ms) override;
  void minimise() override {}
  void setTitle(const char* title) override;
  void setProgressMaximum(int maximum) override;
  int progressMaximum() override { return bar.getMaximum(); }
  void setProgressPosition(int position) override;
  int progressPosition() override { return bar.getPosition(); }
  int controlUnderCursor() override { return outsideWindow; }
  void dragWindow() override {}
  void* foregroundWindow() override { return nullptr; }
  void destroy() override;

 private:
  void show(bool force);
  void restoreTerminal();

  int input;
  std::FILE* out;
  bool inputOpen = true;
  bool rawMode = false;
  bool outputIsTerminal = false;
  bool created = false;
  std::string title;
  ProgressBar bar;
  std::string lastShown;
  std::deque<WindowEvent> queue;
  struct Saved;
  Saved* saved = nullptr;
};

}  // namespace kalidor
