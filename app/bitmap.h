// Our own bitmaps: 32-bit pixels 0x00RRGGBB, created and deleted through handles like the
// platform's, decoded from the built-in PNG pictures with libpng.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalidor {

using Colour = uint32_t;  // 0x00RRGGBB; the window's colours are greys, so COLORREF order is moot

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<Colour> pixels;  // row-major, width × height

  Colour pixel(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  void setPixel(int x, int y, Colour c) { pixels[size_t(y) * size_t(width) + size_t(x)] = c; }
};

// A new bitmap of width × height pixels, all black; nullptr if a dimension is not positive.
Bitmap* createBitmap(int width, int height);
// Deletes a bitmap made by createBitmap or decodePng (nullptr is ignored).
void deleteBitmap(Bitmap* bitmap);
// Bitmaps created and not yet deleted (for tests of ownership).
int liveBitmaps();

// Fills the rectangle (clipped to the bitmap) with a colour.
void fillRect(Bitmap& target, int left, int top, int width, int height, Colour colour);
// Copies the whole source to (x, y) of the target, clipped (BitBlt SRCCOPY).
void copyBitmap(Bitmap& target, int x, int y, const Bitmap& source);

// Decodes a PNG (palette, RGB, grey, with or without alpha; alpha is dropped) into a new bitmap;
// nullptr when the bytes are not a PNG libpng can read.
Bitmap* decodePng(const unsigned char* data, size_t size);

}  // namespace kalidor
