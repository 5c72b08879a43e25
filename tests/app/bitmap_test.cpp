// Copying a picture into a bitmap (BitBlt SRCCOPY): clipped at every side, nothing written outside
// the target, the rest of the target left as it was.
#include <gtest/gtest.h>

#include "app/bitmap.h"

namespace kalidor {
namespace {

Bitmap* numbered(int width, int height, Colour base) {
  Bitmap* b = createBitmap(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) b->setPixel(x, y, base + Colour(y * 256 + x));
  return b;
}

TEST(Bitmap, CopyIsClippedAtEverySide) {
  struct Case {
    int x, y;
  };
  // A 5 x 4 source onto a 12 x 9 target: inside, across each edge and corner, just outside, and
  // larger overhangs than the source itself.
  const Case cases[] = {{3, 2},  {0, 0},   {-2, 3},  {9, 3},   {4, -3}, {4, 7},   {-4, -3}, {10, 8},
                        {-5, 0}, {12, 0},  {0, -4},  {0, 9},   {-100, 2}, {100, 2}, {7, 5},  {-1, -1}};
  for (const Case& c : cases) {
    Bitmap* target = numbered(12, 9, 0x100000);
    Bitmap* source = numbered(5, 4, 0x800000);
    Bitmap before = *target;
    copyBitmap(*target, c.x, c.y, *source);
    for (int ty = 0; ty < target->height; ++ty) {
      for (int tx = 0; tx < target->width; ++tx) {
        const int sx = tx - c.x, sy = ty - c.y;
        const bool covered = sx >= 0 && sx < source->width && sy >= 0 && sy < source->height;
        const Colour expected = covered ? source->pixel(sx, sy) : before.pixel(tx, ty);
        ASSERT_EQ(target->pixel(tx, ty), expected) << "at (" << c.x << ", " << c.y << "), pixel " << tx << ", " << ty;
      }
    }
    deleteBitmap(source);
    deleteBitmap(target);
  }
}

}  // namespace
}  // namespace kalidor
