// libFuzzer entry of the song_render target (see harness.h).
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return kalidor::fuzz::songRender(data, size); }
