// libFuzzer entry of the midi target (see harness_tools.h).
#include "tests/fuzz/harness_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return kalidor::fuzz::midi(data, size); }
