/*
 * Allocates, draws into and frees pixel buffers in ordinary memory. decodePng gets its result
 * through createBitmap, so both share one allocation path and one live counter, which deleteBitmap
 * lowers again. The drawing functions clip first, because the pixel accesses themselves check no
 * bounds.
 */
#include "app/bitmap.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kalidor {

namespace {
std::atomic<int> liveCount{0};
}

Bitmap* createBitmap(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* b = new Bitmap;
  b->width = width;
  b->height = height;
  // Both factors are widened before the multiplication, so the product is not formed in int.
  b->pixels.assign(size_t(width) * size_t(height), 0);
  liveCount.fetch_add(1);
  return b;
}

void deleteBitmap(Bitmap* bitmap) {
  if (bitmap == nullptr) return;
  liveCount.fetch_sub(1);
  delete bitmap;
}

int liveBitmaps() { return liveCount.load(); }

void fillRect(Bitmap& target, int left, int top, int width, int height, Colour colour) {
  int x0 = left < 0 ? 0 : left, y0 = top < 0 ? 0 : top;
  // The far edges come from the unclipped left and top: left -3 with width 10 ends at 7, not 10.
  int x1 = left + width, y1 = top + height;
  if (x1 > target.width) x1 = target.width;
  if (y1 > target.height) y1 = target.height;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) target.setPixel(x, y, colour);
}

void copyBitmap(Bitmap& target, int x, int y, const Bitmap& source) {
  // The source's columns and rows that land inside the target, a row at a time.
  const int sx0 = x < 0 ? -x : 0, sy0 = y < 0 ? -y : 0;
  const int sx1 = std::min(source.width, target.width - x), sy1 = std::min(source.height, target.height - y);
  // Without this return, a source wholly beside the target would turn a negative width into a huge
  // memcpy size. Rows need no such test, as their loop simply does not run.
  if (sx0 >= sx1) return;
  for (int sy = sy0; sy < sy1; ++sy)
    std::memcpy(&target.pixels[size_t(y + sy) * size_t(target.width) + size_t(x + sx0)],
                &source.pixels[size_t(sy) * size_t(source.width) + size_t(sx0)], size_t(sx1 - sx0) * sizeof(Colour));
}

Bitmap* decodePng(const unsigned char* data, size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return nullptr;
  // Must precede PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  Bitmap* b = createBitmap(int(image.width), int(image.height));
  if (b == nullptr) return nullptr;
  for (size_t i = 0; i < b->pixels.size(); ++i)
    b->pixels[i] = (Colour(rgb[3 * i]) << 16) | (Colour(rgb[3 * i + 1]) << 8) | Colour(rgb[3 * i + 2]);
  return b;
}

}  // namespace kalidor
