/*
 * Explains the standing of an address, or of one port of it, from the bans, the lists, the
 * recorded events and the cluster's removals. WhyText and WhyJson parse the argument and print the
 * answers that Why gathers. Why stops at a covering ban; otherwise PresentAt answers for the ports
 * in the lists and PastAt for the remaining ones, so what is true now goes before what happened
 * earlier. Port 0 stands for the whole address throughout, and a time of 0 for no time.
 */
#include "reports/why.h"

#include <cinttypes>
#include <cstdlib>
#include <map>
#include <vector>

#include "cluster/cluster.h"
#include "config/settings.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "registry/ban_pattern.h"
#include "registry/run_bans.h"
#include "registry/server_events.h"
#include "registry/server_list.h"
#include "reports/json.h"
#include "reports/text_format.h"

namespace {

// One finding about a port or the whole address. The helpers that work by port leave `port` at 0,
// and Why sets it from the map key at the end.
struct Answer {
  uint16_t port = 0;  // host order; 0: the address as a whole
  std::string state;
  int64_t at = 0;  // epoch seconds; 0: none
  std::string sentence;
};

// Reads both clocks at the moment of the call to place the tick in wall time, so a listing's time
// is worked out anew for each question.
int64_t Wall(platform::Tick tick) {
  return platform::WallSecondsOfTick(tick, platform::Ticks(), platform::WallClockSeconds());
}

std::string Clock(int64_t at) { return platform::LocalClockText(at); }

bool Clustered() { return Cluster().state != StoreState::kOff; }

// Where a run-time ban came from, in a cluster: ", given on master A at T".
std::string GivenOn(const RunBan* ban) {
  // Null means the ban was not found among the run-time ones, and then there is no origin to tell.
  // An empty origin stands for this master, so its own node name is put in.
  if (ban == nullptr || !Clustered()) return "";
  return ", given on master " + (ban->origin.empty() ? Cluster().node : ban->origin) + " at " + Clock(ban->since);
}

// The ban pattern that covers `ip`, as the file writes it; "" for none.
std::string CoveringBan(uint32_t ip) {
  ServerAddress address;
  address.ip = ip;
  ServerAddress pattern;
  if (!banList.CoveringPattern(address, &pattern)) return "";
  return PatternText(pattern);
}

// Calls `visit` with the entries of `list` at the address and port, or at
// every port of the address: through the list's indexes, never a walk.
template <typename Visit>
void EntriesAt(const ServerList& list, uint32_t ip, uint16_t portHost, Visit visit) {
  // With a port there is at most one entry, found by its full address in network byte order.
  // Without one, the entries sharing the address are followed through ipNext.
  if (portHost != 0) {
    ServerAddress address;
    address.ip = ip;
    address.port = platform::HostToNet16(portHost);
    if (const ServerEntry* e = list.Find(address)) visit(*e);
    return;
  }
  for (const ServerEntry* e = list.FirstFrom(ip); e != nullptr; e = e->ipNext) visit(*e);
}

// Words one recorded event. What `detail` and `text` hold depends on the kind: a limit, a count of
// wrong keys, seconds, a master's number, a ban or a master's name. A new kind needs its own case
// here, or its state and sentence stay empty.
Answer FromEvent(const ServerEvent& event, uint32_t ip) {
  Answer answer;
  answer.at = event.at;
  std::string at = Clock(event.at);
  switch (event.kind) {
    case EventKind::kRefusedServerLimit:
      answer.state = "refused";
      AppendFormat(answer.sentence, "refused at %s: %d servers already listed from %s (SERVER_LIMIT %d)", at.c_str(),
                   event.detail, platform::AddressText(ip).c_str(), event.detail);
      break;
    case EventKind::kRefusedNetworkLimit: {
      // The limit counts a whole /24, so the sentence names the network and not the address asked
      // about.
      uint32_t network = NetworkOf(ip);
      answer.state = "refused";
      AppendFormat(answer.sentence, "refused at %s: %d servers already listed from %s/24 (NETWORK_LIMIT %d)",
                   at.c_str(), event.detail, platform::AddressText(network).c_str(), event.detail);
      break;
    }
    case EventKind::kRefusedName:
      answer.state = "refused";
      answer.sentence = "refused at " + at + ": its name matches BAN_NAME " + event.text;
      answer.sentence += GivenOn(FindRunNameBan(event.text));
      // Learned from another master, which verified it; refused here.
      if (event.detail != 0)
        answer.sentence += "; verified by master " + OriginNameOf(static_cast<uint8_t>(event.detail));
      break;
    case EventKind::kAbandoned:
      answer.state = "abandoned";
      AppendFormat(answer.sentence, "verification abandoned after %d wrong keys at %s", event.detail, at.c_str());
      break;
    case EventKind::kWithheld:
      answer.state = "withheld";
      answer.sentence = "challenge withheld at " + at + ": this address's challenge budget was spent";
      break;
    case EventKind::kExpired:
      answer.state = "expired";
      AppendFormat(answer.sentence, "expired at %s after %d s without a heartbeat", at.c_str(), event.detail);
      break;
    case EventKind::kRemoved:
      answer.state = "removed";
      // With an empty text no master is named, and the sentence reads "removed by an operator at"
      // and the time.
      answer.sentence = std::string("removed by an operator") + (event.text[0] != '\0' ? " on master " : "") +
                        event.text + " at " + at;
      break;
    case EventKind::kUnanswered:
      answer.state = "unanswered";
      // The event's time is when the wait ended, so the wait is taken off to get the time of the
      // challenge: an event at 1000 with a detail of 30 gives 970.
      answer.at = event.at - event.detail;
      AppendFormat(answer.sentence, "challenged at %s, no answer within %d s", Clock(answer.at).c_str(), event.detail);
      break;
    case EventKind::kDroppedByBan:
      answer.state = "dropped";
      answer.sentence = "dropped at " + at + " by the ban " + event.text;
      break;
    case EventKind::kDroppedByName:
      answer.state = "dropped";
      answer.sentence = "dropped at " + at + ": its name matches BAN_NAME " + event.text;
      answer.sentence += GivenOn(FindRunNameBan(event.text));
      break;
  }
  return answer;
}

// The ban that covers the address, said with where it came from.
Answer BannedAnswer(const std::string& pattern, uint16_t portHost) {
  Answer answer;
  answer.port = portHost;
  answer.state = "banned";
  answer.sentence = "banned by " + pattern;
  // Only a run-time ban has a start time and a reason. For any other, `at` stays 0, which the JSON
  // shows as null, and a cluster's master says that the ban is in its own file.
  if (const RunBan* ban = FindRunBan(pattern)) {
    answer.at = ban->since;
    if (!ban->reason.empty()) answer.sentence += " (reason " + ban->reason + ")";
    answer.sentence += GivenOn(ban);
  } else if (Clustered()) {
    answer.sentence += ", in this master's configuration file";
  }
  return answer;
}

// The ports of the address in the list, and those challenged and not yet
// answered.
std::map<uint16_t, Answer> PresentAt(uint32_t ip, uint16_t portHost) {
  std::map<uint16_t, Answer> byPort;
  platform::Tick now = platform::Ticks();
  // The game list goes first, because the pending pass below skips the ports already answered.
  EntriesAt(gameList, ip, portHost, [&](const ServerEntry& e) {
    Answer& answer = byPort[platform::NetToHost16(e.address.port)];
    answer.state = "listed";
    answer.at = Wall(e.firstHeard);
    // Ticks are milliseconds and the division rounds down, so 1999 of them read as 1 s.
    AppendFormat(answer.sentence, "listed since %s, last heard %u s ago", Clock(answer.at).c_str(),
                 static_cast<unsigned>((now - e.lastHeard) / 1000u));
    if (Clustered()) answer.sentence += ", verified by master " + OriginName(e);
  });
  EntriesAt(pendingList, ip, portHost, [&](const ServerEntry& e) {
    uint16_t port = platform::NetToHost16(e.address.port);
    // A port in both lists stays "listed"; writing on would also replace its time and sentence.
    if (byPort.count(port) != 0) return;
    Answer& answer = byPort[port];
    answer.state = "challenged";
    answer.at = Wall(e.lastHeard);
    answer.sentence = "challenged at " + Clock(answer.at) + ", no answer yet";
  });
  return byPort;
}

// What happened last to the ports not present: the newest event, or a
// removal the cluster holds (read back from the store after a restart, or
// given on another master) unless something newer tells.
std::map<uint16_t, Answer> PastAt(uint32_t ip, uint16_t portHost, const std::map<uint16_t, Answer>& present) {
  std::map<uint16_t, Answer> fromEvents;
  // Each event overwrites the one before it for its port, so this relies on the events coming
  // oldest first.
  for (const ServerEvent& event : ServerEventsOf(ip, platform::HostToNet16(portHost))) {
    uint16_t port = platform::NetToHost16(event.address.port);
    if (present.count(port) == 0) fromEvents[port] = FromEvent(event, ip);  // the newest stays
  }
  for (const ClusterRemoval& removal : ClusterRemovalsAt(ip, portHost)) {
    auto event = fromEvents.find(removal.port);
    // Removals are in milliseconds and events in seconds, so they are compared in whole seconds
    // and a tie keeps the event: a removal at 100900 does not replace an event at 100.
    if (present.count(removal.port) != 0 || (event != fromEvents.end() && event->second.at >= removal.ms / 1000)) {
      continue;
    }
    Answer& answer = fromEvents[removal.port];
    answer.state = "removed";
    answer.at = removal.ms / 1000;
    answer.sentence = "removed by an operator on master " + removal.origin + " at " + Clock(answer.at);
  }
  return fromEvents;
}

// Gives at least one answer, in ascending order of port when there are several.
std::vector<Answer> Why(uint32_t ip, uint16_t portHost) {
  // A ban covers the address whatever the port, so it is the single answer and the lists are not
  // looked at.
  if (std::string pattern = CoveringBan(ip); !pattern.empty()) return {BannedAnswer(pattern, portHost)};
  // What is known of each port: the list, then the challenges, then the
  // newest event.
  std::map<uint16_t, Answer> byPort = PresentAt(ip, portHost);
  // PastAt leaves out the ports it is given as present, so this adds ports and replaces none.
  for (auto& [port, answer] : PastAt(ip, portHost, byPort)) byPort[port] = answer;
  std::vector<Answer> answers;
  for (auto& [port, answer] : byPort) {
    answer.port = port;
    answers.push_back(answer);
  }
  // Nothing known is an answer too, kept under the port that was asked for, or 0.
  if (answers.empty()) {
    Answer answer;
    answer.port = portHost;
    answer.state = "never heard";
    answer.sentence = "never heard";
    answers.push_back(answer);
  }
  return answers;
}

// Leaves the port out when it is 0, so an answer for the whole address starts with the bare
// address.
std::string Where(uint32_t ip, uint16_t port) {
  std::string where = platform::AddressText(ip);
  if (port != 0) AppendFormat(where, ":%u", static_cast<unsigned>(port));
  return where;
}

}  // namespace

std::string WhyText(const std::string& where) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!platform::ParseAddressPort(where, false, &ip, &port))
    return "ERROR\n'" + where + "' is not ADDRESS or ADDRESS:PORT.\n";
  std::string out = "OK\n";
  for (const Answer& answer : Why(ip, port)) out += Where(ip, answer.port) + ": " + answer.sentence + "\n";
  return out;
}

// Bad input gives an empty string, which can't be mistaken for a result, since that has at least
// its brackets.
std::string WhyJson(const std::string& where) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!platform::ParseAddressPort(where, false, &ip, &port)) return "";
  std::string out = "[";
  for (const Answer& answer : Why(ip, port)) {
    // The opening bracket is one character, so anything longer already holds an object and needs a
    // comma.
    if (out.size() > 1) out += ',';
    out += "{\"address\":" + JsonString(platform::AddressText(ip));
    out += answer.port == 0 ? std::string(",\"port\":null") : ",\"port\":" + std::to_string(answer.port);
    out += ",\"state\":" + JsonString(answer.state);
    out += answer.at == 0 ? std::string(",\"at\":null") : ",\"at\":" + std::to_string(answer.at);
    out += ",\"sentence\":" + JsonString(answer.sentence) + "}";
  }
  return out + "]";
}
