// The ordinary scenarios: servers admitted and refreshed, clients served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/load.h"
#include "protocol/wire.h"

namespace bench {

namespace {

Result CheckAdmitted(Wire& wire, const Options& options, Result result);

// Server i's heartbeat, then its answer to the challenge, each sent when
// the process sleeps; false when no challenge came in three tries.
bool AdmitInLockstep(Wire& wire, Lockstep& lockstep, long i, long n) {
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    lockstep.Mark();
    wire.Send(PeerIp(0, i), heartbeat, sizeof heartbeat);
    bool challenged = false;
    while (!challenged && wire.ReceiveSpinning(500, &bytes, &to)) {
      long index = PeerIndex(0, to);
      challenged = IsChallenge(bytes) && index == i && index < n;
    }
    lockstep.Settle();
    if (!challenged) continue;
    lockstep.Mark();
    AnswerChallenge(wire, bytes, to);
    lockstep.Settle();
    return true;
  }
  return false;
}

// Admits every server one at a time; the CPU time is the admissions'
// alone, without the rounds that check them.
long AdmitAll(Wire& wire, const Options& options, Result* result) {
  Progress progress("admit", options.n);
  Lockstep lockstep(options.pid);
  long before = Measure(options.pid, options.port).cpuNs;
  long done = 0;
  for (long i = 0; i < options.n; ++i) {
    if (AdmitInLockstep(wire, lockstep, i, options.n)) ++done;
    progress.Update(i + 1);
  }
  result->cpuNs = Measure(options.pid, options.port).cpuNs - before;
  if (lockstep.unsettled > 0) result->note = std::to_string(lockstep.unsettled) + " unsettled; ";
  return done;
}

}  // namespace

Result Admit(Wire& wire, const Options& options) {
  Result result;
  if (options.lockstep) {
    auto start = Clock::now();
    result.ops = AdmitAll(wire, options, &result);
    result.seconds = Seconds(start);
    return CheckAdmitted(wire, options, result);
  }
  Progress progress("admit", options.n);
  std::vector<uint8_t> answered(static_cast<size_t>(options.n), 0);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  auto start = Clock::now();
  long sent = 0, done = 0;
  // Stays well inside a default receive buffer.
  const long window = 128;
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  auto deadline = start + std::chrono::milliseconds(options.timeoutMs) + std::chrono::seconds(options.n / 2000);
  while (done < options.n && Clock::now() < deadline) {
    while (sent < options.n && sent - done < window) {
      wire.Send(PeerIp(0, sent), heartbeat, sizeof heartbeat);
      ++sent;
    }
    if (!wire.Receive(200, &bytes, &to)) {
      // Lost on the way: ask again for the servers not yet answered.
      for (long i = 0; i < sent; ++i) {
        if (answered[static_cast<size_t>(i)] == 0) wire.Send(PeerIp(0, i), heartbeat, sizeof heartbeat);
      }
      continue;
    }
    long i = PeerIndex(0, to);
    if (!IsChallenge(bytes) || i < 0 || i >= options.n || answered[static_cast<size_t>(i)] != 0) continue;
    AnswerChallenge(wire, bytes, to);
    answered[static_cast<size_t>(i)] = 1;
    ++done;
    progress.Update(done);
  }
  result.seconds = Seconds(start);
  result.ops = done;
  return CheckAdmitted(wire, options, result);
}

namespace {

// A reply lost on the way leaves its server unlisted. A listed server's
// heartbeat earns no challenge, so another round of heartbeats shows,
// and admits, any that are missing; a query then counts the list.
Result CheckAdmitted(Wire& wire, const Options& options, Result result) {
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  long done = result.ops;
  long missing = 0;
  for (int round = 0; round < 5; ++round) {
    missing = 0;
    auto roundStart = Clock::now();
    for (long i = 0; i < options.n; ++i) {
      Pace(50000, i, roundStart);
      wire.Send(PeerIp(0, i), heartbeat, sizeof heartbeat);
      if ((i & 63) == 63) missing += AnswerChallenges(wire, 0);
    }
    missing += AnswerChallenges(wire, 300);
    if (missing == 0) break;
  }
  int packets = 0;
  long entries = QueryOnce(wire, 0, 2000, &packets);
  result.ok = done == options.n && missing == 0 && (entries == options.n || (packets == 255 && entries > 0));
  result.note += std::to_string(entries) + " in the list reply";
  if (packets == 255 && entries < options.n) result.note += " (cut at 255 packets)";
  if (missing > 0) result.note += ", " + std::to_string(missing) + " still unlisted";
  return result;
}

}  // namespace

// One client of group 1 asks for all packets and collects them; returns the
// number of entries, or -1 when packets were missing.

Result Query(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : 200;
  Progress progress("query", count);
  Lockstep lockstep(options.lockstep ? options.pid : 0);
  auto start = Clock::now();
  long entries = 0, bytes = 0;
  int packets = 0;
  for (long i = 0; i < count; ++i) {
    lockstep.Mark();
    long entriesNow = QueryOnce(wire, i % 60000, 2000, &packets, &bytes, options.lockstep);
    lockstep.Settle();
    // Every reply the same, or the cell measures something else than it says.
    if (entriesNow < 0 || (i > 0 && entriesNow != entries)) {
      result.ok = false;
      result.note = "query " + std::to_string(i) + (entriesNow < 0 ? " incomplete" : " differs");
      break;
    }
    entries = entriesNow;
    ++result.ops;
    progress.Update(i + 1);
  }
  result.seconds = Seconds(start);
  if (!result.ok) return result;
  result.note = std::to_string(entries) + " entries a reply";
  if (options.lockstep) {
    // The same packets and bytes from every target, or the ratios compare unequal work.
    result.note += " in " + std::to_string(packets) + " packets of " + std::to_string(bytes) + " bytes";
    if (lockstep.unsettled > 0) result.note += "; " + std::to_string(lockstep.unsettled) + " unsettled";
  }
  return result;
}

Result Refresh(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : options.n * 5;
  Progress progress("refresh", count);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  Lockstep lockstep(options.lockstep ? options.pid : 0);
  auto start = Clock::now();
  long challenged = 0;
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(options.rate, i, start);
    lockstep.Mark();
    wire.Send(PeerIp(0, i % options.n), heartbeat, sizeof heartbeat);
    lockstep.Settle();
    if ((i & 1023) == 0) {
      progress.Update(i);
      while (wire.Receive(0, &bytes, &to)) ++challenged;
    }
  }
  // A listed server is never challenged again: any challenge means it was not listed.
  while (wire.Receive(300, &bytes, &to)) ++challenged;
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  result.ok = challenged == 0;
  result.note = std::to_string(challenged) + " challenged";
  if (lockstep.unsettled > 0) result.note += "; " + std::to_string(lockstep.unsettled) + " unsettled";
  return result;
}

Result Flood(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : options.n;
  Progress progress("flood", count);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  auto start = Clock::now();
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(options.rate, i, start);
    wire.Send(PeerIp(2, i % (200L << 16)), heartbeat, sizeof heartbeat);
    if ((i & 1023) == 0) {
      progress.Update(i);
      while (wire.Receive(0, &bytes, &to)) {
      }
    }
  }
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  return result;
}

// `count` heartbeats from as many sources, sent as fast as one socket can,
// as when a data centre comes back after an outage. Then it waits until the
// master has read its receive buffer empty, so that the drops counted after
// are the burst's, and counts the challenges that came back.
Result Burst(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : options.n;
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  std::vector<uint32_t> sources;
  for (long i = 0; i < count; ++i) sources.push_back(PeerIp(8, i));
  auto start = Clock::now();
  wire.SendFromEach(sources, heartbeat, sizeof heartbeat);
  result.seconds = Seconds(start);
  result.ops = count;
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  long challenged = 0;
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  auto quietSince = Clock::now();
  while (Clock::now() < deadline) {
    bool any = false;
    while (wire.Receive(0, &bytes, &to)) {
      any = true;
      if (IsChallenge(bytes) && PeerIndex(8, to) >= 0 && PeerIndex(8, to) < count) ++challenged;
    }
    if (any) quietSince = Clock::now();
    if (QueuedBytes(options.port) == 0 && Clock::now() - quietSince > std::chrono::milliseconds(300)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  char note[96];
  std::snprintf(note, sizeof note, "sent in %.0f ms; %ld challenged", result.seconds * 1000, challenged);
  result.note = note;
  return result;
}

// Forged queries that name one victim as their sender: the bytes the master
// reflects onto it, over the second half of the run (after any burst).
Result Reflect(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : 10000;
  long rate = options.rate > 0 ? options.rate : 1000;
  Progress progress("reflect", count);
  uint32_t victim = PeerIp(3, 0);
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, 0);
  auto start = Clock::now();
  long long total = 0, secondHalf = 0;
  Clock::time_point halfway{};
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(rate, i, start);
    if (i == count / 2) halfway = Clock::now();
    wire.Send(victim, query, sizeof query);
    while (wire.Receive(0, &bytes, &to)) {
      if (to != victim) continue;
      total += static_cast<long long>(bytes.size());
      if (i >= count / 2) secondHalf += static_cast<long long>(bytes.size());
    }
    if ((i & 255) == 0) progress.Update(i);
  }
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  double steady = static_cast<double>(secondHalf) / Seconds(halfway);
  result.note = std::to_string(static_cast<long long>(steady)) + " bytes/s reflected in the second half, " +
                std::to_string(total) + " bytes in all";
  return result;
}

}  // namespace bench
