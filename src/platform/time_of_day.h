// Local time of day for log stamps, and wall-clock seconds.
#pragma once

#include <cstdint>

namespace platform {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

TimeOfDay LocalTimeOfDay();

// Seconds since the epoch.
int64_t WallClockSeconds();

// For tests: LocalTimeOfDay() returns *source until called with nullptr.
void SetTimeOfDaySourceForTesting(const TimeOfDay* source);

}  // namespace platform
