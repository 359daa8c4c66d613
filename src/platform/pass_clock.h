// How long the loop's passes take: the work between two waits. The loop is
// one thread, so a pass that runs long holds every datagram that comes
// meanwhile; the longest one says whether any work forgot to slice itself.
#pragma once

#include <cstdint>

namespace platform {

// What one pass may take, in microseconds: work that grows with a list or
// a table is cut into slices that keep within it.
constexpr uint64_t PASS_BUDGET_US = 1000;

// Called by the wait as it ends a pass and as it starts the next.
void EndPass();
void BeginPass();

// The longest pass since start, in microseconds, and the passes that took
// longer than the budget.
uint64_t LongestPassMicros();
uint64_t PassesOverBudget();

// Microseconds from a monotonic clock: for measuring, never for list times.
uint64_t MonotonicMicros();

}  // namespace platform
