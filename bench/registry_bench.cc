// The registry's hot operations at 1k to 1M listed servers. Each figure
// should stay flat as the list grows: per heartbeat, per admission, per
// expiry, and per entry sent in a full reply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "protocol/dispatch.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/ban_sweep.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "registry/state_file.h"
#include "reports/list_answers.h"

namespace {

platform::Tick fakeNow = 1000;
uint64_t entriesSent = 0;

long CountingSend(const uint8_t* data, size_t length, const platform::Ipv4Address&) {
  ListPacket packet;
  if (ReadListPacket(data, length, &packet).empty()) entriesSent += packet.entryCount;
  return static_cast<long>(length);
}

ServerAddress Nth(uint32_t i) {
  ServerAddress address;
  address.ip = MakeIp(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
  address.port = platform::HostToNet16(static_cast<uint16_t>(20000 + (i >> 24)));
  return address;
}

// Lists n servers, heard `spacing` ms apart; none is stale when it returns.
void Populate(int64_t n, platform::Tick spacing = 0, const char* name = "bench") {
  logChannel = LogChannel{};
  platform::SetTickSourceForTesting(&fakeNow);
  platform::SetSendHookForTesting(CountingSend);
  gameList.Clear();
  pendingList.Clear();
  gameList.limit = 1 << 30;
  Settings.timeoutMs = 300000;
  Settings.packetSize = 2048;
  Settings.replyRate = 0;  // the packing is measured here, not the reply limit
  fakeNow = 1000;
  for (uint32_t i = 0; i < n; ++i) {
    gameList.Add(Nth(i), fakeNow, name, STATUS_ONLINE);
    fakeNow += spacing;
  }
}

void Deliver(const uint8_t* data, size_t length, const ServerAddress& sender) { HandleDatagram(data, length, sender); }

void BM_HeartbeatRefresh(benchmark::State& state) {
  Populate(state.range(0));
  const uint8_t heartbeat[8] = {16, HEARTBEAT, 0, 0, 0, 0, 0, 0};
  uint32_t n = static_cast<uint32_t>(state.range(0));
  uint32_t i = 0;
  for (auto _ : state) {
    Deliver(heartbeat, sizeof heartbeat, Nth(i));
    i = (i + 7919) % n;
  }
  state.SetItemsProcessed(state.iterations());
}

// The operations as the master meets them: a datagram sent on loopback,
// received and handled. A listed client sends them, so a heartbeat is a
// refresh; the list's size barely shows beside the system calls.
class LoopbackClient {
 public:
  LoopbackClient() {
    platform::SetSendHookForTesting(nullptr);
    Settings.port = 0;
    InitSocket();
    platform::ParseAddress("127.0.0.1", &master_.ip);
    master_.port = platform::HostToNet16(platform::BoundPortHost(sock));
    fd_ = platform::UdpOpen();
    platform::Bind(fd_, platform::Ipv4Address{master_.ip, 0});
    platform::SetNonBlocking(fd_);
    // Room for a whole reply of 255 packets.
    platform::GrowReceiveBuffer(fd_, 4 << 20);
    ServerAddress self;
    self.ip = master_.ip;
    self.port = platform::HostToNet16(platform::BoundPortHost(fd_));
    gameList.Add(self, fakeNow, "client", STATUS_ONLINE);
  }
  ~LoopbackClient() {
    platform::Close(fd_);
    platform::Close(sock);
    sock = -1;
    platform::SetSendHookForTesting(CountingSend);
  }
  void Deliver(const uint8_t* data, size_t length) {
    platform::SendTo(fd_, data, length, master_);
    DispatchDatagram();
  }
  // Reads and counts the entries of every packet that came back.
  void Drain() {
    uint8_t packet[4096];
    platform::Ipv4Address from;
    long n;
    while ((n = platform::ReceiveFrom(fd_, packet, sizeof packet, &from)) > 0)
      CountingSend(packet, static_cast<size_t>(n), from);
  }

 private:
  int fd_ = -1;
  platform::Ipv4Address master_;
};

void BM_HeartbeatRefreshThroughSocket(benchmark::State& state) {
  Populate(state.range(0));
  LoopbackClient client;
  const uint8_t heartbeat[8] = {16, HEARTBEAT, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) client.Deliver(heartbeat, sizeof heartbeat);
  state.SetItemsProcessed(state.iterations());
}

void BM_ExpireOneStaleThroughSocket(benchmark::State& state) {
  Populate(state.range(0), 1);
  auto timeout = static_cast<uint32_t>(state.range(0)) + 10;
  Settings.timeoutMs = timeout;
  LoopbackClient client;
  // Each millisecond from here makes the oldest entry stale; the client's
  // heartbeat expires it and keeps the client itself fresh.
  fakeNow = 1000 + timeout;
  uint32_t next = 1u << 23;
  const uint8_t heartbeat[8] = {16, HEARTBEAT, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    ++fakeNow;
    client.Deliver(heartbeat, sizeof heartbeat);
    state.PauseTiming();
    gameList.Add(Nth(next++), fakeNow, "bench", STATUS_ONLINE);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullReplyThroughSocket(benchmark::State& state) {
  Populate(state.range(0));
  Settings.timeoutMs = 0xFFFFFFF0u;
  LoopbackClient client;
  const uint8_t query[8] = {16, QUERY, ALL_PACKETS, 0, 0, 1, 0, 0};
  entriesSent = 0;
  for (auto _ : state) {
    client.Deliver(query, sizeof query);
    client.Drain();
  }
  state.SetItemsProcessed(static_cast<int64_t>(entriesSent));
}

// Heartbeat, challenge and verified reply for a new server each time, with
// `listed` servers in the list.
void Admit(benchmark::State& state, int64_t listed, const std::string& name = "new") {
  Populate(listed);
  uint8_t heartbeat[8] = {16, HEARTBEAT, 0, 0, 0, 0, 0, 0};
  uint8_t reply[48] = {16, GAMESVR_REPLY, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(reply + 10, name.c_str(), name.size() + 1);
  uint32_t next = 1u << 23;
  for (auto _ : state) {
    ServerAddress sender = Nth(next++);
    Deliver(heartbeat, sizeof heartbeat, sender);
    uint16_t key = pendingList.Find(sender)->status;
    reply[4] = static_cast<uint8_t>(key >> 8);
    reply[5] = static_cast<uint8_t>(key);
    Deliver(reply, 10 + name.size() + 1, sender);
    // Keep the list at its size.
    gameList.RemoveAddress(sender);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Admission(benchmark::State& state) { Admit(state, state.range(0)); }

// A verified reply with `range(0)` name patterns in force (BAN_NAME), none
// of which the name matches: the cost of checking every reply. The names
// are as long as a name may be; with `range(1)` 1 it shares the patterns'
// stem, the worst case for the index.
void BM_AdmissionWithNameBans(benchmark::State& state) {
  ClearFileNameBans();
  for (int64_t i = 0; i < state.range(0); ++i) AddFileNameBan("*casino" + std::to_string(i) + "*");
  Admit(state, 10000, state.range(1) == 0 ? "Friday Night Frag Fest #3 EU-2" : "Casual Casino-free Server No 17");
  ClearFileNameBans();
}

// The same with `range(0)` patterns that have no literal run of three, of
// four kinds in turn, from the digits of their number: "*1?2?3*" (a pair
// at a distance), "12?3*" (the start), "*?1?23" (the end), "*1*2*3*" (the
// characters anywhere). The name holds digits, as names often do.
void AddLooseNameBans(int64_t count) {
  ClearFileNameBans();
  for (int64_t i = 0; i < count; ++i) {
    const char* shapes[] = {"*%d?%d?%d*", "%d%d?%d*", "*?%d?%d%d", "*%d*%d*%d*"};
    char p[16];
    int n = static_cast<int>(i % 1000);
    std::snprintf(p, sizeof p, shapes[i % 4], n / 100, n / 10 % 10, n % 10);
    AddFileNameBan(p);
  }
}

void BM_AdmissionWithLooseNameBans(benchmark::State& state) {
  AddLooseNameBans(state.range(0));
  Admit(state, 10000, "Friday Night Frag Fest #3 EU-2");
  ClearFileNameBans();
}

// `range(0)` patterns a hostile peer could write, all needing two 'a's and
// nothing else ("*a***a*", "?*a*??**a*" ...), against a name holding one
// 'a', which none of them matches: each index key holds 256 patterns at most,
// so that the rest are refused rather than tried at every verification.
void BM_AdmissionWithHostileNameBans(benchmark::State& state) {
  ClearFileNameBans();
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto q = [&](int shift) { return std::string(static_cast<size_t>(i >> shift & 15), '?'); };
    AddFileNameBan(q(0) + "*a*" + q(4) + "*" + q(8) + "*a*" + q(12));
  }
  Admit(state, 10000, "Friday Night Frog Fest #3 EU-2");
  state.counters["refused"] = static_cast<double>(RefusedNameBanCount());
  ClearFileNameBans();
}

// A reading that changed the name patterns, at `range(0)` listed and the
// 1,000 patterns above (names with two digits, which none of them
// matches, so that every server is judged and none leaves): the whole
// list in one pass, as before, against the first slice of a sweep, the
// most any pass of it takes.
void ListNamedForSweep(int64_t listed) {
  Populate(listed);
  for (uint32_t i = 0; i < listed; ++i) {
    std::snprintf(gameList.Find(Nth(i))->name, sizeof(ServerEntry::name), "Frag Fest %02u EU-x", i % 100);
  }
  AddLooseNameBans(1000);
}

void BM_BanSweepAtOnce(benchmark::State& state) {
  ListNamedForSweep(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(SweepAtOnce());
  ClearFileNameBans();
}

void BM_BanSweepSlice(benchmark::State& state) {
  ListNamedForSweep(state.range(0));
  for (auto _ : state) {
    StartBanSweep();
    state.PauseTiming();
    while (BanSweepSlice()) {
    }
    state.ResumeTiming();
  }
  ClearFileNameBans();
}

void BM_ExpireOneStale(benchmark::State& state) {
  Populate(state.range(0), 1);
  // From here on each millisecond makes the oldest entry stale.
  auto timeout = static_cast<uint32_t>(state.range(0));
  fakeNow = 1000 + timeout;
  uint32_t next = 1u << 23;
  for (auto _ : state) {
    ++fakeNow;
    gameList.Expire(fakeNow, timeout);
    gameList.Add(Nth(next++), fakeNow, "bench", STATUS_ONLINE);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullReply(benchmark::State& state) {
  Populate(state.range(0));
  // Nobody goes stale during the run.
  Settings.timeoutMs = 0xFFFFFFF0u;
  const uint8_t query[8] = {16, QUERY, ALL_PACKETS, 0, 0, 1, 0, 0};
  ServerAddress client = Nth(1u << 23);
  entriesSent = 0;
  for (auto _ : state) Deliver(query, sizeof query, client);
  // Per entry sent: a reply stops at 255 packets however long the list.
  state.SetItemsProcessed(static_cast<int64_t>(entriesSent));
  state.counters["entries_per_reply"] = static_cast<double>(entriesSent) / static_cast<double>(state.iterations());
}

// A pattern of `shape` (bit k-1: octet k is a star) whose literal octets
// spell `j` in base 250, so no two patterns of a shape are alike and no
// literal octet reads 255.
ServerAddress PatternOf(unsigned shape, uint32_t j) {
  uint8_t octets[4];
  ServerAddress pattern;
  for (int k = 3; k >= 0; --k) {
    if ((shape >> k) & 1u) {
      octets[k] = 255;
      if (pattern.port == 0) pattern.port = static_cast<uint16_t>(k + 1);
    } else {
      octets[k] = static_cast<uint8_t>(j % 250);
      j /= 250;
    }
  }
  pattern.reserved = static_cast<uint16_t>(shape);
  pattern.ip = MakeIp(octets[0], octets[1], octets[2], octets[3]);
  return pattern;
}

// n patterns of 15 shapes (never *.*.*.*, which bans every sender), added
// with the fewest stars first so that none is refused as covered.
void AddPatterns(int64_t n) {
  int64_t perShape = n / 15;
  int64_t counts[16] = {};
  int64_t others = 0;
  for (unsigned shape = 1; shape < 15; ++shape) {
    int64_t room = std::popcount(shape) == 3 ? 250 : perShape;
    counts[shape] = std::min(perShape, room);
    others += counts[shape];
  }
  counts[0] = n - others;
  for (int stars = 0; stars <= 3; ++stars) {
    for (unsigned shape = 0; shape < 15; ++shape) {
      if (std::popcount(shape) != stars) continue;
      for (int64_t j = 0; j < counts[shape]; ++j) {
        banList.Add(PatternOf(shape, static_cast<uint32_t>(j)), fakeNow, nullptr, STATUS_BANNED);
      }
    }
  }
}

// A listed server's heartbeat with 0 or many ban patterns in force: the
// patterns must cost the same, however many.
void BM_HeartbeatWithBans(benchmark::State& state) {
  Populate(1000);
  banList.Clear();
  AddPatterns(state.range(0));
  const uint8_t heartbeat[8] = {16, HEARTBEAT, 0, 0, 0, 0, 0, 0};
  uint32_t i = 0;
  for (auto _ : state) {
    Deliver(heartbeat, sizeof heartbeat, Nth(i));
    i = (i + 7) % 1000;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["patterns"] = static_cast<double>(banList.Count());
  banList.Clear();
}

// Taking in n patterns, as a reading of the configuration does (without
// writing their log lines).
void BM_TakeInBans(benchmark::State& state) {
  logChannel = LogChannel{};
  for (auto _ : state) {
    AddPatterns(state.range(0));
    state.PauseTiming();
    banList.Clear();
    state.ResumeTiming();
  }
  state.counters["patterns"] = static_cast<double>(banList.Count());
  banList.Clear();
}

// Queries that are sent nothing, beside a datagram dropped for its version:
// neither may cost more as the list grows.
void BM_DroppedDatagram(benchmark::State& state) {
  Populate(state.range(0));
  const uint8_t wrongVersion[8] = {15, QUERY, ALL_PACKETS, 0, 0, 1, 0, 0};
  ServerAddress client = Nth(1u << 23);
  for (auto _ : state) Deliver(wrongVersion, sizeof wrongVersion, client);
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryPastTheList(benchmark::State& state) {
  Populate(state.range(0));
  const uint8_t query[8] = {16, QUERY, 0, 0, 0, 1, 0, 0};  // packet 0: none
  ServerAddress client = Nth(1u << 23);
  for (auto _ : state) Deliver(query, sizeof query, client);
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryOverBudget(benchmark::State& state) {
  Populate(state.range(0));
  Settings.replyRate = 1;
  Settings.replyBurst = 1024;  // less than any full reply here
  const uint8_t query[8] = {16, QUERY, ALL_PACKETS, 0, 0, 1, 0, 0};
  ServerAddress client = Nth(1u << 23);
  for (auto _ : state) Deliver(query, sizeof query, client);
  state.SetItemsProcessed(state.iterations());
  Settings.replyRate = 0;
}

// One log line as the master writes it: formatted, stamped and written to
// log2.txt in the working folder in one call (1), or not at all (0).
void BM_LogLine(benchmark::State& state) {
  bool toFile = state.range(0) != 0;
  logChannel = LogChannel{};
  OpenLog(logChannel, toFile, false, nullptr, 2);  // log2.txt here, emptied
  logChannel.unthrottled = 1;                      // the write is measured here, not the budget
  for (auto _ : state) LogMessage(logChannel, "Server %s:%ld online", "10.0.0.1", 27960L);
  state.SetItemsProcessed(state.iterations());
  logChannel = LogChannel{};
  std::remove("log2.txt");
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_MemoryPerServer(benchmark::State& state) {
  gameList.Clear();
  long before = ResidentBytes();
  for (auto _ : state) Populate(state.range(0));
  long after = ResidentBytes();
  double n = static_cast<double>(state.range(0));
  state.counters["rss_bytes_per_server"] = static_cast<double>(after) / n;
  state.counters["added_bytes_per_server"] = static_cast<double>(after - before) / n;
}

// The list as kalvorn-ctl and /servers.json get it: the asking pass and
// the first pass of production (the first slice of the snapshot copied,
// SNAPSHOT_SLICE_ENTRIES entries, and 32 rows written), the longest of the
// passes; and one pass's slice of JSON rows after it. Names of 31
// characters that all need escaping, as in bench/run-doors.sh.
constexpr const char* ESCAPED_NAME = "<&><&><&><&><&><&><&><&><&><&><";

void BM_ListAnswerSnapshot(benchmark::State& state) {
  Populate(state.range(0), 0, ESCAPED_NAME);
  for (auto _ : state) {
    state.PauseTiming();
    ResetListAnswersForTesting();
    state.ResumeTiming();
    std::shared_ptr<const ListAnswer> answer = AskForList(ListFormat::kJson);
    ProduceLists();
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ListAnswerSlice(benchmark::State& state) {
  Populate(state.range(0), 0, ESCAPED_NAME);
  ResetListAnswersForTesting();
  std::shared_ptr<const ListAnswer> answer = AskForList(ListFormat::kJson);
  for (auto _ : state) {
    if (answer->done) {
      state.PauseTiming();
      ResetListAnswersForTesting();
      answer = AskForList(ListFormat::kJson);
      state.ResumeTiming();
    }
    ProduceLists();
  }
}

// What a save holds the loop for: the whole file written and flushed to
// disk, in a folder of its own under the current one.
void BM_SaveState(benchmark::State& state) {
  Populate(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(SaveState("bench.state"));
  unlink("bench.state");
}

// What a save holds the loop for while the master serves: one slice of
// the walk (SAVE_SLICE_ENTRIES entries) a pass; the last hands the file to
// the helper that writes it, which the loop does not wait for.
void BM_SaveStateSlice(benchmark::State& state) {
  Populate(state.range(0));
  platform::StartBackgroundWriter();
  StartSavingState("bench.state");
  for (auto _ : state) {
    if (!SaveStateSlice()) {
      state.PauseTiming();
      platform::StopBackgroundWriter();
      platform::StartBackgroundWriter();
      StartSavingState("bench.state");
      state.ResumeTiming();
    }
  }
  while (SaveStateSlice()) {
  }
  platform::StopBackgroundWriter();
  unlink("bench.state");
}

// One ban given at run time beside `n` others: its matching, and the bans
// file written again, at once (offTheLoop 0) or handed to the helper (1).
void GiveBans(benchmark::State& state, bool offTheLoop) {
  Populate(1000);
  logChannel = LogChannel{};
  ResetRunBansForTesting();
  banList.Clear();
  std::string file = "kalvorn-bans 1\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    file += "address\t11." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
            std::to_string(i & 255) + "\t1700000000\tbench\n";
  }
  std::ofstream(RUN_BANS_FILE_NAME) << file << "end\n";
  LoadRunBans();
  if (offTheLoop) platform::StartBackgroundWriter();
  int dropped = 0;
  uint32_t next = 0;
  for (auto _ : state) {
    GiveBan("12." + std::to_string(next >> 8 & 255) + "." + std::to_string(next & 255) + ".*", "bench", &dropped);
    ++next;
    state.PauseTiming();
    while (SaveRunBansSlice()) {
    }
    platform::TakeFinishedWrites();
    state.ResumeTiming();
  }
  platform::StopBackgroundWriter();
  ResetRunBansForTesting();
  banList.Clear();
  unlink(RUN_BANS_FILE_NAME);
}

void BM_GiveBanBeside(benchmark::State& state) { GiveBans(state, false); }

// A slice of the walk that writes kalvorn.bans (BAN_SAVE_SLICE bans), with
// `n` bans in the table: what a ban's save holds the loop for each pass.
void BM_BanSaveSlice(benchmark::State& state) {
  logChannel = LogChannel{};
  ResetRunBansForTesting();
  banList.Clear();
  platform::StartBackgroundWriter();
  int dropped = 0;
  for (int64_t i = 0; i < state.range(0); ++i) {
    GiveBan("11." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255),
            "bench", &dropped);
  }
  for (auto _ : state) {
    if (!SaveRunBansSlice()) {
      state.PauseTiming();
      LiftBan("11.0.0.0");
      GiveBan("11.0.0.0", "bench", &dropped);
      state.ResumeTiming();
    }
  }
  while (SaveRunBansSlice()) {
  }
  platform::StopBackgroundWriter();
  ResetRunBansForTesting();
  banList.Clear();
  unlink(RUN_BANS_FILE_NAME);
}
void BM_GiveBanOffTheLoop(benchmark::State& state) { GiveBans(state, true); }

// A reading of the configuration at `n` run-time address bans: the ban
// list rebuilt and every run-time ban put in force again.
void GiveRunBans(int64_t n) {
  Populate(1000);
  logChannel = LogChannel{};
  ResetRunBansForTesting();
  banList.Clear();
  std::string file = "kalvorn-bans 1\n";
  for (int64_t i = 0; i < n; ++i) {
    file += "address\t11." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
            std::to_string(i & 255) + "\t1700000000\tbench\n";
  }
  std::ofstream(RUN_BANS_FILE_NAME) << file << "end\n";
  LoadRunBans();
}

void BM_ReadingAtOnce(benchmark::State& state) {
  GiveRunBans(state.range(0));
  for (auto _ : state) {
    BeginBanReading();
    ClearFileNameBans();
    FinishBanReading();
    while (ApplyRunBansSlice()) {
    }
  }
  ResetRunBansForTesting();
  banList.Clear();
  unlink(RUN_BANS_FILE_NAME);
}

// The same a slice a pass, as the loop takes it: the most one pass takes
// (the first slice, with the reading's start, a later one of
// BAN_REAPPLY_SLICE bans, or the last, where the list built takes the
// place of the one in force).
double CpuMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void BM_ReadingSlice(benchmark::State& state) {
  GiveRunBans(state.range(0));
  // With range(1) 1 each ban's line is written to the log and echoed (to
  // /dev/null here), as a reading at the console writes them.
  if (state.range(1) != 0) {
    OpenLog(logChannel, true, true, nullptr, 97);
    logChannel.unthrottled = 1;
  }
  double longest = 0, passes = 0;
  for (auto _ : state) {
    double start = CpuMicroseconds();
    BeginBanReading();
    ClearFileNameBans();
    FinishBanReading();
    bool more = RunBansBeingApplied();
    for (double end = CpuMicroseconds(); more; end = CpuMicroseconds()) {
      longest = std::max(longest, end - start);
      ++passes;
      start = end;
      more = ApplyRunBansSlice();
    }
    longest = std::max(longest, CpuMicroseconds() - start);
    ++passes;
  }
  // The most one pass took, in microseconds of CPU, and the passes a
  // reading takes.
  state.counters["longest_pass_cpu_us"] = longest;
  state.counters["passes"] = passes / static_cast<double>(state.iterations());
  ResetRunBansForTesting();
  banList.Clear();
  unlink(RUN_BANS_FILE_NAME);
  logChannel = LogChannel{};
  unlink("log97.txt");
  unlink("log97.txt.1");
}

BENCHMARK(BM_SaveState)->Arg(100000)->Arg(262144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveStateSlice)->Arg(100000)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GiveBanBeside)->Arg(0)->Arg(65000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GiveBanOffTheLoop)->Arg(0)->Arg(65000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingAtOnce)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingSlice)->Args({65536, 0})->Args({65536, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BanSaveSlice)->Arg(65000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAnswerSnapshot)->Arg(74000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAnswerSlice)->Arg(74000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatRefresh)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_HeartbeatRefreshThroughSocket)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_ExpireOneStaleThroughSocket)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_FullReplyThroughSocket)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_Admission)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_AdmissionWithNameBans)->Args({0, 0})->Args({1000, 0})->Args({0, 1})->Args({1000, 1});
BENCHMARK(BM_AdmissionWithLooseNameBans)->Arg(0)->Arg(1000);
BENCHMARK(BM_AdmissionWithHostileNameBans)->Arg(0)->Arg(65536);
BENCHMARK(BM_BanSweepAtOnce)->Arg(74000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BanSweepSlice)->Arg(74000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpireOneStale)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_FullReply)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);
BENCHMARK(BM_DroppedDatagram)->Arg(1000)->Arg(74000)->Arg(1000000);
BENCHMARK(BM_QueryPastTheList)->Arg(1000)->Arg(74000)->Arg(1000000);
BENCHMARK(BM_QueryOverBudget)->Arg(1000)->Arg(74000)->Arg(1000000);
BENCHMARK(BM_HeartbeatWithBans)->Arg(0)->Arg(100)->Arg(100000);
BENCHMARK(BM_TakeInBans)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerServer)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The master prints a line per query to standard output; keep that out of
  // the report, which goes to the original standard output.
  int reportFd = dup(1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::ofstream report("/dev/fd/" + std::to_string(reportFd));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
