#include <cstdio>

#include "tools/song_commands.h"

namespace kalidor {

int commandPlay(int, char**) {
  std::fprintf(stderr, "kalidor-song: play is not built yet\n");
  return 1;
}

}  // namespace kalidor
