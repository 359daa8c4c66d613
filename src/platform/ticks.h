// Millisecond tick counter: the one clock that list times and reloads use.
#pragma once

#include <cstdint>

namespace platform {

using Tick = uint32_t;

// Milliseconds from a monotonic clock, wrapping at 2^32.
Tick Ticks();

// Whether `due` has come by `now`, across the wrap: a tick up to 2^31
// ahead still counts as ahead.
inline bool Reached(Tick due, Tick now) { return static_cast<int32_t>(now - due) >= 0; }

// For tests: Ticks() returns *source until called with nullptr.
void SetTickSourceForTesting(const Tick* source);

}  // namespace platform
