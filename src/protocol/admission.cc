#include "protocol/admission.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/random.h"
#include "platform/ticks.h"
#include "protocol/challenge_limit.h"
#include "protocol/reply_limit.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/name_bans.h"
#include "registry/server_events.h"
#include "registry/server_list.h"
#include "text/fixed_field.h"

AdmissionHooks admissionHooks;

namespace {

void SendInfoRequest(uint16_t key) {
  uint8_t packet[INFO_REQUEST_SIZE];
  PacketHeader header;
  header.type = QUERY;
  header.key = key;
  header.masterId = Settings.masterId;
  WriteHeader(packet, header);
  BuildInfoRequest(packet + HEADER_SIZE);
  if (SendToPeer(packet, sizeof packet) >= 0) {
    ++stats.packetsSent;
    stats.bytesSent += sizeof packet;
  } else {
    ++stats.sendErrors;
  }
}

long PortHost(const ServerAddress& address) { return platform::NetToHost16(address.port); }

// The limits for a server about to be listed: true, counted and noted for
// why, when either is reached.
bool RefusedByLimits(const ServerAddress& sender) {
  switch (RefusingLimit(sender)) {
    case LimitRefusal::kServerLimit:
      ++stats.droppedTooMany;
      NoteServerEvent(sender, EventKind::kRefusedServerLimit, gameList.limit);
      return true;
    case LimitRefusal::kNetworkLimit:
      ++stats.droppedNetworkLimit;
      NoteServerEvent(sender, EventKind::kRefusedNetworkLimit, Settings.networkLimit);
      return true;
    case LimitRefusal::kNone:
      break;
  }
  return false;
}

}  // namespace

LimitRefusal RefusingLimit(const ServerAddress& address) {
  if (gameList.TooManyFrom(address)) return LimitRefusal::kServerLimit;
  if (gameList.TooManyFromNetwork(address, Settings.networkLimit)) return LimitRefusal::kNetworkLimit;
  return LimitRefusal::kNone;
}

const std::string* NameRefusal(const ServerAddress& address, const char* name, uint8_t origin) {
  const std::string* pattern = MatchingNameBan(name);
  if (pattern != nullptr) NoteServerEvent(address, EventKind::kRefusedName, origin, pattern->c_str());
  return pattern;
}

uint16_t MakeChallengeKey() {
  // Keys below 4 would read as a ban or an online status.
  for (;;) {
    uint16_t key = platform::Random16();
    if (key >= 4) return key;
  }
}

void ReadServerName(const uint8_t* data, size_t length, char (&name)[32]) {
  size_t n = 0;
  for (size_t i = NAME_OFFSET; i < length && n < MAX_NAME_LENGTH && data[i] != 0; ++i) {
    uint8_t c = data[i];
    // No name may drive the operator's terminal.
    name[n++] = (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  }
  name[n] = '\0';
}

void HandleHeartbeat(const uint8_t* /*data*/, size_t /*length*/, const ServerAddress& sender) {
  Tick now = platform::Ticks();
  gameList.Expire(now, Settings.timeoutMs);
  // Neither list holds ban patterns, so one lookup serves as Match and
  // as the Find inside Touch.
  ServerEntry* listed = gameList.Find(sender);
  if (listed != nullptr) {
    gameList.Touch(listed, now, STATUS_ONLINE);
    if (listed->origin == 0) {
      if (admissionHooks.heard != nullptr) admissionHooks.heard(*listed);
      return;
    }
    // Listed on another master's word: it stays listed, and is challenged
    // so that this master can vouch for it too.
  } else if (RefusedByLimits(sender)) {
    return;
  }
  pendingList.Expire(now, Settings.timeoutMs);
  ServerEntry* pending = pendingList.Find(sender);
  // Challenges are counted per address, so that a key cannot be guessed by
  // asking for challenge after challenge.
  if (!TakeChallenge(sender.ip, pending != nullptr)) {
    ++stats.challengesWithheld;
    NoteServerEvent(sender, EventKind::kWithheld);
    return;
  }
  // A challenge is a reply too: forged heartbeats must not aim challenges
  // at someone without limit.
  if (!TakeReplyBudget(sender.ip, INFO_REQUEST_SIZE)) return;
  uint16_t key = MakeChallengeKey();
  if (pending != nullptr) {
    // Only the newest key is valid.
    pendingList.Touch(pending, now, key);
  } else {
    if (pendingList.Count() >= MAX_PENDING) pendingList.RemoveOldest();
    pendingList.Add(sender, now, nullptr, key);
  }
  ++stats.challengesSent;
  SendInfoRequest(key);
}

void HandleGameReply(const uint8_t* data, size_t length, const ServerAddress& sender) {
  Tick now = platform::Ticks();
  // A challenge not answered in time is void.
  pendingList.Expire(now, Settings.timeoutMs);
  ServerEntry* pending = pendingList.Find(sender);
  if (pending == nullptr) {
    ++stats.droppedUnsolicited;
    LogMessage(logChannel, "Received unsolicited GAMESVR_REPLY");
    return;
  }
  uint16_t key = ReadBig16(data + 4);
  if (pending->status != key) {
    ++stats.droppedWrongKey;
    LogMessage(logChannel, "Error: Wrong verification key sent by server: %s:%ld",
               platform::AddressText(sender.ip).c_str(), PortHost(sender));
    ChargeWrongKey(sender.ip);
    // A genuine server may send a stale key or two; a guesser is cut short.
    if (++pending->wrongKeys >= MAX_WRONG_KEYS) {
      LogMessage(logChannel, "Verification of %s:%ld abandoned after %d wrong keys",
                 platform::AddressText(sender.ip).c_str(), PortHost(sender), static_cast<int>(MAX_WRONG_KEYS));
      pendingList.RemoveAddress(sender);
      NoteServerEvent(sender, EventKind::kAbandoned, MAX_WRONG_KEYS);
    }
    return;
  }
  char name[32];
  ReadServerName(data, length, name);
  if (const std::string* pattern = NameRefusal(sender, name)) {
    ++stats.droppedBanned;
    LogMessage(logChannel, "Server %s:%ld refused: its name matches BAN_NAME %s",
               platform::AddressText(sender.ip).c_str(), PortHost(sender), pattern->c_str());
    pendingList.RemoveAddress(sender);
    if (ServerEntry* learned = gameList.Find(sender)) gameList.RemoveEntry(learned);
    return;
  }
  if (ServerEntry* learned = gameList.Find(sender)) {
    // Listed on another master's word, and now verified here.
    gameList.SetOrigin(learned, 0);
    CopyIntoField(learned->name, name);
    gameList.Touch(learned, now, STATUS_ONLINE);
    pendingList.RemoveAddress(sender);
    if (admissionHooks.verified != nullptr) admissionHooks.verified(*learned);
    return;
  }
  // Checked again here, so that servers verified together cannot push one
  // address past the limit.
  if (RefusedByLimits(sender)) {
    pendingList.RemoveAddress(sender);
    return;
  }
  gameList.Add(sender, now, name, STATUS_ONLINE);
  pendingList.RemoveAddress(sender);
  if (admissionHooks.verified != nullptr) {
    if (const ServerEntry* listed = gameList.Find(sender)) admissionHooks.verified(*listed);
  }
}

void QueryGameServer(const ServerAddress& address) {
  peerAddr.port = address.port;
  peerAddr.ip = address.ip;
  SendInfoRequest(0);
}
