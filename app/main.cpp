#include <cstdio>

int main() {
  std::fprintf(stderr, "kalidor: the jukebox window is not built yet; render a song with build/bin/kalidor-render\n");
  return 0;
}
