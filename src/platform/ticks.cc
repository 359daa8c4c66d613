/*
 * Cuts the monotonic clock to a 32-bit millisecond count, or returns a test's value while a source
 * is set.
 */
#include "platform/ticks.h"

#include <time.h>

namespace platform {
namespace {
const Tick* testSource = nullptr;
}

Tick Ticks() {
  if (testSource != nullptr) return *testSource;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<Tick>(ms);
}

void SetTickSourceForTesting(const Tick* source) { testSource = source; }

}  // namespace platform
