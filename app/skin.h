// The skin layer: the window's shape from a colour-keyed bitmap, the tiled background
// painted by a window procedure of its own, and the table of skinned windows. It works on our own
// bitmaps and on any window that implements SkinSurface (the SDL/X11 window, or a test double).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "app/bitmap.h"

namespace kalidor {

constexpr unsigned wmEraseBackground = 0x0014;  // WM_ERASEBKGND
constexpr unsigned wmPaint = 0x000F;            // WM_PAINT

struct Rect {
  int left, top, right, bottom;  // right and bottom exclusive
  bool operator==(const Rect&) const = default;
};

// A region: the union of its rectangles, kept in the order they were combined in.
struct Region {
  std::vector<Rect> rects;
  bool contains(int x, int y) const;
};

struct SkinSurface;
// A window procedure: for wmEraseBackground the canvas is the device context to paint into.
// Returns the message result (1: the background was erased).
using WindowProc = intptr_t (*)(SkinSurface* window, unsigned message, Bitmap* canvas);

// What the skin layer needs of a window (SetWindowRgn, GWL_WNDPROC, GCL_HBRBACKGROUND,
// InvalidateRect + UpdateWindow, GetClientRect).
struct SkinSurface {
  virtual ~SkinSurface() = default;
  // Takes the region as the window's shape; nullptr removes the shape.
  virtual void setRegion(std::unique_ptr<Region> region, bool redraw) = 0;
  virtual WindowProc windowProc() const = 0;
  // Installs a window procedure and returns the previous one.
  virtual WindowProc setWindowProc(WindowProc proc) = 0;
  // Removes the class background brush (and deletes it).
  virtual void removeClassBackground() = 0;
  // Marks the whole client area for erasing and repaints now.
  virtual void invalidate() = 0;
  virtual int clientWidth() const = 0;
  virtual int clientHeight() const = 0;
};

struct SkinRecord {
  SkinSurface* window = nullptr;
  WindowProc previousProc = nullptr;  // nullptr until the window is subclassed
  Bitmap* bitmap = nullptr;
  int ownsBitmap = 0;
  int bitmapWidth = 0;
  int bitmapHeight = 0;
};

struct SkinTable {
  SkinRecord* records = nullptr;  // grown by one record at a time; records are never removed
  int count = 0;
  bool sharedDcCreated = false;   // the memory device context shared for painting
  ~SkinTable();
};

// The program's table.
SkinTable& skinTable();

// The skin operations. The table argument defaults to the program's table.
std::unique_ptr<Region> regionFromBitmap(const Bitmap* bitmap, int keyX, int keyY);
int findSkinRecord(SkinSurface* window, bool create, SkinTable& table = skinTable());
int setTiledBackground(SkinSurface* window, Bitmap* bitmap, bool redraw, SkinTable& table = skinTable());
int setSolidBackground(SkinSurface* window, Colour colour, SkinTable& table = skinTable());
int applySkin(SkinSurface* window, Bitmap* bitmap, int keyX, int keyY, SkinTable& table = skinTable());
intptr_t skinWindowProc(SkinSurface* window, unsigned message, Bitmap* canvas);
void releaseSkins(SkinTable& table = skinTable());

// The procedure skinWindowProc runs with (for tests of other tables); the program's by default.
void setSkinProcTable(SkinTable* table);

}  // namespace kalidor
