#include "platform/time_of_day.h"

#include <time.h>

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

void SetTimeOfDaySourceForTesting(const TimeOfDay* source) { testSource = source; }

}  // namespace platform
