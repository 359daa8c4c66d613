#include "reports/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cluster/cluster.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "protocol/udp_endpoint.h"
#include "registry/ban_pattern.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/json.h"
#include "reports/listener_state.h"
#include "reports/statistics.h"
#include "reports/text_encoding.h"
#include "reports/text_format.h"
#include "version.h"

namespace {

// 0 stands for a socket that is not open.
unsigned BoundPort() { return sock >= 0 ? platform::BoundPortHost(sock) : 0u; }

// A time of 0 means that no reading has been recorded; StatusJson passes that 0 on as it is.
std::string ConfigReadText() { return configReadAt == 0 ? "never" : platform::UtcText(configReadAt); }

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The last reading's outcome and the values in force that decide who is
// listed and what is sent, however they came to be.
std::string SettingsText() {
  std::string out;
  // The count of problems is shown just when the file could be opened; otherwise a sentence takes
  // its place on the same line.
  if (configLastOpened) {
    AppendFormat(out, "config problems: %d\n", configLastProblems);
  } else {
    AppendFormat(out, "config problems: the file could not be read\n");
  }
  std::vector<std::string> kept = KeptOptions();
  std::string keptText = kept.empty() ? "none" : Joined(kept);
  if (!kept.empty()) keptText += " (no longer in the file; in force until set again)";
  AppendFormat(out, "config kept: %s\n", keptText.c_str());
  // Whole seconds, rounded down: 90500 ms is shown as 90 s.
  AppendFormat(out, "timeout: %u s\n", Settings.timeoutMs / 1000u);
  AppendFormat(out, "server limit: %d a host\n", static_cast<int>(gameList.limit));
  AppendFormat(out, "network limit: %d a /24%s\n", static_cast<int>(Settings.networkLimit),
               Settings.networkLimit == 0 ? " (none)" : "");
  AppendFormat(out, "reply budget: %u bytes a second, %u at once, a /%u network%s\n", Settings.replyRate,
               Settings.replyBurst, static_cast<unsigned>(Settings.replyPrefix),
               Settings.replyRate == 0 ? " (no limit)" : "");
  AppendFormat(out, "packet size: %u bytes\n", static_cast<unsigned>(Settings.packetSize));
  return out;
}

// The last reading's outcome goes in a nested object, and the limits in force follow it as plain
// members. The text form says "the file could not be read" where this one gives "opened" as false,
// with the count of problems still beside it.
std::string SettingsJson() {
  std::string out = "{\"outcome\":{";
  AppendFormat(out, "\"read\":%" PRId64 ",\"opened\":%s,\"problems\":%d,\"kept\":[", configReadAt,
               configLastOpened ? "true" : "false", configLastProblems);
  std::vector<std::string> kept = KeptOptions();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(kept[i]);
  }
  // The bracket and brace that open this piece end the "kept" array and the "outcome" object; the
  // brace that closes the whole comes with the last limits below.
  AppendFormat(out, "]},\"timeout_seconds\":%u,\"server_limit\":%d,\"network_limit\":%d", Settings.timeoutMs / 1000u,
               static_cast<int>(gameList.limit), static_cast<int>(Settings.networkLimit));
  AppendFormat(out, ",\"reply_rate\":%u,\"reply_burst\":%u,\"reply_prefix\":%u,\"packet_size\":%u}", Settings.replyRate,
               Settings.replyBurst, static_cast<unsigned>(Settings.replyPrefix),
               static_cast<unsigned>(Settings.packetSize));
  return out;
}

}  // namespace

std::string StatusText() {
  std::string out;
  AppendFormat(out, "version: %s\n", KALVORN_VERSION);
  AppendFormat(out, "port: %u\n", BoundPort());
  AppendFormat(out, "receive buffer: %d bytes\n", receiveBufferBytes);
  AppendFormat(out, "uptime: %s\n", UptimeText(UptimeSeconds()).c_str());
  AppendFormat(out, "servers: %ld listed, %ld pending, %ld ban patterns\n", static_cast<long>(gameList.Count()),
               static_cast<long>(pendingList.Count()), static_cast<long>(banList.Count()));
  AppendFormat(out, "control socket: %s\n", ListenerText(controlListener).c_str());
  AppendFormat(out, "http: %s\n", ListenerText(httpListener).c_str());
  AppendFormat(out, "config: %s\n", configFileName.c_str());
  AppendFormat(out, "config read: %s\n", ConfigReadText().c_str());
  // Both parts bring their own line breaks, and ClusterText gives an empty string while the
  // cluster is off, so neither needs a test here.
  out += SettingsText();
  out += ClusterText();
  return out;
}

std::string StatusJson() {
  // The version is written without condition, so each later member can begin with its comma, and a
  // member left out leaves no stray one behind.
  std::string out = "{\"version\":" + JsonString(KALVORN_VERSION);
  AppendFormat(out, ",\"port\":%u,\"uptime_seconds\":%u", BoundPort(), UptimeSeconds());
  AppendFormat(out, ",\"receive_buffer_bytes\":%d", receiveBufferBytes);
  out += ",\"name\":" + JsonString(Settings.masterName);
  out += ",\"motd\":" + JsonString(Settings.motd);
  AppendFormat(out, ",\"listed\":%ld,\"pending\":%ld,\"ban_patterns\":%ld", static_cast<long>(gameList.Count()),
               static_cast<long>(pendingList.Count()), static_cast<long>(banList.Count()));
  // The name is both the label and the JSON key, and the state is held by pointer, so the loop
  // reads the listeners themselves and not copies.
  for (const auto& [name, state] : {std::pair{"control_socket", &controlListener}, std::pair{"http", &httpListener}}) {
    out += std::string(",\"") + name + "\":{\"wanted\":" + (state->wanted ? "true" : "false") +
           ",\"open\":" + (state->open ? "true" : "false") + ",\"where\":" + JsonString(state->where) +
           ",\"problem\":" + JsonString(state->problem) + "}";
  }
  if (Cluster().state != StoreState::kOff) out += ",\"cluster\":" + ClusterJson();
  // The first STATUS_BANS and how many there are: the whole list has its
  // own answer, and at tens of thousands of bans would swell every refresh.
  if (std::string bans = BansJson(STATUS_BANS); bans != "[]") {
    // With no ban in force both members are left out, so a reader has to take their absence as
    // none. The count may be larger than the array: with 250 bans the array holds 100 and the
    // count says 250.
    out += ",\"bans\":" + bans;
    AppendFormat(out, ",\"ban_count\":%zu", BanCount());
  }
  out += ",\"config\":" + JsonString(configFileName.c_str());
  AppendFormat(out, ",\"config_read\":%" PRId64, configReadAt);
  out += ",\"settings\":" + SettingsJson();
  // StatisticsJson gives a complete object, so the brace added here closes the status.
  out += ",\"stats\":" + StatisticsJson() + "}";
  return out;
}

namespace {

// This master's servers and the others', from the list's count of those
// it learned: asked on every status, so no walk.
void CountOrigins(long* own, long* others) {
  *others = gameList.Learned();
  *own = gameList.Count() - *others;
}

// Both times are wall-clock seconds: 1000 read at 1012 gives "12 s ago". A wall of 0 means not
// heard of yet.
std::string Ago(int64_t wall, int64_t now) { return wall == 0 ? "never" : std::to_string(now - wall) + " s ago"; }

}  // namespace

std::string ClusterText() {
  const ClusterView& view = Cluster();
  if (view.state == StoreState::kOff) return "";
  std::string out;
  // The problem, if there is one, follows the state after a colon; with none, both the colon and
  // the text are empty strings.
  AppendFormat(out, "cluster: %s as %s, %s%s%s\n", view.store.c_str(), ShownText(view.node).c_str(),
               StoreStateText(view.state), view.problem.empty() ? "" : ": ", view.problem.c_str());
  // Said where the store may be one of several: which one is in use.
  if (!view.primary.empty() && view.primary != view.store) {
    AppendFormat(out, "cluster primary: %s\n", view.primary.c_str());
  }
  if (!view.twin.empty()) AppendFormat(out, "cluster warning: %s\n", view.twin.c_str());
  if (view.banTableFull) AppendFormat(out, "cluster warning: %s\n", BAN_TABLE_FULL);
  long own = 0, others = 0;
  CountOrigins(&own, &others);
  AppendFormat(out, "cluster servers: %ld verified here, %ld by other masters\n", own, others);
  int64_t now = platform::WallClockSeconds();
  for (const ClusterNode& node : view.nodes) {
    AppendFormat(out, "cluster node: %s, last heard of %s\n", ShownText(node.name).c_str(),
                 Ago(node.lastPublished, now).c_str());
  }
  // A master's beat is timed in this process's ticks, in milliseconds, unlike a node's last
  // publication above, which is wall-clock time. The two must not be mixed.
  platform::Tick tick = platform::Ticks();
  for (const MasterSeen& master : ClusterMasters().Masters()) {
    AppendFormat(out, "cluster master: %s, %s, last beat %u s ago\n", ShownText(master.name).c_str(),
                 MasterStateText(master.state), (tick - master.beatSeen) / 1000u);
  }
  return out;
}

std::string ClusterJson() {
  const ClusterView& view = Cluster();
  // StatusJson tests for this before it calls and leaves the member out; null is for a caller that
  // asks directly.
  if (view.state == StoreState::kOff) return "null";
  long own = 0, others = 0;
  CountOrigins(&own, &others);
  std::string out = "{\"store\":" + JsonString(view.store) + ",\"node\":" + JsonString(view.node) +
                    ",\"state\":" + JsonString(StoreStateText(view.state)) +
                    ",\"problem\":" + JsonString(view.problem) + ",\"twin\":" + JsonString(view.twin) +
                    ",\"ban_table_full\":" + (view.banTableFull ? "true" : "false");
  if (!view.primary.empty() && view.primary != view.store) out += ",\"primary\":" + JsonString(view.primary);
  // The lag is passed on as it is, a negative one included, while the metrics write 0 for a
  // negative lag.
  AppendFormat(out, ",\"servers_here\":%ld,\"servers_elsewhere\":%ld,\"lag_ms\":%" PRId64 ",\"nodes\":[", own, others,
               view.lagMs);
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":" + JsonString(view.nodes[i].name);
    AppendFormat(out, ",\"last_published\":%" PRId64 "}", view.nodes[i].lastPublished);
  }
  out += "],\"masters\":[";
  platform::Tick tick = platform::Ticks();
  // This loop has no index to tell the first master by, hence the flag for the comma.
  bool first = true;
  for (const MasterSeen& master : ClusterMasters().Masters()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    out += JsonString(master.name);
    out += ",\"state\":";
    out += JsonString(MasterStateText(master.state));
    // In milliseconds, where ClusterText divides the same difference by 1000 to show seconds.
    AppendFormat(out, ",\"last_beat_ms\":%u}", tick - master.beatSeen);
  }
  out += "]}";
  return out;
}

namespace {

// Every ban in force: the address patterns of the ban list, then the name
// globs of the file, then those given at run time, but for the globs the
// index refused (name_bans.h); `given` is the run-time ban behind one, if
// any.
struct BanInForce {
  bool byName = false;
  std::string pattern;
  // Not owned: it points at a ban the run-time bans keep, so a gathered list is to be used before
  // those change. The pattern is a copy.
  const RunBan* given = nullptr;
};

// The master a run-time ban was given on, in a cluster.
std::string GivenOn(const RunBan& ban) { return ban.origin.empty() ? Cluster().node : ban.origin; }

// The first `most` of them, in that order.
std::vector<BanInForce> BansInForce(size_t most = SIZE_MAX) {
  std::vector<BanInForce> bans;
  for (const ServerEntry* e = banList.Head(); e != nullptr && bans.size() < most; e = e->next) {
    std::string pattern = PatternText(e->address);
    bans.push_back(BanInForce{false, pattern, FindRunBan(pattern)});
  }
  if (bans.size() >= most) return bans;
  // The name bans in force come in their order from the index, past those
  // refused and the address bans, with no walk of either.
  for (const NameBanInForce& glob : FirstNameBansInForce(most - bans.size())) {
    bans.push_back(BanInForce{true, *glob.pattern, glob.fromFile ? nullptr : FindRunNameBan(*glob.pattern)});
  }
  return bans;
}

}  // namespace

size_t BanCount() {
  // Counted without gathering the bans, so it has to follow the same rules as BansInForce: 3
  // address patterns, 2 globs of the file and 2 given at run time, with 1 refused, make 6. A
  // change to what is gathered there needs its match here.
  return static_cast<size_t>(banList.Count()) + FileNameBans().size() + RunNameBanCount() - RefusedNameBanCount();
}

// Writes no comma around the object; whoever builds the array does. Time and reason are there for
// a run-time ban, and its origin too while a cluster is on.
void AppendBanObject(std::string& out, bool byName, const std::string& pattern, const RunBan* given) {
  out += std::string("{\"kind\":\"") + (byName ? "name" : "address") + "\",\"pattern\":" + JsonString(pattern) +
         ",\"source\":" + (given != nullptr ? "\"run time\"" : "\"file\"");
  if (given != nullptr) {
    out += ",\"since\":" + std::to_string(given->since) + ",\"reason\":" + JsonString(given->reason);
    // A ban with no origin was given on this master, and GivenOn then puts in its own node name.
    if (Cluster().state != StoreState::kOff) out += ",\"origin\":" + JsonString(GivenOn(*given));
  }
  out += "}";
}

std::string BansJson(size_t most) {
  std::string out = "[";
  for (const BanInForce& ban : BansInForce(most)) {
    // A length of 1 is the opening bracket alone, so the first object gets no comma.
    if (out.size() > 1) out += ',';
    AppendBanObject(out, ban.byName, ban.pattern, ban.given);
  }
  return out + "]";
}

void AppendBanLine(std::string& out, bool byName, const std::string& pattern, const RunBan* given) {
  bool clustered = Cluster().state != StoreState::kOff;
  out += (byName ? "name " : "") + pattern;
  // A ban given at run time says so, with when and why, and in a cluster
  // on which master; one from the file holds on this master only.
  if (given != nullptr) {
    // The parts build up in a fixed order: pattern, time, master, reason. A run-time glob without
    // a reason outside a cluster ends after its time.
    out += "  run time, since " + platform::UtcText(given->since);
    if (clustered) out += " on master " + GivenOn(*given);
    if (!given->reason.empty()) out += ": " + given->reason;
  } else if (clustered) {
    out += "  file, this master only";
  }
  out += '\n';
}

std::string BansText() {
  std::string out;
  for (const BanInForce& ban : BansInForce()) AppendBanLine(out, ban.byName, ban.pattern, ban.given);
  return out;
}
