/*
 * Holds the fixed control table and searches it from the front, by id for drawing and by point for
 * mouse hits.
 */
#include "app/controls.h"

namespace kalidor {

// The order decides hits. The four lines lie inside the progress bar's rectangle, so with the bar
// listed first, the point (41, 60) yields progressId and not topLineId or leftLineId.
const ControlLayout controlLayout[controlCount] = {
    {titleId, ControlKind::StaticText, 40, 35, 210, 18, nullptr},
    {closeId, ControlKind::PictureButton, 21, 102, 21, 18, "close"},
    {minimiseId, ControlKind::PictureButton, 50, 102, 21, 18, "minimise"},
    {previousId, ControlKind::PictureButton, 166, 102, 21, 18, "previous"},
    {playId, ControlKind::PictureButton, 195, 102, 21, 18, "play"},
    {stopId, ControlKind::PictureButton, 224, 102, 21, 18, "stop"},
    {nextId, ControlKind::PictureButton, 253, 102, 21, 18, "next"},
    {progressId, ControlKind::ProgressBar, 41, 60, 208, 8, nullptr},
    {topLineId, ControlKind::Line, 41, 60, 208, 1, nullptr},
    {leftLineId, ControlKind::Line, 41, 60, 1, 8, nullptr},
    {bottomLineId, ControlKind::Line, 41, 67, 208, 1, nullptr},
    {rightLineId, ControlKind::Line, 248, 60, 1, 8, nullptr},
};

const ControlLayout* findControl(int id) {
  for (const ControlLayout& c : controlLayout)
    if (c.id == id) return &c;
  return nullptr;
}

int controlAtPoint(int x, int y) {
  if (x < 0 || y < 0 || x >= windowWidth || y >= windowHeight) return outsideWindow;
  // Right and bottom edges are exclusive: a button at left 21 with width 21 covers x from 21 to
  // 41.
  for (const ControlLayout& c : controlLayout)
    if (x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height) return c.id;
  return noControl;
}

}  // namespace kalidor
