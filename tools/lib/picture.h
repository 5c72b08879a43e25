// RGB pictures for the tools (spectrogram, piano roll): drawing of rectangles, lines and small
// text in a built-in 5 × 7 pixel font, and PNG output through libpng.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kalidor {

struct Rgb {
  uint8_t r, g, b;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // RGB rows, top row first

  Picture(int w, int h, Rgb background);
  void set(int x, int y, Rgb c);
  void blend(int x, int y, Rgb c, float alpha);
  void fill(int x0, int y0, int x1, int y1, Rgb c);  // inclusive-exclusive rectangle, clipped
  void hline(int x0, int x1, int y, Rgb c);
  void vline(int x, int y0, int y1, Rgb c);
  // Text in the built-in font (letters, digits and : . - + / % ( ) #); scale multiplies the pixel size.
  void text(int x, int y, const std::string& s, Rgb c, int scale = 1);
  static int textWidth(const std::string& s, int scale = 1) { return static_cast<int>(s.size()) * 6 * scale; }
};

bool writePng(const Picture& picture, const std::string& path, std::string& error);

}  // namespace kalidor
