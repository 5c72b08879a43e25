// The window's fixed layout and colours and the control rules both front ends share:
// the progress bar's clamped position and the hit rule that decides what lies under a point.
#pragma once
#include "app/bitmap.h"

namespace kalidor {

constexpr int windowWidth = 288;
constexpr int windowHeight = 142;
constexpr const char* windowCaption = "KALIDOR #1";

constexpr Colour windowColour = 0x232323;
constexpr Colour textColour = 0x707070;
constexpr Colour barBackground = windowColour - 0x070707;  // 0x1C1C1C
constexpr Colour lineColour = windowColour + 0x202020;     // 0x434343

enum ControlId : int {
  titleId = 0,
  closeId = 10,
  minimiseId = 11,
  previousId = 12,
  playId = 13,
  stopId = 14,
  nextId = 15,
  progressId = 20,
  topLineId = 30,
  leftLineId = 31,
  bottomLineId = 32,
  rightLineId = 33,
};

enum class ControlKind { StaticText, PictureButton, ProgressBar, Line };

struct ControlLayout {
  int id;
  ControlKind kind;
  int left, top, width, height;
  const char* picture;  // name of the built-in picture of a button, else nullptr
};

constexpr int controlCount = 12;
// In the order of creation (step 5 to 8 of building the window).
extern const ControlLayout controlLayout[controlCount];
const ControlLayout* findControl(int id);

// ChildWindowFromPoint on the main window, for a point in client coordinates: the id of the
// control under it (the first created wins where they overlap), noControl for the bare window,
// outsideWindow for a point outside the client area.
constexpr int noControl = -1;
constexpr int outsideWindow = -2;
int controlAtPoint(int x, int y);

// The smooth progress bar: a range 0..maximum whose position is kept within it.
struct ProgressBar {
  int minimum = 0;
  int maximum = 10;
  int position = 0;

  void setRange(int low, int high) {
    minimum = low;
    maximum = high < low ? low : high;
    setPosition(position);
  }
  void setPosition(int p) { position = p < minimum ? minimum : (p > maximum ? maximum : p); }
  int getPosition() const { return position; }
  int getMaximum() const { return maximum; }
  // Pixels of the fill within an inner width (the strip inside the frame).
  int fillWidth(int innerWidth) const {
    const int span = maximum - minimum;
    if (span <= 0) return 0;
    return int((long long)(position - minimum) * innerWidth / span);
  }
};

}  // namespace kalidor
