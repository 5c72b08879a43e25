#include "app/sdl_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/shape.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/builtin.h"

namespace kalidor {

namespace {

const char* const buttonPictures[6] = {"close", "minimise", "previous", "play", "stop", "next"};

Bitmap* decodeBuiltin(const char* name) {
  BuiltinBlob blob = builtinPicture(name);
  return decodePng(blob.data, blob.size);
}

// The display's logical vertical DPI (LOGPIXELSY): the desktop's Xft.dpi setting, else 96.
int displayDpi(Display* display) {
  int dpi = 96;
  const char* resources = display != nullptr ? XResourceManagerString(display) : nullptr;
  if (resources != nullptr) {
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    char* type = nullptr;
    XrmValue value;
    if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
      double d = std::atof(value.addr);
      if (d >= 48 && d <= 480) dpi = int(std::lround(d));
    }
    if (db != nullptr) XrmDestroyDatabase(db);
  }
  return dpi;
}

// MulDiv(11, dpi, 72): rounded to the nearest integer.
int fontPixelsFor(int dpi) { return (11 * dpi + 36) / 72; }

// The file of the best match for a fontconfig pattern and whether it is bold already.
bool matchFont(const char* pattern, std::string& file, bool& bold) {
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (pat == nullptr) return false;
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pat, &result);
  FcPatternDestroy(pat);
  if (match == nullptr) return false;
  FcChar8* path = nullptr;
  int weight = 0;
  bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr;
  if (ok) {
    file = reinterpret_cast<const char*>(path);
    bold = FcPatternGetInteger(match, FC_WEIGHT, 0, &weight) == FcResultMatch && weight >= FC_WEIGHT_BOLD;
  }
  FcPatternDestroy(match);
  return ok;
}

Colour blend(Colour under, Colour over, unsigned alpha) {
  auto ch = [&](int shift) {
    unsigned a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
    return ((a * (255 - alpha) + b * alpha + 127) / 255) << shift;
  };
  return ch(16) | ch(8) | ch(0);
}

}  // namespace

std::unique_ptr<SdlWindow> SdlWindow::open(std::string& why) {
  // Our window layer is X11's (the shape extension); SDL must not pick another video driver.
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The window surface must not make SDL recreate the window (it would lose its shape).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Let a compositor blend the window for the fades.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    why = SDL_GetError();
    if (why.empty()) why = "no video device";
    return nullptr;
  }
  return std::unique_ptr<SdlWindow>(new SdlWindow);
}

SdlWindow::~SdlWindow() {
  destroy();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

intptr_t SdlWindow::defaultProc(SkinSurface* surface, unsigned message, Bitmap* canvas) {
  auto* self = static_cast<SdlWindow*>(surface);
  if (message == wmEraseBackground && canvas != nullptr && self->classBackground) {
    fillRect(*canvas, 0, 0, canvas->width, canvas->height, windowColour);
    return 1;
  }
  return 0;
}

bool SdlWindow::create(const char* firstTitle) {
  // 1. The window, hidden, centred on the primary display.
  SDL_Rect screen{0, 0, 1024, 768};
  SDL_GetDisplayBounds(0, &screen);
  const int left = screen.x + (screen.w - windowWidth) / 2;
  const int top = screen.y + (screen.h - windowHeight) / 2;
  window = SDL_CreateWindow(windowCaption, left, top, windowWidth, windowHeight,
                            SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
  if (window == nullptr) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    xDisplay = info.info.x11.display;
    xWindow = info.info.x11.window;
    int eventBase = 0, errorBase = 0;
    shapeExtension = XShapeQueryExtension(static_cast<Display*>(xDisplay), &eventBase, &errorBase);
  }
  // The software surface now, before the shape, so that nothing recreates the window later.
  SDL_GetWindowSurface(window);
  SDL_StopTextInput();
  backBuffer = createBitmap(windowWidth, windowHeight);
  created = true;
  // 2. The solid background until the skin takes its place.
  setSolidBackground(this, windowColour);
  // 3. The skin: the window's outline and background.
  skin = decodeBuiltin("skin");
  applySkin(this, skin, 0, 0);
  // 4. SetForegroundWindow: the window is hidden until the fade-in, which raises and activates it.
  // 5. The font and the title.
  loadFont();
  title = firstTitle != nullptr ? firstTitle : "";
  // 6. The six picture buttons.
  for (int i = 0; i < 6; ++i) buttons[i] = decodeBuiltin(buttonPictures[i]);
  // 7. The progress bar: range 0..10.
  bar = ProgressBar{};
  bar.setRange(0, 10);
  // 8. The four lines are drawn with the bar (paint).
  paint();
  return true;
}

bool SdlWindow::loadFont() {
  if (TTF_WasInit() == 0 && TTF_Init() != 0) return false;
  fontSize = fontPixelsFor(displayDpi(static_cast<Display*>(xDisplay)));
  bool bold = false;
  std::vector<std::string> candidates;
  std::string file;
  if (FcInit()) {
    if (matchFont("Verdana:bold", file, bold)) candidates.push_back(file);
    std::string fallback;
    bool fallbackBold = false;
    if (matchFont("DejaVu Sans:bold", fallback, fallbackBold)) candidates.push_back(fallback);
  }
  candidates.push_back("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  for (size_t i = 0; i < candidates.size(); ++i) {
    font = TTF_OpenFont(candidates[i].c_str(), fontSize);
    if (font != nullptr) {
      fontPath = candidates[i];
      const bool isBold = i == 0 ? bold : fontPath.find("Bold") != std::string::npos;
      if (!isBold) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
      return true;
    }
  }
  return false;
}

void SdlWindow::setRegion(std::unique_ptr<Region> r, bool redraw) {
  region = std::move(r);
  if (shapeExtension && xDisplay != nullptr) {
    auto* display = static_cast<Display*>(xDisplay);
    if (region) {
      std::vector<XRectangle> rects;
      rects.reserve(region->rects.size());
      for (const Rect& q : region->rects)
        rects.push_back(XRectangle{short(q.left), short(q.top), (unsigned short)(q.right - q.left),
                                   (unsigned short)(q.bottom - q.top)});
      XShapeCombineRectangles(display, xWindow, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                              Unsorted);
    } else {
      XShapeCombineMask(display, xWindow, ShapeBounding, 0, 0, None, ShapeSet);
    }
    XFlush(display);
  }
  if (redraw) paint();
}

void SdlWindow::drawTitle() {
  const ControlLayout& c = *findControl(titleId);
  fillRect(*backBuffer, c.left, c.top, c.width, c.height, windowColour);
  if (font == nullptr || title.empty()) return;
  SDL_Color fg{(textColour >> 16) & 0xFF, (textColour >> 8) & 0xFF, textColour & 0xFF, 255};
  SDL_Surface* text = TTF_RenderUTF8_Blended(font, title.c_str(), fg);
  if (text == nullptr) return;
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(text, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(text);
  if (argb == nullptr) return;
  SDL_LockSurface(argb);
  // Centred horizontally (SS_CENTER), at the top of the control, clipped to it.
  const int x0 = c.left + (c.width - argb->w) / 2;
  const int y0 = c.top;
  for (int y = 0; y < argb->h; ++y) {
    const int ty = y0 + y;
    if (ty < c.top || ty >= c.top + c.height) continue;
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
    for (int x = 0; x < argb->w; ++x) {
      const int tx = x0 + x;
      if (tx < c.left || tx >= c.left + c.width) continue;
      const unsigned alpha = row[x] >> 24;
      if (alpha != 0) backBuffer->setPixel(tx, ty, blend(backBuffer->pixel(tx, ty), row[x] & 0xFFFFFF, alpha));
    }
  }
  SDL_UnlockSurface(argb);
  SDL_FreeSurface(argb);
}

void SdlWindow::paint() {
  if (!created || backBuffer == nullptr || window == nullptr) return;
  // WM_ERASEBKGND through the window procedure: the tiled skin.
  if (proc == nullptr || proc(this, wmEraseBackground, backBuffer) == 0)
    fillRect(*backBuffer, 0, 0, backBuffer->width, backBuffer->height, 0);
  // The children, in the order of creation.
  drawTitle();
  for (int i = 0; i < 6; ++i) {
    const ControlLayout& c = *findControl(closeId + i);
    if (buttons[i] != nullptr) copyBitmap(*backBuffer, c.left, c.top, *buttons[i]);
  }
  drawProgress();
  present(nullptr);
}

void SdlWindow::drawProgress() {
  const ControlLayout& b = *findControl(progressId);
  fillRect(*backBuffer, b.left, b.top, b.width, b.height, barBackground);
  // The fill lies inside the frame the lines draw: 206 × 6 pixels.
  fillRect(*backBuffer, b.left + 1, b.top + 1, bar.fillWidth(b.width - 2), b.height - 2, textColour);
  for (int id = topLineId; id <= rightLineId; ++id) {
    const ControlLayout& l = *findControl(id);
    fillRect(*backBuffer, l.left, l.top, l.width, l.height, lineColour);
  }
}

void SdlWindow::paintProgress() {
  // The bar and its frame lie within the bar's rectangle, over nothing else: only that part of
  // the window is drawn again and sent (once a second while a song plays).
  if (!created || backBuffer == nullptr || window == nullptr) return;
  drawProgress();
  const ControlLayout& b = *findControl(progressId);
  const SDL_Rect area{b.left, b.top, b.width, b.height};
  present(&area);
}

void SdlWindow::present(const SDL_Rect* area) {
  SDL_Surface* target = SDL_GetWindowSurface(window);
  if (target == nullptr) return;
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(backBuffer->pixels.data(), backBuffer->width,
                                                           backBuffer->height, 32, backBuffer->width * 4,
                                                           SDL_PIXELFORMAT_RGB888);
  if (source == nullptr) return;
  SDL_Rect to = area != nullptr ? *area : SDL_Rect{0, 0, backBuffer->width, backBuffer->height};
  SDL_BlitSurface(source, area, target, &to);
  SDL_FreeSurface(source);
  if (area != nullptr)
    SDL_UpdateWindowSurfaceRects(window, area, 1);
  else
    SDL_UpdateWindowSurface(window);
  pumpDue = true;
}

bool SdlWindow::pumpWanted() {
  if (pumpDue || xDisplay == nullptr || ++turnsSincePump >= pumpEveryTurns) return true;
  // Events that Xlib has read already (while it waited for a reply), then the connection itself.
  Display* display = static_cast<Display*>(xDisplay);
  if (XEventsQueued(display, QueuedAlready) > 0) return true;
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  return ::poll(&connection, 1, 0) != 0;  // readable, hung up, or an error SDL should see
}

void SdlWindow::pump() {
  // SDL's pump reads the X connection and does its periodic chores (pending signals among them).
  // Right after a sleep it costs about 30 us, nearly every turn for nothing: it runs when the
  // server has sent something, after the program's own requests, and at least every
  // pumpEveryTurns turns. Otherwise only the events SDL has queued by itself are taken.
  SDL_Event e;
  const bool full = pumpWanted();
  if (full) {
    pumpDue = false;
    turnsSincePump = 0;
    SDL_PumpEvents();
  }
  while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    switch (e.type) {
      case SDL_QUIT:
        queue.push_back({wmClose, 0});
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          queue.push_back({wmClose, 0});
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
                   e.window.event == SDL_WINDOWEVENT_RESTORED) {
          paint();
        }
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) {
          const int id = controlAtPoint(e.button.x, e.button.y);
          const ControlLayout* c = id >= 0 ? findControl(id) : nullptr;
          if (c != nullptr && c->kind == ControlKind::PictureButton)
            queue.push_back({wmCommand, id});
          else
            queue.push_back({wmLButtonDown, 0});
        }
        break;
      case SDL_KEYDOWN:
        if (e.key.repeat != 0) break;
        switch (e.key.keysym.sym) {
          case SDLK_LEFT: queue.push_back({wmCommand, previousId}); break;
          case SDLK_RIGHT: queue.push_back({wmCommand, nextId}); break;
          case SDLK_SPACE: queue.push_back({wmCommand, playId}); break;
          case SDLK_s: queue.push_back({wmCommand, stopId}); break;
          case SDLK_ESCAPE: queue.push_back({wmCommand, closeId}); break;
          default: break;
        }
        break;
      default:
        break;
    }
  }
}

WindowEvent SdlWindow::poll() {
  pump();
  if (queue.empty()) return {};
  WindowEvent e = queue.front();
  queue.pop_front();
  return e;
}

void SdlWindow::sleepMs(int ms) { SDL_Delay(Uint32(ms)); }

void SdlWindow::fade(bool in) {
  // AnimateWindow (1000 ms, AW_BLEND): the opacity in steps; where it cannot be changed, the
  // window appears or disappears at once and the second passes all the same. Input waits.
  const bool canFade = SDL_SetWindowOpacity(window, in ? 0.0f : 1.0f) == 0;
  if (in) {
    SDL_ShowWindow(window);
    visible = true;
    SDL_RaiseWindow(window);  // AW_ACTIVATE, and the SetForegroundWindow of step 4
    paint();
  }
  const Uint64 start = SDL_GetTicks64();
  for (;;) {
    const Uint64 t = SDL_GetTicks64() - start;
    if (t >= 1000) break;
    if (canFade) SDL_SetWindowOpacity(window, in ? float(t) / 1000.0f : 1.0f - float(t) / 1000.0f);
    pumpDue = true;
    pump();
    SDL_Delay(15);
  }
  if (canFade) SDL_SetWindowOpacity(window, in ? 1.0f : 0.0f);
  if (!in) {
    SDL_HideWindow(window);
    visible = false;
  }
  pumpDue = true;
  pump();
}

void SdlWindow::fadeIn() { fade(true); }

void SdlWindow::fadeOut() { fade(false); }

void SdlWindow::minimise() {
  SDL_MinimizeWindow(window);
  pumpDue = true;
}

void SdlWindow::setTitle(const char* t) {
  title = t != nullptr ? t : "";
  paint();
}

void SdlWindow::setProgressMaximum(int maximum) {
  bar.setRange(0, maximum);
  paint();
}

int SdlWindow::progressMaximum() { return bar.getMaximum(); }

void SdlWindow::setProgressPosition(int position) {
  const int before = bar.getPosition();
  bar.setPosition(position);
  if (bar.getPosition() != before) paintProgress();
}

int SdlWindow::progressPosition() { return bar.getPosition(); }

bool SdlWindow::queryPointer(int& rootX, int& rootY, int& clientX, int& clientY) {
  // The X server's pointer (SDL's global mouse state is cached and misses synthetic input).
  if (xDisplay != nullptr) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, cx = 0, cy = 0;
    unsigned mask = 0;
    if (XQueryPointer(static_cast<Display*>(xDisplay), xWindow, &root, &child, &rx, &ry, &cx, &cy, &mask)) {
      rootX = rx;
      rootY = ry;
      clientX = cx;
      clientY = cy;
      return (mask & Button1Mask) != 0;
    }
  }
  int wx = 0, wy = 0;
  const Uint32 buttonsDown = SDL_GetGlobalMouseState(&rootX, &rootY);
  SDL_GetWindowPosition(window, &wx, &wy);
  clientX = rootX - wx;
  clientY = rootY - wy;
  return (buttonsDown & SDL_BUTTON_LMASK) != 0;
}

int SdlWindow::controlUnderCursor() {
  // GetCursorPos, MapWindowPoints into the client area, ChildWindowFromPoint.
  int rx = 0, ry = 0, x = 0, y = 0;
  queryPointer(rx, ry, x, y);
  // Outside the window's region the main window is not hit either.
  if (region && !region->contains(x, y)) return outsideWindow;
  return controlAtPoint(x, y);
}

void SdlWindow::dragWindow() {
  // The window follows the mouse until the left button is released (the system's modal move).
  int rx = 0, ry = 0, cx = 0, cy = 0;
  if (!queryPointer(rx, ry, cx, cy)) return;
  int wx = 0, wy = 0;
  SDL_GetWindowPosition(window, &wx, &wy);
  const int dx = rx - wx, dy = ry - wy;
  int lastX = rx, lastY = ry;
  for (;;) {
    SDL_PumpEvents();
    const bool down = queryPointer(rx, ry, cx, cy);
    if (rx != lastX || ry != lastY) {
      SDL_SetWindowPosition(window, rx - dx, ry - dy);
      lastX = rx;
      lastY = ry;
    }
    if (!down) break;
    SDL_Delay(10);
  }
  // The events of the drag itself (motion, the release) are the system's.
  SDL_FlushEvents(SDL_MOUSEMOTION, SDL_MOUSEBUTTONUP);
  pumpDue = true;
}

void* SdlWindow::foregroundWindow() {
  if (window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0) return window;
  return nullptr;
}

void SdlWindow::destroy() {
  if (!created) return;
  created = false;
  releaseSkins();
  for (Bitmap*& b : buttons) {
    deleteBitmap(b);
    b = nullptr;
  }
  deleteBitmap(skin);
  skin = nullptr;
  deleteBitmap(backBuffer);
  backBuffer = nullptr;
  if (font != nullptr) TTF_CloseFont(font);
  font = nullptr;
  if (TTF_WasInit() != 0) TTF_Quit();
  FcFini();
  if (window != nullptr) SDL_DestroyWindow(window);
  window = nullptr;
}

}  // namespace kalidor
