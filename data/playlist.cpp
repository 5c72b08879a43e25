/*
 * Defines the constant song table once for the whole program; a length of 157 is 2:37.
 */
#include "data/playlist.h"

namespace kalidor {

const PlaylistEntry playlist[playlistSize] = {
    {"VORNELIX", 157},   {"TASSIRED", 237},  {"OMBRELIN I", 217}, {"KESTRAVO", 267},
    {"PYRRANDE", 225},   {"OMBRELIN II", 179}, {"MELCOVAR", 149}, {"SILVANTE", 250},
    {"QUORIEL", 312},    {"BRAXOLENE", 159},
};

}  // namespace kalidor
