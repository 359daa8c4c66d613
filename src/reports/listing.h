// The master, its list and its bans as programs read them: the control
// socket's answers and the HTTP listener's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Version, bound UDP port, uptime, list sizes, the configuration file, when
// it was last read and with how many problems, the options it no longer
// names that keep their value, and the limits in force (TIMEOUT,
// SERVER_LIMIT, NETWORK_LIMIT, the reply budget, PACKET_SIZE): one
// "name: value" a line.
std::string StatusText();
// The same as one JSON object, with the name, the message of the day, the
// settings in force and the last reading's outcome under "settings", and
// the counters of s (as StatisticsJson) under "stats".
std::string StatusJson();

// The cluster's lines of StatusText ("" when it is off), and its object
// in StatusJson (left out when off).
std::string ClusterText();
std::string ClusterJson();

// The bans as a JSON array of {kind (address, name), pattern, source
// (file, run time), and for run time since and reason}: the address
// patterns newest first, then the name globs; at most `most` of them.
// /status.json carries the first STATUS_BANS, while there is any, and
// "ban_count", how many there are in all; /bans.json all of them, written a
// slice a pass (ban_answers.h).
constexpr size_t STATUS_BANS = 100;
std::string BansJson(size_t most = SIZE_MAX);
size_t BanCount();
struct RunBan;
// One object of it; `given` is the run-time ban behind it, if any.
void AppendBanObject(std::string& out, bool byName, const std::string& pattern, const RunBan* given);

// The ban patterns as the configuration writes them, one a line: the
// address patterns newest first, then the name globs of the file, then
// those given at run time; a run-time ban says when and why. In one pass:
// kalvorn-ctl bans is written a slice a pass (ban_answers.h).
std::string BansText();
// One line of it; `given` is the run-time ban behind it, if any.
void AppendBanLine(std::string& out, bool byName, const std::string& pattern, const RunBan* given);
