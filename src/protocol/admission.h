// Admission of game servers: a first heartbeat earns a challenge, and only a
// reply with the challenge's key from the same address lists the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "registry/server_address.h"

// Most servers that may await their challenge at once; the least recently
// heard is dropped to make room, so forged heartbeats cannot grow memory.
// Under the fastest flood the master can take (some 130,000 heartbeats a
// second here, each answered by a challenge) an entry still lives four
// seconds, twice what a genuine server may take to answer.
constexpr int32_t MAX_PENDING = 524288;

void HandleHeartbeat(const uint8_t* data, size_t length, const ServerAddress& sender);

// Told of a server this master verified, and of one heard again (a layer
// above shares them with other masters); null for no one.
struct ServerEntry;
struct AdmissionHooks {
  void (*verified)(const ServerEntry& entry) = nullptr;
  void (*heard)(const ServerEntry& entry) = nullptr;
};
extern AdmissionHooks admissionHooks;
void HandleGameReply(const uint8_t* data, size_t length, const ServerAddress& sender);

// The name ban that refuses a server about to be listed, whether verified
// here or learned from another master (`origin`, as the list keeps it;
// 0: this one), noted for `kalvorn-ctl why`; null when none does.
// Learning from the cluster calls it too, so that why tells of a server
// another master verified and this one refused.
const std::string* NameRefusal(const ServerAddress& address, const char* name, uint8_t origin = 0);

// The limits a server about to be listed must be within, whether verified
// here or learned from another master: SERVER_LIMIT servers from its
// address, NETWORK_LIMIT from its /24. The first it has reached; kNone
// when neither. The caller counts the refusal as its own.
enum class LimitRefusal { kNone, kServerLimit, kNetworkLimit };
LimitRefusal RefusingLimit(const ServerAddress& address);

// Sends the information request, without a key, to a listed game server;
// its answer is then logged as unsolicited.
void QueryGameServer(const ServerAddress& address);

// A challenge key: unpredictable, uniform in 4..65535.
uint16_t MakeChallengeKey();

// Copies a game server's name from its reply: at most 31 characters up to
// the terminator or the end of the datagram, control characters as "?".
void ReadServerName(const uint8_t* data, size_t length, char (&name)[32]);
