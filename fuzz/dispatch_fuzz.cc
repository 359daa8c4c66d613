// Arbitrary datagrams from a handful of senders into the dispatcher, with a
// clock the input moves and a recording socket. After every input the lists
// must still be consistent and every packet sent well formed.
//
// Input: records of [sender][clock step][length][bytes...]; the first byte
// chooses the packet size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/random.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "protocol/admission.h"
#include "protocol/challenge_limit.h"
#include "protocol/dispatch.h"
#include "protocol/reply_limit.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

// Starts 65536 ms short of the 32-bit wrap, so three clock steps of 25500 ms already carry it past
// zero and tick comparisons are tried across the wrap.
platform::Tick now = 0xFFFF0000u;

// Every challenge carries this key, so inputs can answer it.
uint16_t FixedKey() { return 0x1234; }

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

long CheckedSend(const uint8_t* data, size_t length, const platform::Ipv4Address&) {
  Check(length >= HEADER_SIZE, "packet shorter than its header");
  Check(data[0] == PROTOCOL_VERSION, "packet with a wrong version");
  if (data[1] == QUERY) {
    Check(length == INFO_REQUEST_SIZE, "information request of a wrong size");
  } else {
    Check(data[1] == MASTER_REPLY, "packet of an unknown type");
    size_t at = HEADER_SIZE;
    // Only packet 1 carries the two texts: with "fuzz" and "message" the entry count sits 2 + 4 +
    // 7 = 13 bytes after the header.
    if (data[2] == 1) at += 2 + std::strlen(Settings.masterName) + std::strlen(Settings.motd);
    // Must come before the count is read, or ReadBig16 could read past the packet.
    Check(length >= at + 2, "list packet without its entry count");
    size_t entries = ReadBig16(data + at);
    // Each entry takes 7 bytes, so 3 entries need exactly 2 + 21 bytes from the count on.
    Check(length == at + 2 + 7 * entries, "entry count does not match the length");
    Check(length <= Settings.packetSize || entries == 0, "list packet beyond the packet size");
    Check(data[2] >= 1 && data[2] <= data[3], "packet number outside the count");
  }
  return static_cast<long>(length);
}

void CheckLists() {
  int32_t counted = 0;
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) {
    ++counted;
    Check(e->status == STATUS_ONLINE, "a listed server that is not online");
    Check(pendingList.Find(e->address) == nullptr, "a server both listed and pending");
  }
  Check(counted == gameList.Count(), "game list count");
  counted = 0;
  for (const ServerEntry* e = pendingList.Head(); e != nullptr; e = e->next) {
    ++counted;
    // In the pending list the status field holds the challenge key, not a list status.
    Check(e->status >= 4, "a pending key below 4");
  }
  Check(counted == pendingList.Count(), "pending list count");
  Check(pendingList.Count() <= MAX_PENDING, "pending list over its cap");
}

int Setup() {
  platform::SetTickSourceForTesting(&now);
  platform::SetSendHookForTesting(CheckedSend);
  platform::SetRandom16ForTesting(FixedKey);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  logChannel = LogChannel{};  // nothing to the file or the console
  std::strcpy(Settings.masterName, "fuzz");
  std::strcpy(Settings.motd, "message");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int ready = Setup();
  (void)ready;
  if (size == 0) return 0;
  // Maps the first byte into 128..2048: 240 gives 128 + 1920 = 2048, while 241 wraps round to 128
  // + 7 = 135.
  Settings.packetSize = static_cast<uint16_t>(128 + (data[0] * 8) % (2048 - 128 + 1));
  Settings.timeoutMs = 5000;
  gameList.limit = 2;
  size_t at = 1;
  while (at + 4 <= size) {
    uint8_t who = data[at];
    // A step byte of 50 or more moves the clock by at least the 5000 ms time-out.
    now += static_cast<platform::Tick>(data[at + 1]) * 100;
    // Low byte first, reduced to 0..2048.
    size_t length = static_cast<size_t>(data[at + 2] | (data[at + 3] << 8)) % 2049;
    at += 4;
    // A record that claims more than is left gets the rest, so the dispatcher is never handed
    // bytes beyond the input.
    if (length > size - at) length = size - at;
    ServerAddress sender;
    sender.ip = MakeIp(127, 0, static_cast<uint8_t>(who >> 6), static_cast<uint8_t>(who & 7));
    sender.port = platform::HostToNet16(static_cast<uint16_t>(2000 + ((who >> 3) & 7)));
    HandleDatagram(data + at, length, sender);
    at += length;
    CheckLists();
  }
  // The lists and budgets are global; emptied here, they do not carry one input's servers or spent
  // replies into the next.
  gameList.Clear();
  pendingList.Clear();
  ResetReplyBudgetsForTesting();
  ResetChallengeBudgetsForTesting();
  return 0;
}
