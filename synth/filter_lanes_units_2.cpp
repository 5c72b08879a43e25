// The passes of 2 units (narrow and wide, plain or not), split from the other unit counts for the
// compile time (see filter_lanes.h).
#include "synth/filter_lanes.h"

namespace kalidor::filterlanes {

KALIDOR_FILTER_LANES_PASSES(template, 2);

}  // namespace kalidor::filterlanes
