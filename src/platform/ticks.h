// Millisecond tick counter: the one clock that list times and reloads use.
#pragma once

#include <cstdint>

namespace platform {

using Tick = uint32_t;

// Milliseconds from a monotonic clock, wrapping at 2^32.
Tick Ticks();

// For tests: Ticks() returns *source until called with nullptr.
void SetTickSourceForTesting(const Tick* source);

}  // namespace platform
