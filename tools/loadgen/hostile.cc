// The hostile scenarios: what an attacker with forged 127/8 sources tries,
// each with the check that says whether the master held.
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/load.h"
#include "protocol/wire.h"

namespace bench {
namespace {

// Receives whatever waits; the bytes that went to `victim`.
long long Drain(Wire& wire, uint32_t victim) {
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long long toVictim = 0;
  while (wire.Receive(0, &bytes, &to)) {
    if (to == victim) toVictim += static_cast<long long>(bytes.size());
  }
  return toVictim;
}

// True when server i of `group` is listed: a listed server's heartbeat earns
// no challenge.
long Unlisted(Wire& wire, int group, long servers) {
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  Drain(wire, 0);
  for (long i = 0; i < servers; ++i) wire.Send(PeerIp(group, i), heartbeat, sizeof heartbeat);
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long challenged = 0;
  while (wire.Receive(500, &bytes, &to)) {
    long i = PeerIndex(group, to);
    if (IsChallenge(bytes) && i >= 0 && i < servers) ++challenged;
  }
  return challenged;
}

// True when the list a client of group 6 receives holds `ip`.
bool Listed(Wire& wire, uint32_t ip) {
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, 0);
  uint32_t client = PeerIp(6, 0);
  Drain(wire, 0);
  wire.Send(client, query, sizeof query);
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  int packets = 0, expected = -1;
  while ((expected < 0 || packets < expected) && wire.Receive(1000, &bytes, &to)) {
    ListPacket packet;
    if (to != client || !ReadListPacket(bytes.data(), bytes.size(), &packet).empty()) continue;
    expected = packet.header.packetCount;
    ++packets;
    for (size_t i = 0; i < packet.entryCount; ++i) {
      if (packet.Entry(i).ip == ip) return true;
    }
  }
  return false;
}

}  // namespace

// Forged queries from ever new sources, three rounds over `count` of them
// (a million by default). Each round opens with the victim's own queries,
// enough to use up a fresh budget, and then leaves the victim alone while
// the forged sources pass: what reaches the victim must stay within one
// budget, burst plus rate by time, however many sources came between.
Result Rotate(Wire& wire, const Options& options) {
  Result result;
  long sources = options.count > 0 ? options.count : 1000000;
  const int rounds = 3;
  const long victimQueries = 2000;
  Progress progress("rotate", sources * rounds);
  uint32_t victim = PeerIp(3, 0);
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, 0);
  auto start = Clock::now();
  long long received = 0;
  for (int round = 0; round < rounds; ++round) {
    auto burstStart = Clock::now();
    for (long q = 0; q < victimQueries; ++q) {
      Pace(20000, q, burstStart);
      wire.Send(victim, query, sizeof query);
      received += Drain(wire, victim);
    }
    for (long i = 0; i < sources; ++i) {
      wire.Send(PeerIp(4, i), query, sizeof query);
      if ((i & 1023) == 0) {
        received += Drain(wire, victim);
        progress.Update(round * sources + i);
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  received += Drain(wire, victim);
  progress.Update(sources * rounds);
  result.seconds = Seconds(start);
  result.ops = sources * rounds + victimQueries * rounds;
  auto allowed = static_cast<long long>(static_cast<double>(options.budgetBurst) +
                                        static_cast<double>(options.budgetRate) * result.seconds);
  result.ok = received <= allowed;
  result.note = std::to_string(received) + " bytes reached the victim over " + std::to_string(rounds) +
                " rounds; one budget allows " + std::to_string(allowed);
  return result;
}

// A sender that never sees the challenge: forged heartbeats for one victim
// address and three guessed keys after each, for `seconds`. The master's log
// tells how many guesses it checked; the victim must not be listed.
Result Guess(Wire& wire, const Options& options) {
  Result result;
  uint32_t victim = PeerIp(3, 1);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  uint8_t reply[NAME_OFFSET + 6] = {};
  std::mt19937 random(4711);
  auto start = Clock::now();
  long guesses = 0;
  while (Seconds(start) < static_cast<double>(options.seconds)) {
    wire.Send(victim, heartbeat, sizeof heartbeat);
    for (int g = 0; g < 3; ++g) {
      Header(reply, GAMESVR_REPLY, 0, static_cast<uint16_t>(4 + random() % 65532));
      wire.Send(victim, reply, sizeof reply);
      ++guesses;
    }
    if (guesses % 3000 == 0) Drain(wire, 0);
  }
  result.seconds = Seconds(start);
  result.ops = guesses;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool listed = Listed(wire, victim);
  result.ok = !listed;
  result.note = std::to_string(guesses) + " guesses sent; victim " + (listed ? "LISTED" : "not listed");
  return result;
}

// Forged heartbeats from `count` sources (a million by default) at `rate`
// (as fast as they go by default), with `genuine` servers among them that
// answer their challenge after `delayMs`: at least 99% of those that were
// challenged must end up listed. A heartbeat the kernel drops before the
// master sees it is no fault of the master's; how many were challenged
// tells.
Result Crowd(Wire& wire, const Options& options) {
  Result result;
  long forged = options.count > 0 ? options.count : 1000000;
  long genuine = options.genuine;
  Progress progress("crowd", forged);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> challenge;
    uint32_t from;
  };
  std::deque<Due> due;
  long challenged = 0;
  auto answer = [&](bool all) {
    while (!due.empty() && (all || Clock::now() >= due.front().at)) {
      AnswerChallenge(wire, due.front().challenge, due.front().from);
      due.pop_front();
    }
  };
  auto collect = [&] {
    std::vector<uint8_t> bytes;
    uint32_t to = 0;
    while (wire.Receive(0, &bytes, &to)) {
      long i = PeerIndex(5, to);
      if (IsChallenge(bytes) && i >= 0 && i < genuine) {
        ++challenged;
        due.push_back(Due{Clock::now() + std::chrono::milliseconds(options.delayMs), bytes, to});
      }
    }
  };
  auto start = Clock::now();
  long every = genuine > 0 ? forged / genuine : forged + 1;
  for (long i = 0; i < forged; ++i) {
    Pace(options.rate, i, start);
    wire.Send(PeerIp(2, i), heartbeat, sizeof heartbeat);
    if (i % every == 0 && i / every < genuine) wire.Send(PeerIp(5, i / every), heartbeat, sizeof heartbeat);
    if ((i & 255) == 0) {
      collect();
      answer(false);
      progress.Update(i);
    }
  }
  progress.Update(forged);
  auto end = Clock::now() + std::chrono::milliseconds(options.delayMs + 500);
  while (Clock::now() < end) {
    collect();
    answer(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  answer(true);
  result.seconds = Seconds(start);
  result.ops = forged;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long unlisted = Unlisted(wire, 5, genuine);
  long listed = genuine - unlisted;
  result.ok = listed * 100 >= challenged * 99;
  result.note = std::to_string(listed) + " of " + std::to_string(genuine) + " genuine servers listed, " +
                std::to_string(challenged) + " challenged (answering after " + std::to_string(options.delayMs) + " ms)";
  return result;
}

namespace {

// `count` datagrams at `rate` from clients of group 7, with `genuine` new
// servers of group 5 admitted among them; all of those must be listed.
Result AmongGenuine(Wire& wire, const Options& options, const char* label, const uint8_t* datagram, size_t length) {
  Result result;
  long count = options.count > 0 ? options.count : 100000;
  long rate = options.rate > 0 ? options.rate : 10000;
  long genuine = options.genuine;
  Progress progress(label, count);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  long every = genuine > 0 ? count / genuine : count + 1;
  auto start = Clock::now();
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(rate, i, start);
    wire.Send(PeerIp(7, i % 1000), datagram, length);
    if (i % every == 0 && i / every < genuine) wire.Send(PeerIp(5, i / every), heartbeat, sizeof heartbeat);
    while (wire.Receive(0, &bytes, &to)) {
      if (IsChallenge(bytes)) AnswerChallenge(wire, bytes, to);
    }
    if ((i & 1023) == 0) progress.Update(i);
  }
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  AnswerChallenges(wire, 300);
  long unlisted = Unlisted(wire, 5, genuine);
  result.ok = unlisted == 0;
  result.note = std::to_string(genuine - unlisted) + " of " + std::to_string(genuine) + " genuine servers listed";
  return result;
}

}  // namespace

// Queries for packet 0, which are sent nothing, at `rate` (10,000 a second
// by default).
Result Silent(Wire& wire, const Options& options) {
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, 0, 0);
  return AmongGenuine(wire, options, "silent", query, sizeof query);
}

// The baseline: datagrams of a wrong version, dropped at once.
Result Junk(Wire& wire, const Options& options) {
  uint8_t junk[HEADER_SIZE];
  Header(junk, QUERY, 0, 0);
  junk[VERSION_OFFSET] = PROTOCOL_VERSION - 1;
  return AmongGenuine(wire, options, "junk", junk, sizeof junk);
}

}  // namespace bench
