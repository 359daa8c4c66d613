// What giving, lifting and showing bans costs the loop with a full table:
// each measured where a walk of every run-time ban or name pattern used to
// be, at the sizes a store or a file can bring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>

#include "log/event_log.h"
#include "registry/layer_reset.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/ban_answers.h"
#include "reports/listing.h"

namespace {

std::string Octets(int64_t i) {
  return std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

// kalvorn.bans holding 10.*.*.* first, then `narrower` bans it covers,
// then `names` name bans, read as at start-up.
void LoadBans(int64_t narrower, int64_t names) {
  logChannel = LogChannel{};
  ResetRegistryForTesting();
  std::string file = "kalvorn-bans 1\naddress\t10.*.*.*\t1700000000\tbroad\n";
  for (int64_t i = 0; i < narrower; ++i) file += "address\t10." + Octets(i) + "\t1700000000\tbench\n";
  for (int64_t i = 0; i < names; ++i) file += "name\t*casino" + std::to_string(i) + "!*\t1700000000\tbench\n";
  std::ofstream(RUN_BANS_FILE_NAME) << file << "end\n";
  LoadRunBans();
}

void Done() {
  ResetRegistryForTesting();
  unlink(RUN_BANS_FILE_NAME);
}

// /status.json's first 100 bans, with `range(0)` address bans that the
// broad one covers (and so no entry of their own) before one name ban.
void BM_StatusBans(benchmark::State& state) {
  LoadBans(state.range(0), 1);
  for (auto _ : state) benchmark::DoNotOptimize(BansJson(100));
  Done();
}

// kalvorn.bans holding `count` address bans of their own (no broader one
// covers them), read as at start-up.
void LoadAddressBans(int64_t count) {
  logChannel = LogChannel{};
  ResetRegistryForTesting();
  std::string file = "kalvorn-bans 1\n";
  for (int64_t i = 0; i < count; ++i) file += "address\t11." + Octets(i) + "\t1700000000\tbench\n";
  std::ofstream(RUN_BANS_FILE_NAME) << file << "end\n";
  LoadRunBans();
}

// The whole of `kalvorn-ctl bans` at 65,536 run-time bans: arg 0 in one
// go (BansText, each line's run-time ban looked up in the index), the
// baseline; arg 1 a slice at a time as the loop writes it.
void BM_BanListAnswer(benchmark::State& state) {
  LoadAddressBans(MAX_RUN_BANS);
  double passes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(BansText());
      continue;
    }
    std::shared_ptr<const ListAnswer> answer = AskForBans();
    for (; !answer->done; ++passes) ProduceBans();
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.counters["passes"] = passes / static_cast<double>(state.iterations());
  ResetBanAnswersForTesting();
  Done();
}

// A broad ban from another master lifted and given again, unrelated to
// the `range(0)` narrower bans under 10.*.*.*, as a store's batch takes it.
void BM_LiftAnUnrelatedBroadBan(benchmark::State& state) {
  LoadBans(state.range(0), 0);
  for (auto _ : state) {
    TakeRunBan(RunBan{false, "12.*.*.*", 1700000000, "", "peer"});
    TakeRunBanLifted(false, "12.*.*.*");
    DropRunBanned();
  }
  Done();
}

// A name ban from another master given and lifted with `range(0)` name
// bans held.
void BM_GiveAndLiftANameBan(benchmark::State& state) {
  LoadBans(0, state.range(0));
  for (auto _ : state) {
    TakeRunBan(RunBan{true, "*fresh*", 1700000000, "", "peer"});
    TakeRunBanLifted(true, "*fresh*");
    DropRunBanned();
  }
  Done();
}

// A reading that changes `range(0)` name patterns (half with a run of
// three letters, half without), put in force in one pass at the first
// use: the whole cost of building their index.
void ReadNamePatterns(int64_t count, int64_t round) {
  ClearFileNameBans();
  for (int64_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i + round);
    std::string pattern = "*";
    if (i % 2 == 0) {
      pattern.append("casino").append(n).append("!*");
    } else {
      // "*1?234*": no three characters in a row.
      pattern.push_back(n[0]);
      pattern.push_back('?');
      pattern.append(n, 1, std::string::npos).push_back('*');
    }
    AddFileNameBan(pattern);
  }
}

void BM_NamePatternsReadAtOnce(benchmark::State& state) {
  Done();
  int64_t round = 0;
  for (auto _ : state) {
    ReadNamePatterns(state.range(0), ++round % 2);
    benchmark::DoNotOptimize(MatchingNameBan("Friday Night Frag Fest #3"));
  }
  Done();
}

double CpuMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The same put in force a slice a pass, as the loop takes it: the longest
// pass (the first, with the reading's end, a later one, or the last, where
// the index built takes the place of the one in force).
void BM_NamePatternsReadInSlices(benchmark::State& state) {
  Done();
  double longest = 0, passes = 0;
  int64_t round = 0;
  for (auto _ : state) {
    ReadNamePatterns(state.range(0), ++round % 2);
    bool more = true;
    for (bool first = true; more; first = false, ++passes) {
      double start = CpuMicroseconds();
      more = first ? (FinishFileNameBans(), NameBansBeingBuilt()) : NameBanBuildSlice();
      double took = CpuMicroseconds() - start;
      longest = std::max(longest, took);
    }
  }
  state.counters["longest_pass_cpu_us"] = longest;
  state.counters["passes"] = passes / static_cast<double>(state.iterations());
  Done();
}

}  // namespace

BENCHMARK(BM_StatusBans)->Arg(0)->Arg(65534)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BanListAnswer)->ArgName("sliced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiftAnUnrelatedBroadBan)->Arg(0)->Arg(65534)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GiveAndLiftANameBan)->Arg(0)->Arg(65534)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamePatternsReadAtOnce)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamePatternsReadInSlices)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
