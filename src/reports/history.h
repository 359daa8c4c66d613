// The last hour at a glance: every 10 seconds the master notes how many
// servers it lists and how many datagrams it received and dropped (and the
// kernel dropped unread) since the last note, in a ring of 360 samples (a few kilobytes, whatever the load).
#pragma once

#include <cstdint>
#include <string>

#include "platform/ticks.h"

constexpr uint32_t HISTORY_SAMPLE_MS = 10000;
constexpr int HISTORY_SAMPLES = 360;

// Takes a sample when one is due at tick `now`; cheap otherwise. Called on
// every pass; true when it took one (the next is due an interval later).
bool SampleHistoryIfDue(platform::Tick now);

// The samples, oldest first, as a JSON object: the interval and an array of
// {time, listed, received, dropped, kernel_dropped}, the counts per second over the
// interval before `time` (seconds since the epoch).
std::string HistoryJson();

// For tests: forgets every sample.
void ResetHistoryForTesting();
