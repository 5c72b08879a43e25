// The skinned window on SDL2 over X11: a borderless, hidden-at-creation 288 × 142 window, shaped
// with XShapeCombineRectangles from the skin's region, painted in software (SDL window surface)
// by the skin layer's window procedure and the window's controls.
#pragma once
#include <deque>
#include <memory>
#include <string>

#include "app/controls.h"
#include "app/front_end.h"
#include "app/skin.h"

struct SDL_Window;
struct SDL_Rect;
typedef struct _TTF_Font TTF_Font;

namespace kalidor {

class SdlWindow final : public FrontEnd, public SkinSurface {
 public:
  // Opens the display (SDL video on X11); nullptr and the reason when there is none.
  static std::unique_ptr<SdlWindow> open(std::string& why);
  ~SdlWindow() override;

  // FrontEnd
  bool create(const char* firstTitle) override;
  void fadeIn() override;
  void fadeOut() override;
  WindowEvent poll() override;
  void sleepMs(int ms) override;
  void minimise() override;
  void setTitle(const char* title) override;
  void setProgressMaximum(int maximum) override;
  int progressMaximum() override;
  void setProgressPosition(int position) override;
  int progressPosition() override;
  int controlUnderCursor() override;
  void dragWindow() override;
  void* foregroundWindow() override;
  void destroy() override;

  // SkinSurface
  void setRegion(std::unique_ptr<Region> region, bool redraw) override;
  WindowProc windowProc() const override { return proc; }
  WindowProc setWindowProc(WindowProc p) override {
    WindowProc old = proc;
    proc = p;
    return old;
  }
  void removeClassBackground() override { classBackground = false; }
  void invalidate() override { paint(); }
  int clientWidth() const override { return windowWidth; }
  int clientHeight() const override { return windowHeight; }

  const std::string& fontFile() const { return fontPath; }
  int fontPixels() const { return fontSize; }

 private:
  SdlWindow() = default;
  static intptr_t defaultProc(SkinSurface* window, unsigned message, Bitmap* canvas);
  // Takes the events that have come (see pumpWanted), into the queue.
  void pump();
  // Whether SDL's full pump is due: input on the X connection, events Xlib holds already, the
  // program's own requests since the last pump, or pumpEveryTurns polls without one.
  bool pumpWanted();
  void paint();
  void drawProgress();
  void paintProgress();
  // Sends the back buffer, or the part of it in area, to the window.
  void present(const SDL_Rect* area);
  void drawTitle();
  bool loadFont();
  void fade(bool in);
  // The pointer on the screen and in the client area; whether the left button is down.
  bool queryPointer(int& rootX, int& rootY, int& clientX, int& clientY);

  SDL_Window* window = nullptr;
  void* xDisplay = nullptr;
  unsigned long xWindow = 0;
  bool shapeExtension = false;
  std::unique_ptr<Region> region;

  WindowProc proc = &SdlWindow::defaultProc;
  bool classBackground = true;
  Bitmap* backBuffer = nullptr;
  Bitmap* skin = nullptr;
  Bitmap* buttons[6] = {};
  TTF_Font* font = nullptr;
  std::string fontPath;
  int fontSize = 0;
  std::string title;
  ProgressBar bar;
  bool created = false;
  bool visible = false;
  std::deque<WindowEvent> queue;
  static constexpr int pumpEveryTurns = 10;  // 200 ms in the control loop
  int turnsSincePump = 0;
  bool pumpDue = true;
};

}  // namespace kalidor
