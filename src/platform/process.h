// What the system knows of this process, for the standard process metrics.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system
  uint64_t residentBytes = 0;
  long openFds = 0;
  long maxFds = 0;  // the soft limit
};

ProcessFigures ReadProcessFigures();

// Blocks of LARGE_BLOCK_BYTES and more (a list answer at tens of thousands
// of servers) are mapped on their own and given back to the system when
// freed. Left to itself, the allocator raises that threshold after the
// first such block is freed, and the heap then keeps the memory of every
// answer long after its readers have gone.
constexpr int LARGE_BLOCK_BYTES = 1 << 20;
void GiveLargeBlocksBack();

// The host's name, as a master's default name in a cluster.
std::string HostName();

}  // namespace platform
