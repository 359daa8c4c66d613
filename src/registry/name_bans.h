// Bans by server name (BAN_NAME, kalvorn-ctl ban --name): globs where "*"
// stands for any run of characters and "?" for one, matched without regard
// to case against the name as the list stores it.
//
// Every verified reply is checked against every pattern, so the patterns
// are indexed: each is filed under a three-letter run it must contain, and
// only those whose run the name contains are tried in full; those with no
// such run are found through a GlobIndex (glob_index.h).
//
// A run, like each key of the GlobIndex, holds at most GlobIndex::MAX_PER_KEY
// patterns: one that finds all its runs or keys full is not in force, so
// that a name tries a bounded number whatever patterns a peer or a file
// writes. Those refused are counted and said once in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ServerEntry;

// The patterns the configuration file read; cleared at each reading.
void ClearFileNameBans();
void AddFileNameBan(const std::string& pattern);
// Those given at run time (run_bans.h keeps them across restarts).
void SetRunTimeNameBans(const std::vector<std::string>& patterns);

// The first pattern that `name` matches, as it was written, or null.
const std::string* MatchingNameBan(const char* name);
// Drops every listed server whose name a pattern matches; how many.
int DropNameBanned();
// The same for one listed server, in two steps, so that a walk logs its
// drops before the servers leave: the log line and the note for `why`,
// then its leaving.
void SayDroppedByName(const ServerEntry& entry, const std::string& pattern);
void DropNamed(ServerEntry* entry);
// The part the last pattern (the newest run-time ban) would have shared
// with too many others, when that kept it out of force; else empty.
std::string LastNameBanRefusal();
// How many patterns are not in force for that reason.
size_t RefusedNameBanCount();
// True when `pattern`, as written, is one of them: the listings of the
// bans leave it out, since it is not in force.
bool NameBanRefused(const std::string& pattern);
// The patterns in force, in order: equal digests, the same patterns (but
// for a chance of 2^-64); 0 when there are none.
uint64_t NameBansDigest();
// The patterns the file read, as it wrote them.
const std::vector<std::string>& FileNameBans();
