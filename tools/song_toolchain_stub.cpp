/*
 * Placeholder commands that ignore their arguments, report on stderr and return 1; they cannot be
 * linked together with other definitions of the same functions.
 */
#include <cstdio>

#include "tools/song_commands.h"

namespace kalidor {

static int notYet(const char* what) {
  std::fprintf(stderr, "kalidor-song: %s is not built yet\n", what);
  return 1;
}
int commandCompile(int, char**) { return notYet("compile"); }
int commandExportMidi(int, char**) { return notYet("export-midi"); }
int commandImportMidi(int, char**) { return notYet("import-midi"); }
int commandPianoroll(int, char**) { return notYet("pianoroll"); }

}  // namespace kalidor
