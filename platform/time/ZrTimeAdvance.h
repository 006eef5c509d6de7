// Moving the platform clock by hand (tests). With a clock that all but stands
// still (a tiny scale, see ZrTime::SetScale) a timer of the system then fires
// exactly where the test moves the clock, never between two of its steps
// however slowly they run.
#pragma once

#include <cstdint>

namespace ZrTime {

// Moves the platform clock `ms` forward at once, as if that much time had
// passed. Sleeps and timed waits already running whose end the clock then
// passes end too, at once.
void Advance(uint64_t ms);

}  // namespace ZrTime
