// What the jukebox control loop needs of the window and control layer. Two front ends
// implement it: the skinned SDL/X11 window (sdl_window.h) and the terminal (terminal_front_end.h);
// tests replace it with a script.
#pragma once

namespace kalidor {

constexpr unsigned wmClose = 16;         // WM_CLOSE
constexpr unsigned wmCommand = 273;      // WM_COMMAND: a control event
constexpr unsigned wmLButtonDown = 513;  // WM_LBUTTONDOWN

struct WindowEvent {
  unsigned message = 0;  // 0: no event; wmCommand, wmLButtonDown or wmClose
  int controlId = 0;     // for wmCommand
};

struct FrontEnd {
  virtual ~FrontEnd() = default;
  // Builds the window and its controls in their fixed order: hidden, skinned, the title showing
  // the first title, the progress bar at range 0..10. False when it cannot be built.
  virtual bool create(const char* firstTitle) = 0;
  // One-second fades (AnimateWindow AW_BLEND with AW_ACTIVATE or AW_HIDE); they block.
  virtual void fadeIn() = 0;
  virtual void fadeOut() = 0;
  // At most one event, at once; message 0 when there is none.
  virtual WindowEvent poll() = 0;
  virtual void sleepMs(int ms) = 0;
  virtual void minimise() = 0;
  virtual void setTitle(const char* title) = 0;
  virtual void setProgressMaximum(int maximum) = 0;
  virtual int progressMaximum() = 0;
  virtual void setProgressPosition(int position) = 0;
  virtual int progressPosition() = 0;
  // GetCursorPos, MapWindowPoints, ChildWindowFromPoint: the control under the mouse cursor,
  // noControl (controls.h) for the bare window, outsideWindow elsewhere.
  virtual int controlUnderCursor() = 0;
  // ReleaseCapture + WM_NCLBUTTONDOWN/HTCAPTION: the window follows the mouse until the left
  // button is released.
  virtual void dragWindow() = 0;
  // GetForegroundWindow: the handle passed to SongPlayer::open.
  virtual void* foregroundWindow() = 0;
  // Step 7 of Jukebox::run: releases the skins, then the window, controls, images and font.
  virtual void destroy() = 0;
};

}  // namespace kalidor
