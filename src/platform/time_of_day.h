// Local time of day for log stamps, and wall-clock seconds.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

TimeOfDay LocalTimeOfDay();

// Seconds since the epoch.
int64_t WallClockSeconds();
// The same in milliseconds, for ages of changes other machines made.
int64_t WallClockMs();
// Wall-clock seconds of a past `tick`, given the tick and wall clock now.
inline int64_t WallSecondsOfTick(uint32_t tick, uint32_t nowTick, int64_t wallNow) {
  return wallNow - static_cast<int64_t>(static_cast<uint32_t>(nowTick - tick) / 1000u);
}

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the epoch.
std::string UtcText(int64_t seconds);
// "HH:MM:SS" of a moment in local time, as the log's lines begin.
std::string LocalClockText(int64_t seconds);

// For tests: LocalTimeOfDay() returns *source until called with nullptr.
void SetTimeOfDaySourceForTesting(const TimeOfDay* source);

}  // namespace platform
