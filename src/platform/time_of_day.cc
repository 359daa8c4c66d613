/*
 * Reads the system's wall clock as numbers or as formatted text; a test source replaces only the
 * local time of day, not the other readings.
 */
#include "platform/time_of_day.h"

#include <time.h>

#include <string>

namespace platform {
namespace {
const TimeOfDay* testSource = nullptr;
}

TimeOfDay LocalTimeOfDay() {
  if (testSource != nullptr) return *testSource;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t WallClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, rounded down: 5 s and 999,999,999 ns give 5999.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string UtcText(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&when, &utc);
  // A four-digit year takes 20 characters and the terminating zero, so longer years fit too.
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string LocalClockText(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void SetTimeOfDaySourceForTesting(const TimeOfDay* source) { testSource = source; }

}  // namespace platform
