/*
 * Turns running totals into rates: a sample is what each counter grew by since the sample before,
 * divided by the time that really passed. Samples go into a fixed ring, which HistoryJson reads
 * out without changing it. The last* values are the baseline for the next sample and move only
 * when one is taken, so a call that comes too early loses no counts.
 */
#include "reports/history.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "registry/server_list.h"
#include "reports/statistics.h"

namespace {

struct Sample {
  int64_t time = 0;
  uint32_t listed = 0;
  float received = 0;  // a second
  float dropped = 0;
  float kernelDropped = 0;  // never read: the receive buffer was full
};

std::array<Sample, HISTORY_SAMPLES> ring;
int next = 0;
int filled = 0;
bool started = false;
platform::Tick lastTick = 0;
uint64_t lastReceived = 0;
uint64_t lastDropped = 0;
uint64_t lastKernelDropped = 0;

uint64_t Dropped() { return DroppedDatagrams(); }

}  // namespace

bool SampleHistoryIfDue(platform::Tick now) {
  platform::Tick elapsed = now - lastTick;
  // The first sample is taken at once, so that a page has a start.
  if (started && elapsed < HISTORY_SAMPLE_MS) return false;
  // A late pass stretches the divisor: 50 datagrams over 12500 ms give 4.0 a second, not 5.0.
  float seconds = started ? static_cast<float>(elapsed) / 1000.0f : 1.0f;
  // With the totals so far as baseline, the first received rate is 0, not everything counted since
  // start squeezed into one second.
  if (!started) {
    started = true;
    lastReceived = stats.received;
    lastDropped = Dropped();
    lastKernelDropped = KernelDrops();
  }
  Sample& sample = ring[static_cast<size_t>(next)];
  sample.time = platform::WallClockSeconds();
  sample.listed = static_cast<uint32_t>(gameList.Count());
  sample.received = static_cast<float>(stats.received - lastReceived) / seconds;
  sample.dropped = static_cast<float>(Dropped() - lastDropped) / seconds;
  // Read once for both the rate and the next baseline: a drop counted between two reads would show
  // in neither sample.
  uint64_t kernelDropped = KernelDrops();
  sample.kernelDropped = static_cast<float>(kernelDropped - lastKernelDropped) / seconds;
  next = (next + 1) % HISTORY_SAMPLES;
  if (filled < HISTORY_SAMPLES) ++filled;
  lastTick = now;
  lastReceived = stats.received;
  lastDropped = Dropped();
  lastKernelDropped = kernelDropped;
  return true;
}

std::string HistoryJson() {
  std::string out = "{\"interval_seconds\":" + std::to_string(HISTORY_SAMPLE_MS / 1000) + ",\"samples\":[";
  // The ring size is added because next - filled is negative once the ring is full: with next 5
  // and filled 360 this gives 5, the slot to be overwritten next and so the oldest.
  int first = (next - filled + HISTORY_SAMPLES) % HISTORY_SAMPLES;
  for (int i = 0; i < filled; ++i) {
    const Sample& s = ring[static_cast<size_t>((first + i) % HISTORY_SAMPLES)];
    char item[192];
    std::snprintf(item, sizeof item,
                  "%s{\"time\":%" PRId64 ",\"listed\":%u,\"received\":%.1f,\"dropped\":%.1f,\"kernel_dropped\":%.1f}",
                  i == 0 ? "" : ",", s.time, s.listed, static_cast<double>(s.received), static_cast<double>(s.dropped),
                  static_cast<double>(s.kernelDropped));
    out += item;
  }
  out += "]}";
  return out;
}

// The last* values can stay: with started false, the next call takes its sample at once and sets
// them anew.
void ResetHistoryForTesting() {
  ring = {};
  next = 0;
  filled = 0;
  started = false;
}
