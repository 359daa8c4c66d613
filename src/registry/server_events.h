// What recently kept a server off the list, for `kalvorn-ctl why`: the
// refusals, abandoned verifications, withheld challenges, expiries and
// removals of the last while, in a ring of fixed size. The oldest go first,
// so forged traffic can push genuine events out but never grow the table:
// SERVER_EVENTS entries of sizeof(ServerEvent) bytes (48), 192 KiB in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "registry/server_address.h"

enum class EventKind : uint8_t {
  kRefusedServerLimit,  // detail: the limit
  kRefusedNetworkLimit,
  kRefusedName,    // text: the pattern; detail: the origin of a server learned from another master, else 0
  kAbandoned,      // detail: wrong keys
  kWithheld,       // a challenge not sent: the address's budget was spent
  kExpired,        // detail: seconds without a heartbeat
  kRemoved,        // by an operator; text: the master of a cluster it was given on, if another
  kUnanswered,     // a challenge void unanswered; detail: seconds it waited
  kDroppedByBan,   // text: the address pattern
  kDroppedByName,  // text: the name pattern
};

struct ServerEvent {
  ServerAddress address;
  int64_t at = 0;  // epoch seconds
  int32_t detail = 0;
  EventKind kind = EventKind::kExpired;
  char text[23] = "";
};

constexpr size_t SERVER_EVENTS = 4096;

void NoteServerEvent(const ServerAddress& address, EventKind kind, int32_t detail = 0, const char* text = "");
// The events of an IPv4 address (network order), and of one port of it
// when `port` (network order) is not 0; oldest first.
std::vector<ServerEvent> ServerEventsOf(uint32_t ip, uint16_t port);
void ClearServerEventsForTesting();
