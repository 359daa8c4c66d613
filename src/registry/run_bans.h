// Bans an operator gives a running master (kalvorn-ctl ban, unban), beside
// those the configuration file reads. They take effect at once, as a ban
// read from the file does, outlive reloads of the configuration, and are
// kept with their reason and time in kalvorn.bans, beside kalvorn.state, so
// that they survive a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "registry/server_list.h"

extern const char* const RUN_BANS_FILE_NAME;
// The most run-time bans, address and name bans together.
constexpr size_t MAX_RUN_BANS = 65536;

struct RunBan {
  bool byName = false;  // a name glob, else an address pattern
  std::string pattern;  // "10.1.*.*" as the file writes it, or the glob
  int64_t since = 0;    // epoch seconds
  std::string reason;   // printable, possibly empty
  std::string origin;   // the master of a cluster it was given on; empty: this one
};

// kNotSaved: done and in force, but kalvorn.bans could not be written, so
// a restart would not know of it. kSaving: done and in force, and the file
// is being written off the loop (platform/background_writer.h): the
// BanSaved hook says later whether it was. kTableFull: not done, the table
// holds MAX_RUN_BANS already. kTooShared: not done, a name glob whose every
// part the index could file it under is shared by too many (name_bans.h).
enum class BanResult { kDone, kNotAPattern, kAlreadyGiven, kNotGiven, kTableFull, kNotSaved, kSaving, kTooShared };
// Called on the loop once kalvorn.bans is written (true) or could not be.
using BanSaved = std::function<void(bool saved)>;

// Told, on the loop, how many listed and pending servers a ban dropped.
using BanDropped = std::function<void(int dropped)>;

// Adds the ban, in force at once, and drops the listed and pending servers
// it covers: those of one address at once, through the lists' chains; for
// a wider pattern a sweep (ban_sweep.h), a slice a pass. `dropped` is told
// their number when that is done (at once for a few). `reason` is made
// printable and cut to 100 bytes.
BanResult GiveBan(const std::string& pattern, const std::string& reason, BanDropped dropped, BanSaved saved = nullptr);
// The same with the sweep finished at once, their number in `*dropped`:
// for programs without a loop, and tests.
BanResult GiveBan(const std::string& pattern, const std::string& reason, int* dropped, BanSaved saved = nullptr);
BanResult LiftBan(const std::string& pattern, BanSaved saved = nullptr);
// The same for a name glob (see name_bans.h): listed servers whose name it
// matches are dropped, and verified replies that carry one are refused.
// On kTooShared, `*shared` (if given) is the part it would have shared.
BanResult GiveNameBan(const std::string& pattern, const std::string& reason, BanDropped dropped,
                      BanSaved saved = nullptr, std::string* shared = nullptr);
BanResult GiveNameBan(const std::string& pattern, const std::string& reason, int* dropped, BanSaved saved = nullptr,
                      std::string* shared = nullptr);
BanResult LiftNameBan(const std::string& pattern, BanSaved saved = nullptr);
// A ban or its lifting given on another master of a cluster: in force at
// once, as GiveBan's, but nothing is dropped and nothing saved, so that a
// batch of them costs one walk of the list and one write of the file
// (DropRunBanned, SaveRunBans) however many it holds. A ban already given
// takes the time, reason and origin of the one given later.
BanResult TakeRunBan(const RunBan& ban);
BanResult TakeRunBanLifted(bool byName, const std::string& pattern);
// Puts in force what the batch's bans owe (the name bans' index, the
// narrower bans a lifting uncovered: each a walk of every ban, made once a
// batch), then starts dropping the listed and pending servers the bans in
// force cover, a slice a pass (ban_sweep.h).
void DropRunBanned();
// Writes kalvorn.bans; false (and logged) when it could not be. Once the
// background writer runs the file is written off the loop: true, and a
// failure is logged when it comes.
bool SaveRunBans();

// Oldest first.
const std::list<RunBan>& RunBans();
// How many of them are name bans.
size_t RunNameBanCount();
// The run-time address ban with this pattern (canonical), or null; found
// through an index.
const RunBan* FindRunBan(const std::string& pattern);
// The run-time name ban with this glob, or null; found through the index.
const RunBan* FindRunNameBan(const std::string& glob);

// A walk over the run-time bans over several passes, oldest first: `at`
// steps past a ban lifted before it is reached; bans given meanwhile are
// reached too. Done at RunBans().end().
struct RunBanWalk {
  std::list<RunBan>::const_iterator at;
};
// Puts `walk` at the oldest and keeps it right until EndRunBanWalk.
void BeginRunBanWalk(RunBanWalk* walk);
void EndRunBanWalk(RunBanWalk* walk);

// FindRunBan for a walk of the ban list from its head over several passes.
// That walk meets the run-time address bans newest first when they were
// put in force in the order given, as they are but for a few (a narrower
// ban a lifting uncovered): `hint` keeps where the last was found, so that
// the next is found a step or a few on instead of through the index,
// which is asked only when the ban at hand is not the one wanted. Begun at
// the newest; kept right until EndRunBanWalk.
void BeginRunBanHint(RunBanWalk* hint);
const RunBan* FindRunBanAfter(RunBanWalk* hint, const std::string& pattern);

// Once the background writer runs, kalvorn.bans is written from a walk of
// the bans, BAN_SAVE_SLICE a pass, after every change (several changes in
// a row share one walk). Takes the next slice; true while more are to come.
constexpr size_t BAN_SAVE_SLICE = 4096;
bool SaveRunBansSlice();

// A reading of the configuration builds the ban list afresh beside the one
// in force: BeginBanReading, the file's patterns (AddReadBan), then
// FinishBanReading, which puts every run-time ban in it again,
// BAN_REAPPLY_SLICE a pass (the first at once), each with its line in the
// log as the reading's own. The list built then takes the place of the one
// in force in one step, and the servers the bans now cover are swept
// (ban_sweep.h). Meanwhile the list in force keeps every ban it held and
// takes the file's new patterns at once: no server a run-time ban or the
// file covers is admitted, and b, bans and the counts show the bans in
// force; a pattern the file no longer gives holds until the new list
// takes over. A reading that comes meanwhile starts the building again.
constexpr size_t BAN_REAPPLY_SLICE = 32;
void BeginBanReading();
// A pattern of the file; false when one already read covers it.
bool AddReadBan(const ServerAddress& pattern, LogChannel& log = logChannel);
void FinishBanReading(LogChannel& log = logChannel);
// Takes the next slice; true while more are to come.
bool ApplyRunBansSlice();
bool RunBansBeingApplied();
// `done` is told once the list built by the reading under way is in force
// (at once when none is). Meanwhile the line of each run-time ban put back
// after the reading returned is appended to `lines`, as the reading's were
// while it was read, once however many readings come meanwhile and put it
// back again. `lines` is the waiting client's: once it is gone (the client
// closed), so is the wait, and `done` is not told.
void WhenRunBansApplied(std::weak_ptr<std::string> lines, std::function<void()> done);
// Reads kalvorn.bans at start-up; a damaged file is reported and left.
void LoadRunBans(LogChannel& log = logChannel);
// For tests, which share one process.
void ResetRunBansForTesting();
