// What the system knows of this process, for the standard process metrics.
#pragma once

#include <cstdint>

namespace platform {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system
  uint64_t residentBytes = 0;
  long openFds = 0;
  long maxFds = 0;  // the soft limit
};

ProcessFigures ReadProcessFigures();

}  // namespace platform
