// Bans by server name (BAN_NAME, kalvorn-ctl ban --name): globs where "*"
// stands for any run of characters and "?" for one, matched without regard
// to case against the name as the list stores it.
//
// Every verified reply is checked against every pattern, so the patterns
// are indexed (name_ban_index.h). A pattern given or lifted at run time
// enters or leaves the index in force in a bounded step. A reading whose
// patterns differ from those in force has a new index built beside it,
// NAME_BAN_BUILD_SLICE patterns a pass, while the old one stays in force;
// the new one then takes its place in one step.
//
// A run, like each key of the GlobIndex, holds at most GlobIndex::MAX_PER_KEY
// patterns: one that finds all its runs or keys full is not in force, so
// that a name tries a bounded number whatever patterns a peer or a file
// writes. Those refused are counted and said once in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log/event_log.h"

struct ServerEntry;

constexpr size_t NAME_BAN_BUILD_SLICE = 256;

// A reading of the configuration: the patterns it reads, in order, then
// FinishFileNameBans. Until then those in force hold, but a use of the
// patterns before it puts the list read in force at once.
void ClearFileNameBans();
void AddFileNameBan(const std::string& pattern);
// Puts the list read in force: when it leaves the patterns as they were,
// at once, and `built` is not told. Else through an index built a slice a
// pass (the first at once), and `built` is told once it has taken the
// place of the one in force, from a later slice, never within this call
// (a building done in its first slice tells no one). A reading meanwhile
// starts the building again and tells `built` at the end of its own, or,
// when it leaves the patterns as they are in force, stops it.
void FinishFileNameBans(std::function<void()> built = nullptr, LogChannel& log = logChannel);
// Takes the next slice of the building; true while more are to come.
bool NameBanBuildSlice(LogChannel& log = logChannel);
bool NameBansBeingBuilt();

// Those given at run time (run_bans.h keeps them across restarts): all at
// once, at start-up; or one at a time, each a bounded step. A pattern is
// given once at most.
void SetRunTimeNameBans(const std::vector<std::string>& patterns, LogChannel& log = logChannel);
// Empty when the pattern is in force; else the part it would have shared
// with too many others, and it is held but refused.
std::string AddRunTimeNameBan(const std::string& pattern);
void RemoveRunTimeNameBan(const std::string& pattern);
// Says in the log, once while any are, that some patterns are refused.
void SayNameBanRefusals(LogChannel& log = logChannel);

// The first pattern that `name` matches, as it was written, or null.
const std::string* MatchingNameBan(const char* name);
// Drops every listed server whose name a pattern matches; how many.
int DropNameBanned();
// The same for one listed server, in two steps, so that a walk logs its
// drops before the servers leave: the log line and the note for `why`,
// then its leaving.
void SayDroppedByName(const ServerEntry& entry, const std::string& pattern, LogChannel& log = logChannel);
void DropNamed(ServerEntry* entry, LogChannel& log = logChannel);
// The part the last pattern (the newest run-time ban) would have shared
// with too many others, when that kept it out of force; else empty.
std::string LastNameBanRefusal();
// How many patterns are not in force for that reason.
size_t RefusedNameBanCount();
// True when `pattern`, as written, is one of them: the listings of the
// bans leave it out, since it is not in force.
bool NameBanRefused(const std::string& pattern);
// The patterns in force: equal digests, the same patterns (but for a
// chance of 2^-64); 0 when there are none.
uint64_t NameBansDigest();
// The patterns of the file in force, as it wrote them.
const std::vector<std::string>& FileNameBans();

// The first `most` patterns in force, in order (the file's, then those
// given at run time), found without a walk of those refused.
struct NameBanInForce {
  const std::string* pattern;
  bool fromFile;
};
std::vector<NameBanInForce> FirstNameBansInForce(size_t most);
