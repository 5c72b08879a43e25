// The subcommands of kalidor-song; each takes the arguments after its name and returns the exit
// status (0 success, 1 bad input, 2 bad usage).
#pragma once

namespace kalidor {

int commandInfo(int argc, char** argv);
int commandEvents(int argc, char** argv);
int commandPlay(int argc, char** argv);
int commandCompile(int argc, char** argv);
int commandExportMidi(int argc, char** argv);
int commandImportMidi(int argc, char** argv);
int commandPianoroll(int argc, char** argv);

}  // namespace kalidor
