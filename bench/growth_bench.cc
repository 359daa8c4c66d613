// The longest single insert while a table or the pending list fills: a
// table that moves all its entries when full shows it as one long pass of
// the loop, growing with the entries held. Each figure should stay flat
// from 300,000 to 1,000,000 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/ticks.h"
#include "platform/udp.h"
#include "registry/probe_table.h"
#include "registry/server_list.h"

namespace {

// 8-byte slots holding their key, as the index by address holds its
// entries; key 0 is never inserted.
struct KeyTraits {
  static bool Empty(uint64_t key) { return key == 0; }
  static uint64_t KeyOf(uint64_t key) { return key; }
};

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The longest insert of each fill, the least of them reported: a fill
// the machine preempted shows the machine, not the table.
class Longest {
 public:
  void StartFill() { fill_ = 0; }
  void Note(Clock::time_point start) { fill_ = std::max(fill_, MicrosSince(start)); }
  void EndFill() { least_ = std::min(least_, fill_); }
  void Report(benchmark::State& state) const { state.counters["longest_us"] = least_; }

 private:
  double fill_ = 0;
  double least_ = 1e300;
};

// Fills a fresh table to range(0) entries.
void BM_LongestTableInsert(benchmark::State& state) {
  uint64_t n = static_cast<uint64_t>(state.range(0));
  Longest longest;
  for (auto _ : state) {
    ProbeTable<uint64_t, KeyTraits> table;
    longest.StartFill();
    for (uint64_t key = 1; key <= n; ++key) {
      Clock::time_point start = Clock::now();
      table.Insert(key);
      longest.Note(start);
    }
    longest.EndFill();
    benchmark::DoNotOptimize(table.Size());
  }
  longest.Report(state);
}

platform::Tick fakeNow = 1000;

ServerAddress Nth(uint32_t i) {
  ServerAddress address;
  address.ip = MakeIp(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
  address.port = platform::HostToNet16(static_cast<uint16_t>(20000 + (i >> 24)));
  return address;
}

// The same for servers awaiting their challenge's answer, each from an
// address of its own: the master's tables for them grow together.
void BM_LongestPendingAdd(benchmark::State& state) {
  platform::SetTickSourceForTesting(&fakeNow);
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Longest longest;
  for (auto _ : state) {
    pendingList.Clear();
    pendingList.limit = 1 << 30;
    longest.StartFill();
    for (uint32_t i = 0; i < n; ++i) {
      Clock::time_point start = Clock::now();
      pendingList.Add(Nth(i), fakeNow, "bench", STATUS_ONLINE);
      longest.Note(start);
    }
    longest.EndFill();
  }
  pendingList.Clear();
  longest.Report(state);
}

}  // namespace

BENCHMARK(BM_LongestTableInsert)->Arg(300000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestPendingAdd)->Arg(300000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
