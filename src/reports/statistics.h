// What the master has done since it started: the s command's lines, and the
// same counters for programs, as JSON and in the Prometheus text format.
#pragma once

#include <cstdint>
#include <string>

// Notes the start of the run, for the uptime.
void MarkStartTime();
uint32_t UptimeSeconds();
// "0d 01:02:03".
std::string UptimeText(uint32_t seconds);

// Prints uptime, list sizes and the datagram counters.
void ShowStatistics();
// The lines ShowStatistics prints.
std::string StatisticsText();
// The same counters, grouped as the lines group them.
std::string StatisticsJson();
// Every counter and gauge, "kalvorn_" names with HELP and TYPE lines, and
// for /metrics the standard process_ figures. The textfile collector's copy
// (kalvorn-ctl stats --prometheus) leaves those out: node_exporter has its
// own, and two of one name break its scrape.
enum class WithProcess { kYes, kNo };
std::string MetricsText(WithProcess process = WithProcess::kYes);
// Datagrams dropped for any reason the Dropped line gives, all together.
uint64_t DroppedDatagrams();

// The /24 networks with the most servers listed, for kalvorn-ctl stats:
// a line ("" with an empty list), and a JSON array of {network, listed}.
constexpr size_t TOP_NETWORKS = 10;
std::string TopNetworksText();
std::string TopNetworksJson();
