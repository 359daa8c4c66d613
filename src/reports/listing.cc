#include "reports/listing.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cluster/cluster.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "protocol/udp_endpoint.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/json.h"
#include "reports/listener_state.h"
#include "reports/statistics.h"
#include "reports/text_format.h"
#include "version.h"

namespace {

unsigned BoundPort() { return sock >= 0 ? platform::BoundPortHost(sock) : 0u; }

std::string ConfigReadText() { return configReadAt == 0 ? "never" : platform::UtcText(configReadAt); }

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
  out += ClusterText();
  return out;
}

std::string StatusJson() {
  std::string out = "{\"version\":" + JsonString(KALVORN_VERSION);
  AppendFormat(out, ",\"port\":%u,\"uptime_seconds\":%u", BoundPort(), UptimeSeconds());
  AppendFormat(out, ",\"receive_buffer_bytes\":%d", receiveBufferBytes);
  out += ",\"name\":" + JsonString(Settings.masterName);
  out += ",\"motd\":" + JsonString(Settings.motd);
  AppendFormat(out, ",\"listed\":%ld,\"pending\":%ld,\"ban_patterns\":%ld", static_cast<long>(gameList.Count()),
               static_cast<long>(pendingList.Count()), static_cast<long>(banList.Count()));
  for (const auto& [name, state] : {std::pair{"control_socket", &controlListener}, std::pair{"http", &httpListener}}) {
    out += std::string(",\"") + name + "\":{\"wanted\":" + (state->wanted ? "true" : "false") +
           ",\"open\":" + (state->open ? "true" : "false") + ",\"where\":" + JsonString(state->where) +
           ",\"problem\":" + JsonString(state->problem) + "}";
  }
  if (Cluster().state != StoreState::kOff) out += ",\"cluster\":" + ClusterJson();
  if (std::string bans = BansJson(); bans != "[]") out += ",\"bans\":" + bans;
  out += ",\"config\":" + JsonString(configFileName.c_str());
  AppendFormat(out, ",\"config_read\":%" PRId64, configReadAt);
  out += ",\"stats\":" + StatisticsJson() + "}";
  return out;
}

namespace {

// This master's servers and the others', by walking the list once.
void CountOrigins(long* own, long* others) {
  *own = *others = 0;
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) ++(e->origin == 0 ? *own : *others);
}

std::string Ago(int64_t wall, int64_t now) { return wall == 0 ? "never" : std::to_string(now - wall) + " s ago"; }

}  // namespace

std::string ClusterText() {
  const ClusterView& view = Cluster();
  if (view.state == StoreState::kOff) return "";
  std::string out;
  AppendFormat(out, "cluster: %s as %s, %s%s%s\n", view.store.c_str(), view.node.c_str(), StoreStateText(view.state),
               view.problem.empty() ? "" : ": ", view.problem.c_str());
  long own = 0, others = 0;
  CountOrigins(&own, &others);
  AppendFormat(out, "cluster servers: %ld verified here, %ld by other masters\n", own, others);
  int64_t now = platform::WallClockSeconds();
  for (const ClusterNode& node : view.nodes) {
    AppendFormat(out, "cluster node: %s, last heard of %s\n", node.name.c_str(), Ago(node.lastPublished, now).c_str());
  }
  return out;
}

std::string ClusterJson() {
  const ClusterView& view = Cluster();
  if (view.state == StoreState::kOff) return "null";
  long own = 0, others = 0;
  CountOrigins(&own, &others);
  std::string out = "{\"store\":" + JsonString(view.store) + ",\"node\":" + JsonString(view.node) +
                    ",\"state\":" + JsonString(StoreStateText(view.state)) + ",\"problem\":" + JsonString(view.problem);
  AppendFormat(out, ",\"servers_here\":%ld,\"servers_elsewhere\":%ld,\"lag_ms\":%" PRId64 ",\"nodes\":[", own, others,
               view.lagMs);
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":" + JsonString(view.nodes[i].name);
    AppendFormat(out, ",\"last_published\":%" PRId64 "}", view.nodes[i].lastPublished);
  }
  out += "]}";
  return out;
}

std::string BansJson() {
  std::string out = "[";
  auto add = [&](const char* kind, const std::string& pattern, const RunBan* ban) {
    if (out.size() > 1) out += ',';
    out += std::string("{\"kind\":\"") + kind + "\",\"pattern\":" + JsonString(pattern) +
           ",\"source\":" + (ban != nullptr ? "\"run time\"" : "\"file\"");
    if (ban != nullptr) out += ",\"since\":" + std::to_string(ban->since) + ",\"reason\":" + JsonString(ban->reason);
    out += "}";
  };
  std::string text = BansText();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    bool byName = line.rfind("name ", 0) == 0;
    std::string pattern = byName ? line.substr(5) : line;
    pattern = pattern.substr(0, pattern.find("  run time, since "));
    const RunBan* ban = nullptr;
    for (const RunBan& given : RunBans()) {
      if (given.byName == byName && given.pattern == pattern) ban = &given;
    }
    add(byName ? "name" : "address", pattern, ban);
  }
  return out + "]";
}

std::string BansText() {
  std::string out;
  for (const ServerEntry* e = banList.Head(); e != nullptr; e = e->next) {
    std::string pattern;
    for (int k = 1; k <= 4; ++k) {
      if (k > 1) pattern += '.';
      if ((e->address.reserved & (1u << (k - 1))) != 0) {
        pattern += '*';
      } else {
        pattern += std::to_string(Octet(e->address.ip, k));
      }
    }
    out += pattern;
    // A ban given at run time says so, with when and why.
    if (const RunBan* ban = FindRunBan(pattern)) {
      out += "  run time, since " + platform::UtcText(ban->since);
      if (!ban->reason.empty()) out += ": " + ban->reason;
    }
    out += '\n';
  }
  // Name bans follow, when there are any: from the file, then given at
  // run time.
  for (const std::string& pattern : FileNameBans()) out += "name " + pattern + "\n";
  for (const RunBan& ban : RunBans()) {
    if (!ban.byName) continue;
    out += "name " + ban.pattern + "  run time, since " + platform::UtcText(ban.since);
    if (!ban.reason.empty()) out += ": " + ban.reason;
    out += '\n';
  }
  return out;
}
