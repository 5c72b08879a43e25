/*
 * Cuts a window's shape out of a bitmap and paints that bitmap as a tiled background from a
 * replacement window procedure. The setters record window, bitmap and previous procedure in a
 * SkinTable; when the window later sends an erase message, skinWindowProc finds the record again
 * and paints from it. Since the procedure gets no table argument, it reads procTable or, when that
 * is null, the program's table, so a caller using another table must name it with setSkinProcTable
 * first.
 */
#include "app/skin.h"

#include <cstdlib>

namespace kalidor {

namespace {
SkinTable* procTable = nullptr;
}

bool Region::contains(int x, int y) const {
  for (const Rect& r : rects)
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  return false;
}

// Pairs with the realloc in findSkinRecord; bitmaps the records own are deleted by releaseSkins,
// not here.
SkinTable::~SkinTable() { std::free(records); }

SkinTable& skinTable() {
  static SkinTable table;
  return table;
}

void setSkinProcTable(SkinTable* table) { procTable = table; }

// Scans row by row and turns each run of non-key pixels into a rectangle one pixel high. With the
// key colour at x = 0 and 3 and other colours at 1 and 2, row y gives {1, y, 3, y + 1}. The result
// is null when no run was found.
std::unique_ptr<Region> regionFromBitmap(const Bitmap* bitmap, int keyX, int keyY) {
  if (bitmap == nullptr) return nullptr;
  const int w = bitmap->width, h = bitmap->height;
  if (w <= 0 || h <= 0 || keyX < 0 || keyY < 0 || keyX >= w || keyY >= h) return nullptr;
  const Colour key = bitmap->pixel(keyX, keyY);
  std::unique_ptr<Region> result;
  for (int y = 0; y < h; ++y) {
    int runStart = -1;
    for (int x = 0; x < w; ++x) {
      const Colour c = bitmap->pixel(x, y);
      if (c == key || x == w - 1) {
        if (runStart >= 0) {
          // The last column closes the run before its own pixel.
          Rect r{runStart, y, x, y + 1};
          if (!result) result = std::make_unique<Region>();
          result->rects.push_back(r);  // the first run is the result, later ones are OR-ed in
          runStart = -1;
        }
      } else if (runStart < 0) {
        runStart = x;
      }
    }
  }
  return result;
}

// With create set, a record found again first loses the bitmap it owns, because the caller is
// about to replace it. Adding a record may move the array, so references into it do not survive
// this call.
int findSkinRecord(SkinSurface* window, bool create, SkinTable& table) {
  for (int i = 0; i < table.count; ++i) {
    SkinRecord& r = table.records[i];
    if (r.window == window) {
      if (create && r.ownsBitmap) {
        deleteBitmap(r.bitmap);
        r.bitmap = nullptr;
        r.ownsBitmap = 0;
      }
      return i;
    }
  }
  if (!create) return -1;
  auto* grown = static_cast<SkinRecord*>(std::realloc(table.records, sizeof(SkinRecord) * size_t(table.count + 1)));
  if (grown == nullptr) return -1;
  table.records = grown;
  SkinRecord& r = table.records[table.count];
  // realloc leaves the new record uninitialised.
  r = SkinRecord{};
  r.window = window;
  return table.count++;
}

int setTiledBackground(SkinSurface* window, Bitmap* bitmap, bool redraw, SkinTable& table) {
  if (window == nullptr || bitmap == nullptr) return 0;
  const int index = findSkinRecord(window, true, table);
  if (index < 0) return 0;
  SkinRecord& r = table.records[index];
  if (bitmap->width <= 0 || bitmap->height <= 0) return 0;  // GetObjectA fails
  r.bitmapWidth = bitmap->width;
  r.bitmapHeight = bitmap->height;
  r.window = window;
  // Saved on the first call alone: on a second one skinWindowProc would be stored as its own
  // predecessor and forward messages to itself forever.
  if (r.previousProc == nullptr) r.previousProc = window->setWindowProc(&skinWindowProc);
  window->removeClassBackground();
  r.bitmap = bitmap;
  if (redraw) window->invalidate();
  // Index plus one, so that 0 can mean failure.
  return index + 1;
}

int setSolidBackground(SkinSurface* window, Colour colour, SkinTable& table) {
  Bitmap* solid = createBitmap(100, 100);
  if (solid == nullptr) return 0;
  fillRect(*solid, 0, 0, 100, 100, colour);
  const int number = setTiledBackground(window, solid, true, table);
  if (number == 0) {
    deleteBitmap(solid);
    return 0;
  }
  // Marked as owned after success; until then this function deletes the bitmap itself.
  table.records[number - 1].ownsBitmap = 1;
  return number - 1;
}

int applySkin(SkinSurface* window, Bitmap* bitmap, int keyX, int keyY, SkinTable& table) {
  if (window == nullptr || bitmap == nullptr) return 0;
  std::unique_ptr<Region> region = regionFromBitmap(bitmap, keyX, keyY);
  if (!region) return 0;
  window->setRegion(std::move(region), true);
  return setTiledBackground(window, bitmap, true, table);
}

intptr_t skinWindowProc(SkinSurface* window, unsigned message, Bitmap* canvas) {
  SkinTable& table = procTable != nullptr ? *procTable : skinTable();
  table.sharedDcCreated = true;
  const int index = findSkinRecord(window, false, table);
  if (index >= 0 && message == wmEraseBackground && canvas != nullptr) {
    const SkinRecord& r = table.records[index];
    const int cw = window->clientWidth(), ch = window->clientHeight();
    if (r.bitmap != nullptr && r.bitmapWidth > 0 && r.bitmapHeight > 0) {
      // Tiles start at the top left: a client width of 288 and a bitmap width of 100 give columns
      // at 0, 100 and 200.
      for (int x = 0; x < cw; x += r.bitmapWidth)
        for (int y = 0; y < ch; y += r.bitmapHeight) copyBitmap(*canvas, x, y, *r.bitmap);
    }
    return 1;
  }
  if (index >= 0 && table.records[index].previousProc != nullptr)
    return table.records[index].previousProc(window, message, canvas);
  return 0;  // DefWindowProc: nothing of ours to do
}

// Records and their saved procedures stay; the null bitmap makes skinWindowProc skip the painting.
void releaseSkins(SkinTable& table) {
  for (int i = 0; i < table.count; ++i) {
    SkinRecord& r = table.records[i];
    if (r.ownsBitmap) {
      deleteBitmap(r.bitmap);
      r.bitmap = nullptr;
      r.ownsBitmap = 0;
    }
  }
  table.sharedDcCreated = false;
}

}  // namespace kalidor
