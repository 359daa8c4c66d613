#include "reports/statistics.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cluster/cluster.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "log/log_budget.h"
#include "platform/output.h"
#include "platform/pass_clock.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "protocol/challenge_limit.h"
#include "protocol/reply_limit.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "registry/server_list.h"
#include "reports/cluster_masters.h"
#include "reports/list_answers.h"
#include "reports/listener_state.h"
#include "reports/text_format.h"
#include "text/printable.h"
#include "version.h"

namespace {

// The start on two clocks: ticks to measure uptime by, and wall-clock seconds for the start time
// given to Prometheus.
platform::Tick startTick = 0;
int64_t startWall = 0;

// One number the master keeps, as each reader names it. The s command's
// lines, stats --json (and /status.json), /metrics and the history's rate
// of dropped datagrams are all read from this one table.
struct Figure {
  // Rows of one group have to stand next to each other. The writers start a new line or a new JSON
  // object whenever the group changes, so a group split in two would give the same JSON key twice.
  const char* group;   // the s line and JSON object it belongs to
  // Has to be unique within its group, where it becomes a key of the JSON object.
  const char* key;     // its JSON name
  // Null keeps the row out of the metrics, while the JSON still carries it.
  const char* metric;  // its Prometheus name, after "kalvorn_"
  // Rows that share a metric stand together, and the first of them carries the help, because the
  // heading is written from that row and has to come before the samples.
  const char* label;   // a reason="" label of a shared metric, or null
  const char* help;    // what it counts; null on the second and later rows of a labelled metric
  // Chooses the type told to Prometheus: true for a number that only grows while the master runs,
  // false for one that may also fall.
  bool counter;
  // A plain function pointer, so the lambdas in the table can capture nothing and have to read
  // global state or call a function.
  uint64_t (*read)();
  // Its piece of the s line, "{}" standing for the number; null: not in s.
  const char* shown;
};

uint64_t Listed() { return static_cast<uint64_t>(gameList.Count()); }
uint64_t Pending() { return static_cast<uint64_t>(pendingList.Count()); }
uint64_t Bans() { return static_cast<uint64_t>(banList.Count()); }

#define STAT(field) [] { return stats.field; }
const Figure FIGURES[] = {
    {"servers", "listed", "servers_listed", nullptr, "Game servers in the list clients receive.", false, Listed,
     "Servers: {} listed"},
    {"servers", "pending", "servers_pending", nullptr, "Game servers awaiting their challenge.", false, Pending,
     ", {} pending"},
    {"servers", "ban_patterns", "ban_patterns", nullptr, "Ban patterns in force.", false, Bans, ", {} ban patterns"},
    {"received", "datagrams", "datagrams_received_total", nullptr, "Datagrams received.", true, STAT(received),
     "Received: {} datagrams"},
    {"received", "heartbeats", "heartbeats_received_total", nullptr, "Heartbeats received.", true, STAT(heartbeats),
     " ({} heartbeats"},
    {"received", "replies", "game_replies_received_total", nullptr, "Answers to challenges received.", true,
     STAT(gameReplies), ", {} replies"},
    {"received", "queries", "queries_received_total", nullptr, "List queries received.", true, STAT(queries),
     ", {} queries"},
    {"received", "silent", "silent_queries_total", nullptr,
     "Datagrams of type 7 received, which the master drops without a word.", true, STAT(silent), ", {} silent)"},
    {"dropped", "banned", "datagrams_dropped_total", "banned", "Datagrams dropped, by reason.", true,
     STAT(droppedBanned), "Dropped: {} banned"},
    {"dropped", "bad_version", "datagrams_dropped_total", "bad_version", nullptr, true, STAT(droppedVersion),
     ", {} bad version"},
    {"dropped", "unknown_type", "datagrams_dropped_total", "unknown_type", nullptr, true, STAT(droppedUnknown),
     ", {} unknown type"},
    {"dropped", "too_short", "datagrams_dropped_total", "too_short", nullptr, true, STAT(droppedShort),
     ", {} too short"},
    {"dropped", "too_many_from_one_address", "datagrams_dropped_total", "too_many_from_one_address", nullptr, true,
     STAT(droppedTooMany), ", {} too many from one address"},
    {"dropped", "wrong_key", "datagrams_dropped_total", "wrong_key", nullptr, true, STAT(droppedWrongKey),
     ", {} wrong key"},
    {"dropped", "unsolicited", "datagrams_dropped_total", "unsolicited", nullptr, true, STAT(droppedUnsolicited),
     ", {} unsolicited"},
    {"dropped", "too_many_from_one_network", "network_limit_refusals_total", nullptr,
     "Heartbeats and answers to challenges dropped: NETWORK_LIMIT servers are listed from their /24 already.", true,
     STAT(droppedNetworkLimit), ", {} too many from one network"},
    {"sent", "queries_answered", "queries_answered_total", nullptr, "Queries answered with at least one packet.", true,
     STAT(repliesSent), "Sent: {} queries answered"},
    {"sent", "challenges", "challenges_sent_total", nullptr, "Challenges sent.", true, STAT(challengesSent),
     ", {} challenges"},
    {"sent", "packets", "packets_sent_total", nullptr, "Datagrams sent: list packets and challenges.", true,
     STAT(packetsSent), ", {} packets"},
    {"sent", "bytes", "sent_bytes_total", nullptr, "Bytes of datagrams sent: list packets and challenges.", true,
     STAT(bytesSent), ", {} bytes"},
    {"sent", "send_errors", "send_errors_total", nullptr, "Sends that failed.", true, STAT(sendErrors),
     ", {} send errors"},
    {"sent", "replies_limited", "replies_limited_total", nullptr, "Replies not sent: over their network's budget.",
     true, STAT(repliesLimited), ", {} replies limited"},
    {"sent", "challenges_withheld", "challenges_withheld_total", nullptr,
     "Challenges not sent: over their address's budget.", true, STAT(challengesWithheld), ", {} challenges withheld"},
    {"lost", "log_lines", "log_lines_lost_total", nullptr, "Log lines the log file could not take.", true,
     [] { return static_cast<uint64_t>(LogLinesLost()); }, "Lost: {} log lines"},
    {"lost", "output_bytes", "output_dropped_bytes_total", nullptr, "Bytes of standard output dropped.", true,
     [] { return static_cast<uint64_t>(platform::OutputBytesDropped()); }, ", {} bytes of output"},
    {"lost", "notifications", "notifications_dropped_total", nullptr,
     "Service manager notifications dropped: its socket had no room.", true,
     [] { return static_cast<uint64_t>(platform::NotificationsDropped()); }, ", {} notifications"},
    {"lost", "held_back", "log_lines_held_back_total", nullptr, "Log lines held back by the log budget.", true,
     [] { return static_cast<uint64_t>(LinesHeldBack()); }, "; held back: {} lines"},
    {"budgets", "reply_networks", "reply_budgets", nullptr, "Networks with a reply budget in use.", false,
     [] { return static_cast<uint64_t>(ReplyBudgetCount()); }, nullptr},
    {"budgets", "challenge_addresses", "challenge_budgets", nullptr, "Addresses with a challenge budget in use.", false,
     [] { return static_cast<uint64_t>(ChallengeBudgetCount()); }, nullptr},
    {"budgets", "reply_rate", "reply_rate_bytes_per_second", nullptr,
     "Bytes a second each network may be sent (0: no limit).", false,
     [] { return static_cast<uint64_t>(Settings.replyRate); }, nullptr},
    {"budgets", "reply_burst", "reply_burst_bytes", nullptr, "Bytes each network may be sent at once.", false,
     [] { return static_cast<uint64_t>(Settings.replyBurst); }, nullptr},
    {"socket", "receive_buffer_bytes", "receive_buffer_bytes", nullptr, "UDP receive buffer in force, in bytes.", false,
     [] { return static_cast<uint64_t>(receiveBufferBytes); }, "Socket: {} bytes receive buffer"},
    {"socket", "send_buffer_bytes", "send_buffer_bytes", nullptr, "UDP send buffer in force, in bytes.", false,
     [] { return static_cast<uint64_t>(sendBufferBytes); }, ", {} bytes send buffer"},
    {"socket", "kernel_dropped", "kernel_dropped_datagrams_total", nullptr,
     "Datagrams the kernel dropped before the master read them: a burst beyond the receive buffer.", true, KernelDrops,
     ", {} datagrams dropped by the kernel"},
    {"socket", "segmentation_fallbacks", "segmentation_fallbacks_total", nullptr,
     "List replies sent packet by packet: the kernel refused to segment them.", true, STAT(segmentationFallbacks),
     nullptr},
    // In seconds for Prometheus, written apart from the table.
    {"loop", "longest_pass_us", nullptr, nullptr, nullptr, false, platform::LongestPassMicros,
     "Loop: longest pass {} us"},
    {"loop", "passes_over_budget", "loop_passes_over_budget_total", nullptr,
     "Passes of the loop that took longer than its budget of a millisecond.", true, platform::PassesOverBudget,
     ", {} passes over the 1 ms budget"},
    {"http", "connections_evicted", "http_connections_evicted_total", nullptr,
     "HTTP connections closed to make room for a client from another address.", true,
     [] { return httpListener.evicted; }, "HTTP: {} connections evicted"},
    {"http", "answers_cut", "http_answers_cut_total", nullptr,
     "HTTP answers cut short: longer than their limit, or reading a list too old to be kept.", true,
     [] { return httpListener.cut; }, ", {} answers cut"},
};
#undef STAT

// Breaks a line after a comma so that no piece passes 80 columns; the
// pieces after the first line up under the text after the label.
std::string Wrapped(const std::string& line) {
  constexpr size_t WIDTH = 80;
  // The column where the text after the label starts: in a line beginning "Dropped: " the colon is
  // at 7, so the indent is 9. A line with no label gets 2.
  size_t indent = line.find(": ") == std::string::npos ? 2 : line.find(": ") + 2;
  std::string out;
  std::string rest = line;
  while (rest.size() > WIDTH) {
    // The search allows the comma to stand at index 78 at the latest, so a piece cut there, with
    // its comma, is 79 characters long.
    size_t cut = rest.rfind(", ", WIDTH - 2);
    // With no comma to break at, the rest is left as long as it is. Asking for a cut beyond the
    // indent also makes sure the loop ends: the new rest is then at least three characters shorter
    // than the old one.
    if (cut == std::string::npos || cut <= indent) break;
    out += rest.substr(0, cut + 1) + "\n";
    // The comma stayed on the line above and the space after it is dropped, with the indent put in
    // its place.
    rest = std::string(indent, ' ') + rest.substr(cut + 2);
  }
  return out + rest + "\n";
}

// The standard process_ figures Prometheus' client libraries export.
std::string ProcessMetricsText() {
  std::string out;
  // Read once, so that the lines below all come from the same reading.
  platform::ProcessFigures process = platform::ReadProcessFigures();
  AppendFormat(out, "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n");
  AppendFormat(out, "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total %.2f\n", process.cpuSeconds);
  AppendFormat(out, "# HELP process_resident_memory_bytes Resident memory size in bytes.\n");
  AppendFormat(out, "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes %" PRIu64 "\n",
               process.residentBytes);
  AppendFormat(out, "# HELP process_open_fds Number of open file descriptors.\n");
  AppendFormat(out, "# TYPE process_open_fds gauge\nprocess_open_fds %ld\n", process.openFds);
  AppendFormat(out, "# HELP process_max_fds Maximum number of open file descriptors.\n");
  AppendFormat(out, "# TYPE process_max_fds gauge\nprocess_max_fds %ld\n", process.maxFds);
  AppendFormat(out, "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n");
  // This is the time MarkStartTime recorded, not a figure asked of the system.
  AppendFormat(out, "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds %" PRId64 "\n", startWall);
  return out;
}

// A label's value from outside (a master's name from the store): printable
// ASCII, with the quote and the backslash escaped; any other byte as '?'.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : PrintableAscii(text, text.size())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// When each other master of the cluster was last heard of, by its name:
// the alert rules and the dashboard tell a silent or gone master from it.
std::string ClusterNodeMetrics(const ClusterView& cluster) {
  std::string out;
  for (const ClusterNode& node : cluster.nodes) {
    // This master is not one of the others, and a time of 0 would read as 1970 instead of as not
    // heard of yet.
    if (node.name == cluster.node || node.lastPublished == 0) continue;
    // The heading waits for the first sample, so a cluster with no other master to show adds
    // nothing at all.
    if (out.empty()) {
      out =
          "# HELP kalvorn_cluster_master_last_heard_timestamp_seconds When each other master of the cluster was last "
          "heard of.\n# TYPE kalvorn_cluster_master_last_heard_timestamp_seconds gauge\n";
    }
    AppendFormat(out, "kalvorn_cluster_master_last_heard_timestamp_seconds{node=\"%s\"} %" PRId64 "\n",
                 LabelValue(node.name).c_str(), node.lastPublished);
  }
  return out;
}

}  // namespace

// Takes both clocks one right after the other, so that they stand for the same moment. Another
// call would start the uptime again from zero.
void MarkStartTime() {
  startTick = platform::Ticks();
  startWall = platform::WallClockSeconds();
}

uint32_t UptimeSeconds() { return (platform::Ticks() - startTick) / 1000u; }

// Each unit is what the larger ones leave over: 93784 seconds are 1 day, 26 hours in all less 24,
// 1563 minutes in all less 1560, and 4 seconds, shown as "1d 02:03:04".
std::string UptimeText(uint32_t seconds) {
  std::string text;
  AppendFormat(text, "%ud %02u:%02u:%02u", seconds / 86400u, seconds / 3600u % 24u, seconds / 60u % 60u, seconds % 60u);
  return text;
}

std::string StatisticsText() {
  std::string out = "\n";
  // Holds the line being built until the group changes. Uptime has no row in the table, so it goes
  // in first and is written out when the first group begins.
  std::string line;
  AppendFormat(line, "Uptime: %s", UptimeText(UptimeSeconds()).c_str());
  const char* group = nullptr;
  for (const Figure& figure : FIGURES) {
    // Skipped before the group is looked at, so a group with no shown piece, such as "budgets",
    // does not leave an empty line.
    if (figure.shown == nullptr) continue;
    // Compared as text: two equal literals need not have the same address.
    if (group == nullptr || std::string_view(group) != figure.group) {
      out += Wrapped(line);
      line.clear();
      group = figure.group;
    }
    std::string_view shown = figure.shown;
    // The number goes where the braces stand: ", {} pending" with 5 pending is cut at 2 and gives
    // ", 5 pending". Each shown piece has to hold the braces; without them the number would follow
    // the whole piece, and most of the piece would be repeated after it.
    size_t at = shown.find("{}");
    line.append(shown.substr(0, at));
    line += std::to_string(figure.read());
    line.append(shown.substr(at + 2));
  }
  // No change of group follows the last row, so its line is written here.
  return out + Wrapped(line);
}

// Goes by the group and not by the metric's name, so datagrams refused by the network limit are in
// the sum, though their metric is a separate one.
uint64_t DroppedDatagrams() {
  uint64_t sum = 0;
  for (const Figure& figure : FIGURES) {
    if (std::string_view(figure.group) == "dropped") sum += figure.read();
  }
  return sum;
}

std::string TopNetworksText() {
  std::vector<std::pair<uint32_t, uint32_t>> top = gameList.TopNetworks(TOP_NETWORKS);
  // No heading is shown without networks, whereas TopNetworksJson gives an empty array.
  if (top.empty()) return "";
  std::string line = "Networks with the most servers:";
  for (size_t i = 0; i < top.size(); ++i) {
    // The comma comes before each network but the first and a space follows it, which is the break
    // Wrapped looks for. Each pair is the network's address and its count of servers.
    AppendFormat(line, "%s %s/24 %u", i == 0 ? "" : ",", platform::AddressText(top[i].first).c_str(), top[i].second);
  }
  return Wrapped(line);
}

std::string TopNetworksJson() {
  std::string out = "[";
  for (const auto& [network, count] : gameList.TopNetworks(TOP_NETWORKS)) {
    // Just the bracket so far means that this is the first network.
    if (out.size() > 1) out += ',';
    AppendFormat(out, "{\"network\":\"%s/24\",\"listed\":%u}", platform::AddressText(network).c_str(), count);
  }
  return out + "]";
}

// The text already ends in a line break, and fputs adds none.
void ShowStatistics() { std::fputs(StatisticsText().c_str(), stdout); }

// Walks the whole table, rows that s does not show included. Uptime comes first and without
// condition, so each group can open with a comma before its name.
std::string StatisticsJson() {
  std::string out;
  AppendFormat(out, "{\"uptime_seconds\":%u", UptimeSeconds());
  const char* group = nullptr;
  for (const Figure& figure : FIGURES) {
    if (group == nullptr || std::string_view(group) != figure.group) {
      // Closes the group before; there is none to close at the first row.
      if (group != nullptr) out += '}';
      group = figure.group;
      AppendFormat(out, ",\"%s\":{", group);
    } else {
      out += ',';
    }
    AppendFormat(out, "\"%s\":%" PRIu64, figure.key, figure.read());
  }
  // One brace for the last group, which no change of group closes, and one for the whole object.
  out += "}}";
  return out;
}

namespace {

// The build, the process (when asked for) and the configuration's last
// reading.
void AppendProcessMetrics(std::string& out, WithProcess withProcess) {
  // These are written by hand, as they need a label, a sign, a fraction or a condition that the
  // table has no room for.
  AppendFormat(out, "# HELP kalvorn_build_info The version of the master, as a label.\n");
  AppendFormat(out, "# TYPE kalvorn_build_info gauge\nkalvorn_build_info{version=\"%s\"} 1\n", KALVORN_VERSION);
  // The caller decides, so the process figures can be left out where they are not wanted.
  if (withProcess == WithProcess::kYes) out += ProcessMetricsText();
  AppendFormat(out, "# HELP kalvorn_config_last_reload_successful Whether the last reading took every line.\n");
  AppendFormat(out, "# TYPE kalvorn_config_last_reload_successful gauge\nkalvorn_config_last_reload_successful %d\n",
               configLastReadClean ? 1 : 0);
  AppendFormat(out, "# HELP kalvorn_config_last_reload_success_timestamp_seconds When the last such reading was.\n");
  AppendFormat(out,
               "# TYPE kalvorn_config_last_reload_success_timestamp_seconds gauge\n"
               "kalvorn_config_last_reload_success_timestamp_seconds %" PRId64 "\n",
               configLastCleanAt);
  AppendFormat(out, "# HELP kalvorn_uptime_seconds Seconds since the master started.\n");
  AppendFormat(out, "# TYPE kalvorn_uptime_seconds gauge\nkalvorn_uptime_seconds %u\n", UptimeSeconds());
  // The textfile collector serves the last file written for as long as it
  // lies there: this is how a rule tells a stale one from a fresh one.
  AppendFormat(out, "# HELP kalvorn_figures_written_timestamp_seconds When the master wrote these figures.\n");
  AppendFormat(out,
               "# TYPE kalvorn_figures_written_timestamp_seconds gauge\n"
               "kalvorn_figures_written_timestamp_seconds %" PRId64 "\n",
               platform::WallClockSeconds());
  AppendFormat(out, "# HELP kalvorn_loop_longest_pass_seconds The longest pass of the loop since the start.\n");
  // Six decimals keep every microsecond: 1500 us is written as 0.001500. The table's row for the
  // same figure has no metric name, so it is not given twice.
  AppendFormat(out, "# TYPE kalvorn_loop_longest_pass_seconds gauge\nkalvorn_loop_longest_pass_seconds %.6f\n",
               static_cast<double>(platform::LongestPassMicros()) / 1e6);
}

void AppendTableMetrics(std::string& out) {
  for (const Figure& figure : FIGURES) {
    if (figure.metric == nullptr) continue;
    // Prometheus takes one heading for a metric, so the later rows of a shared one have null here
    // and add just their samples under the first row's heading.
    if (figure.help != nullptr) {
      AppendFormat(out, "# HELP kalvorn_%s %s\n", figure.metric, figure.help);
      AppendFormat(out, "# TYPE kalvorn_%s %s\n", figure.metric, figure.counter ? "counter" : "gauge");
    }
    // The label tells apart samples that share a name; without it the drop reasons would be the
    // same series several times over.
    if (figure.label != nullptr) {
      AppendFormat(out, "kalvorn_%s{reason=\"%s\"} %" PRIu64 "\n", figure.metric, figure.label, figure.read());
    } else {
      AppendFormat(out, "kalvorn_%s %" PRIu64 "\n", figure.metric, figure.read());
    }
  }
}

// The listeners the configuration asks for, open or not.
void AppendListenerMetrics(std::string& out) {
  AppendFormat(out, "# HELP kalvorn_listener_up Whether a listener the configuration asks for is open.\n");
  AppendFormat(out, "# TYPE kalvorn_listener_up gauge\n");
  for (const auto& [name, state] : {std::pair{"control", &controlListener}, std::pair{"http", &httpListener}}) {
    if (state->wanted) AppendFormat(out, "kalvorn_listener_up{listener=\"%s\"} %d\n", name, state->open ? 1 : 0);
  }
}

void AppendClusterMetrics(std::string& out) {
  // With the cluster off none of these metrics appear, so a rule has to expect them to be absent
  // instead of 0.
  if (const ClusterView& cluster = Cluster(); cluster.state != StoreState::kOff) {
    AppendFormat(out, "# HELP kalvorn_cluster_store_up Whether the cluster's store is reached and followed.\n");
    // Just the following state counts as up; a store in any other state gives 0.
    AppendFormat(out, "# TYPE kalvorn_cluster_store_up gauge\nkalvorn_cluster_store_up %d\n",
                 cluster.state == StoreState::kFollowing ? 1 : 0);
    AppendFormat(out,
                 "# HELP kalvorn_cluster_lag_seconds How late the last change from another master was "
                 "applied; it stands still while the store is out of reach (see kalvorn_cluster_store_up).\n");
    // A negative lag is written as 0, and the rest goes from milliseconds to seconds: 250 becomes
    // 0.250.
    AppendFormat(out, "# TYPE kalvorn_cluster_lag_seconds gauge\nkalvorn_cluster_lag_seconds %.3f\n",
                 cluster.lagMs < 0 ? 0.0 : static_cast<double>(cluster.lagMs) / 1000.0);
    // A small table like FIGURES, but holding values instead of readers, since they are taken from
    // the view at hand. One name serves the help, the type and the sample, so the three cannot
    // drift apart.
    struct Counter {
      const char* name;
      uint64_t value;
      const char* help;
    } const counters[] = {
        {"cluster_changes_sent_total", cluster.changesSent, "Servers this master published to the store."},
        {"cluster_changes_received_total", cluster.changesReceived, "Servers learned from other masters."},
        {"cluster_changes_rejected_total", cluster.changesRejected,
         "Changes from the store ignored: malformed, banned, or over a limit."},
        {"cluster_reconnects_total", cluster.reconnects, "Times the connection to the store was opened afresh."},
        {"cluster_replies_refused_total", cluster.repliesRefused,
         "Replies from the store refused: unsolicited, of the wrong shape, or past a bound."},
        {"cluster_keys_skipped_total", cluster.keysSkipped, "Keys in the store of the wrong type or shape, skipped."},
    };
    for (const Counter& c : counters) {
      AppendFormat(out, "# HELP kalvorn_%s %s\n# TYPE kalvorn_%s counter\nkalvorn_%s %" PRIu64 "\n", c.name, c.help,
                   c.name, c.name, c.value);
    }
    AppendMastersMetric(out);
    out += ClusterNodeMetrics(cluster);
  }
}

void AppendNetworkMetrics(std::string& out) {
  // The networks with the most servers listed, so that spam is seen coming.
  std::vector<std::pair<uint32_t, uint32_t>> top = gameList.TopNetworks(TOP_NETWORKS);
  // Without a listed network the heading is left out along with the samples.
  if (!top.empty()) {
    AppendFormat(out,
                 "# HELP kalvorn_network_servers_listed Servers listed from the /24 networks with the most, by the "
                 "network's first address.\n");
    AppendFormat(out, "# TYPE kalvorn_network_servers_listed gauge\n");
    for (const auto& [network, count] : top) {
      // The label is the bare address, without the "/24" that the text and JSON forms put after
      // it.
      AppendFormat(out, "kalvorn_network_servers_listed{network=\"%s\"} %u\n", platform::AddressText(network).c_str(),
                   count);
    }
  }
}

}  // namespace

// Joins parts that each end in a line break. Each part writes its own headings right before their
// samples, so whole parts may change places, but the lines of one metric must stay together.
std::string MetricsText(WithProcess withProcess) {
  std::string out;
  AppendProcessMetrics(out, withProcess);
  AppendTableMetrics(out);
  AppendListenerMetrics(out);
  AppendClusterMetrics(out);
  AppendNetworkMetrics(out);
  AppendFormat(out, "# HELP kalvorn_list_answer_bytes Memory held by list answers being produced or read, in bytes.\n");
  // Asked for at this moment, so it covers the list bodies still held by readers as well as those
  // being made.
  AppendFormat(out, "# TYPE kalvorn_list_answer_bytes gauge\nkalvorn_list_answer_bytes %zu\n", ListAnswerBytes());
  return out;
}
