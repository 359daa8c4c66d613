#include "registry/run_bans.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "registry/ban_pattern.h"
#include "registry/ban_sweep.h"
#include "registry/name_bans.h"
#include "registry/server_list.h"
#include "text/glob.h"
#include "text/printable.h"

const char* const RUN_BANS_FILE_NAME = "kalvorn.bans";

namespace {

// Format, one line each, fields separated by a tab (no field holds one):
//   kalvorn-bans 1
//   address|name <tab> <pattern> <tab> <since, epoch seconds> <tab> <reason>
//     [<tab> <origin>: the master of a cluster it was given on, when another]
//   end
const char* const MAGIC = "kalvorn-bans 1";
constexpr size_t MAX_REASON = 100;
constexpr size_t MAX_ORIGIN = 31;
constexpr size_t MAX_FILE_BYTES = 16 << 20;

// Oldest first, as the file keeps them; `positions` finds one by its kind
// and pattern in one step, however many there are.
std::list<RunBan> bans;
std::unordered_map<std::string, std::list<RunBan>::iterator> positions;
size_t nameBans = 0;

// The file as written while the master serves: a walk of the bans,
// BAN_SAVE_SLICE of them a pass, then the text handed to the background
// writer. Changes made while a walk is under way are covered by the next.
struct Walk {
  bool wanted = false;  // a change not yet covered by a walk under way
  bool walking = false;
  std::list<RunBan>::const_iterator at;
  std::string text;
  std::vector<BanSaved> covered;  // told once this walk's file is written
  std::vector<BanSaved> later;    // told once the next walk's is
};
Walk walk;
// Due at once while a walk is wanted or under way.
platform::Timer saveTimer{.serve = [](platform::Tick now) {
  if (SaveRunBansSlice()) platform::Arm(saveTimer, now);
}};
std::vector<RunBanWalk*> walks;  // the answers' walks, a few at most

std::string KeyOf(bool byName, const std::string& pattern) { return (byName ? "name " : "address ") + pattern; }

RunBan* Found(bool byName, const std::string& pattern) {
  auto it = positions.find(KeyOf(byName, pattern));
  return it == positions.end() ? nullptr : &*it->second;
}

void Append(RunBan ban) {
  nameBans += ban.byName ? 1 : 0;
  bans.push_back(std::move(ban));
  positions.emplace(KeyOf(bans.back().byName, bans.back().pattern), std::prev(bans.end()));
}

// Takes the ban out; false when there is none.
bool Erase(bool byName, const std::string& pattern) {
  auto it = positions.find(KeyOf(byName, pattern));
  if (it == positions.end()) return false;
  nameBans -= byName ? 1 : 0;
  // A walk standing on the ban steps past it.
  if (walk.walking && walk.at == it->second) ++walk.at;
  for (RunBanWalk* other : walks) {
    if (other->at == it->second) ++other->at;
  }
  bans.erase(it->second);
  positions.erase(it);
  return true;
}

void ReplaceAll(std::vector<RunBan> read) {
  walk = Walk{};
  for (RunBanWalk* other : walks) other->at = bans.end();
  bans.clear();
  positions.clear();
  nameBans = 0;
  // A pattern the file gives twice is kept twice, as it was read; the
  // index finds the first.
  for (RunBan& ban : read) Append(std::move(ban));
}

// A ban list's entry for a pattern, whatever put it there.
ServerEntry* EntryIn(const ServerList& list, const std::string& pattern) {
  ServerAddress address = PatternAddress(pattern);
  ServerEntry* entry = list.Find(address);
  return entry != nullptr && entry->address.reserved == address.reserved ? entry : nullptr;
}

ServerEntry* EntryOf(const std::string& pattern) { return EntryIn(banList, pattern); }

// An answer waiting for the list built to be in force. It takes the line
// of each run-time ban put back from `next` on, and keeps step with the
// building: a reading that starts it again puts back the bans the answer
// has lines of already, and adds none of them twice. Its lines are its
// client's: once the client is gone they are, and so is the waiter.
struct Waiter {
  std::weak_ptr<std::string> lines;
  std::function<void()> done;
  RunBanWalk next;  // the first ban whose line it lacks
};

// The list a reading builds beside the ban list in force, and the walk that
// puts the run-time bans in it; `channel` holds the reading's switches, so
// that the lines of later slices are written as those of the reading.
struct Reapply {
  bool underWay = false;
  RunBanWalk walk;
  LogChannel channel;
  std::list<Waiter> waiting;  // a list: their walks stay where they are
};
ServerList staged;
Reapply reapply;
// The patterns the configuration bans, in the list in force and in the one
// a reading builds: a run-time ban of one of them marks the file's entry,
// and lifting it must leave that entry in force.
std::unordered_set<uint64_t> fileBans;
std::unordered_set<uint64_t> stagedFileBans;

uint64_t PatternKey(const ServerAddress& pattern) {
  return uint64_t{pattern.ip} << 32 | uint64_t{pattern.port} << 16 | pattern.reserved;
}

// Lifting a run-time ban from a list: the file's entry loses the mark the
// ban gave it; an entry of the ban's own goes.
void LiftFrom(ServerList& list, const std::unordered_set<uint64_t>& fromFile, ServerEntry* entry) {
  if (fromFile.contains(PatternKey(entry->address))) {
    entry->name[0] = '\0';
  } else {
    list.RemoveEntry(entry);
  }
}
// Due at once while the building goes on, so that the loop does not sleep.
platform::Timer reapplyTimer{.serve = [](platform::Tick) { ApplyRunBansSlice(); }};

// The run-time address bans with no entry of their own in a list, because
// a broader pattern there covered them when they were given, filed under
// that pattern: lifting it finds the bans it uncovers in one step, without
// a walk of the others.
struct Covered {
  std::unordered_map<uint64_t, std::unordered_set<std::string>> byCover;
  std::unordered_map<std::string, uint64_t> coverOf;

  void Note(const std::string& pattern, uint64_t cover) {
    Forget(pattern);
    byCover[cover].insert(pattern);
    coverOf[pattern] = cover;
  }
  void Forget(const std::string& pattern) {
    auto found = coverOf.find(pattern);
    if (found == coverOf.end()) return;
    auto group = byCover.find(found->second);
    group->second.erase(pattern);
    if (group->second.empty()) byCover.erase(group);
    coverOf.erase(found);
  }
  // Those filed under `cover`, taken out.
  std::vector<std::string> TakeUnder(uint64_t cover) {
    std::vector<std::string> under;
    auto group = byCover.find(cover);
    if (group == byCover.end()) return under;
    for (const std::string& pattern : group->second) {
      under.push_back(pattern);
      coverOf.erase(pattern);
    }
    byCover.erase(group);
    return under;
  }
  void Clear() {
    byCover.clear();
    coverOf.clear();
  }
  void Swap(Covered& other) {
    byCover.swap(other.byCover);
    coverOf.swap(other.coverOf);
  }
};
Covered covered;        // in the list in force
Covered stagedCovered;  // in the list a reading builds

Covered& CoveredIn(const ServerList& list) { return &list == &banList ? covered : stagedCovered; }

// A pattern's key as a cover: its address, with its wild parts all ones
// as the ban list writes them, and which parts are wild.
uint64_t CoverKey(const ServerAddress& pattern) {
  return uint64_t{PatternOfShape(pattern.ip, pattern.reserved).ip} << 16 | pattern.reserved;
}

// The pattern of `list` that covers `pattern`: an entry at its address, or
// the newest broader pattern.
bool CoverOf(const ServerList& list, const ServerAddress& pattern, uint64_t* cover) {
  if (const ServerEntry* entry = list.Find(pattern)) {
    *cover = CoverKey(entry->address);
    return true;
  }
  ServerAddress broader;
  if (!list.CoveringPattern(pattern, &broader)) return false;
  *cover = CoverKey(broader);
  return true;
}

void Mark(ServerEntry* entry, const RunBan& ban) {
  std::snprintf(entry->name, sizeof entry->name, "run time: %s", ban.reason.c_str());
}

// Marks the entry in the ban list, so that b shows where it came from.
// A ban a broader pattern covers gets no entry, but is filed under it.
void ApplyTo(ServerList& list, const RunBan& ban, LogChannel& log = logChannel) {
  uint64_t cover = 0;
  if (EntryIn(list, ban.pattern) == nullptr) {
    if (CoverOf(list, PatternAddress(ban.pattern), &cover)) {
      CoveredIn(list).Note(ban.pattern, cover);
    } else {
      list.Add(PatternAddress(ban.pattern), platform::Ticks(), nullptr, STATUS_BANNED, log);
    }
  }
  if (ServerEntry* entry = EntryIn(list, ban.pattern)) {
    CoveredIn(list).Forget(ban.pattern);
    Mark(entry, ban);
  }
}

// In force at once; the list a reading builds takes it at its turn, and a
// ban it holds already takes its new mark.
void Apply(const RunBan& ban, LogChannel& log = logChannel) {
  ApplyTo(banList, ban, log);
  if (!reapply.underWay) return;
  if (ServerEntry* entry = EntryIn(staged, ban.pattern)) Mark(entry, ban);
}

// A building past every ban given stands at the list's end, which a ban
// given now goes before (a slice ended on the last ban, then lifted it):
// the walk is put on it, so that the list built takes it before it takes
// over, and so is a waiting answer that lacks no earlier line.
void StepOntoGiven(std::list<RunBan>::const_iterator added) {
  if (!reapply.underWay) return;
  if (reapply.walk.at == bans.end()) reapply.walk.at = added;
  for (Waiter& waiter : reapply.waiting) {
    if (waiter.next.at == bans.end()) waiter.next.at = added;
  }
}

int DropCovered(LogChannel& log = logChannel) { return SweepAtOnce(log); }

// At start-up: every name ban the file kept, in one step.
void PassNameBans(LogChannel& log) {
  std::vector<std::string> names;
  for (const RunBan& ban : bans) {
    if (ban.byName) names.push_back(ban.pattern);
  }
  SetRunTimeNameBans(names, log);
}

// Puts in force the address bans the lifted pattern covered, in `list`:
// each gets an entry, or is filed under another pattern that covers it.
void ApplyUncovered(ServerList& list, const ServerAddress& lifted) {
  for (const std::string& pattern : CoveredIn(list).TakeUnder(CoverKey(lifted))) {
    if (const RunBan* ban = Found(false, pattern)) ApplyTo(list, *ban);
  }
}

void AppendLine(std::string& text, const RunBan& ban) {
  text += ban.byName ? "name\t" : "address\t";
  text += ban.pattern;
  text += '\t';
  text += std::to_string(ban.since);
  text += '\t';
  text += ban.reason;
  if (!ban.origin.empty()) {
    text += '\t';
    text += ban.origin;
  }
  text += '\n';
}

void SayUnsaved(int error, LogChannel& log = logChannel) {
  LogMessage(log, "Unable to write '%s': %s; the run-time bans hold until the master stops", RUN_BANS_FILE_NAME,
             platform::ErrorText(error).c_str());
}

// Writes the file at once: before the background writer runs (at
// start-up, in tests), and so without a loop to slice over.
bool SaveAtOnce(LogChannel& log = logChannel) {
  std::string text = std::string(MAGIC) + "\n";
  for (const RunBan& ban : bans) AppendLine(text, ban);
  text += "end\n";
  if (platform::WriteFileAtomically(RUN_BANS_FILE_NAME, text)) return true;
  SayUnsaved(platform::LastFileError(), log);
  return false;
}

// The file is written again after every change: at once before the
// background writer runs, else by the next walk (SaveRunBansSlice), and
// `saved` is told the outcome.
BanResult Save(BanSaved saved = nullptr) {
  if (!platform::BackgroundWriterRunning()) return SaveAtOnce() ? BanResult::kDone : BanResult::kNotSaved;
  walk.wanted = true;
  platform::Arm(saveTimer, platform::Ticks());
  if (saved) (walk.walking ? walk.later : walk.covered).push_back(std::move(saved));
  return BanResult::kSaving;
}

// A line of the file as a ban; an empty text when it is one, else why not.
std::string ParseLine(const std::string& line, RunBan* ban) {
  // address|name, pattern, since, reason, and the origin if any.
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos || fields.size() == 5) break;
    from = tab + 1;
  }
  if (fields.size() < 4 || (fields[0] != "name" && fields[0] != "address")) return "not a ban";
  if (fields.size() == 5) {
    ban->origin = Printable(fields[4], MAX_ORIGIN);
    if (ban->origin.empty() || ban->origin != fields[4]) return "not a master's name";
  }
  ban->byName = fields[0] == "name";
  if (ban->byName) {
    if (!IsNameGlob(fields[1])) return "not a name pattern";
    ban->pattern = fields[1];
  } else if (!CanonicalPattern(fields[1], &ban->pattern)) {
    return "not an address pattern";
  }
  ban->since = std::atoll(fields[2].c_str());
  ban->reason = Printable(fields[3], MAX_REASON);
  return "";
}

// What a reading of the file found: its sound bans, and the lines it
// refused, each with why (line 0: the file as a whole).
struct Reading {
  std::vector<RunBan> read;
  std::vector<std::pair<size_t, std::string>> refused;
};

Reading Read(const std::string& text, bool cut) {
  Reading reading;
  bool ended = false;
  size_t number = 0;
  for (size_t at = 0; at < text.size() && !ended;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (number == 1 && line != MAGIC) {
      reading.refused.emplace_back(1, std::string("not '") + MAGIC + "': nothing of it is read");
      return reading;
    }
    if (number == 1) continue;
    ended = line == "end";
    if (ended) break;
    RunBan ban;
    std::string why = ParseLine(line, &ban);
    if (why.empty() && reading.read.size() >= MAX_RUN_BANS)
      why = "past the table's " + std::to_string(MAX_RUN_BANS) + " bans";
    if (why.empty()) {
      reading.read.push_back(std::move(ban));
    } else {
      reading.refused.emplace_back(number, why);
    }
  }
  if (!ended || cut) reading.refused.emplace_back(0, "the file ends without its 'end' line");
  return reading;
}

// A damaged file is kept aside as evidence, and the sound bans written
// afresh, so that the next ban does not rewrite it holding only itself.
void KeepDamaged(const std::vector<std::pair<size_t, std::string>>& refused, LogChannel& log) {
  constexpr size_t MOST_SHOWN = 10;
  std::string aside = std::string(RUN_BANS_FILE_NAME) + ".bad";
  bool kept = platform::RenameFile(RUN_BANS_FILE_NAME, aside);
  if (kept) {
    LogMessage(log, "'%s' is damaged: kept as '%s': %zu run-time bans of it are used", RUN_BANS_FILE_NAME,
               aside.c_str(), bans.size());
  } else {
    // The evidence is about to go: the operator hears it before it does.
    LogMessage(log,
               "'%s' is damaged and could not be kept as '%s': %zu run-time bans of it are used; the next ban "
               "given or lifted writes it without the lines refused",
               RUN_BANS_FILE_NAME, aside.c_str(), bans.size());
  }
  for (size_t i = 0; i < refused.size() && i < MOST_SHOWN; ++i) {
    if (refused[i].first == 0) {
      LogMessage(log, "'%s': %s", RUN_BANS_FILE_NAME, refused[i].second.c_str());
    } else {
      LogMessage(log, "'%s' line %zu refused: %s", RUN_BANS_FILE_NAME, refused[i].first, refused[i].second.c_str());
    }
  }
  if (refused.size() > MOST_SHOWN) {
    LogMessage(log, "'%s': %zu more lines refused", RUN_BANS_FILE_NAME, refused.size() - MOST_SHOWN);
  }
  if (kept) SaveAtOnce(log);
}

}  // namespace

namespace {

// In force, neither dropping nor saving.
// How a name ban the index refuses is said: at once for an operator's, once
// for a whole batch taken from other masters (in DropRunBanned).
enum class Refusals { kSaidAtOnce, kSaidForTheBatch };

BanResult Take(RunBan ban, Refusals refusals = Refusals::kSaidAtOnce) {
  if (ban.byName) {
    const std::string& glob = ban.pattern;
    if (!IsNameGlob(glob)) return BanResult::kNotAPattern;
  } else if (!CanonicalPattern(ban.pattern, &ban.pattern)) {
    return BanResult::kNotAPattern;
  }
  if (Found(ban.byName, ban.pattern) != nullptr) return BanResult::kAlreadyGiven;
  if (bans.size() >= MAX_RUN_BANS) return BanResult::kTableFull;
  ban.reason = Printable(ban.reason, MAX_REASON);
  ban.origin = Printable(ban.origin, MAX_ORIGIN);
  Append(std::move(ban));
  StepOntoGiven(std::prev(bans.end()));
  if (bans.back().byName) {
    AddRunTimeNameBan(bans.back().pattern);
    if (refusals == Refusals::kSaidAtOnce) SayNameBanRefusals();
  } else {
    Apply(bans.back());
  }
  return BanResult::kDone;
}

BanResult TakeLifted(bool byName, const std::string& pattern) {
  std::string canonical = pattern;
  if (!byName && !CanonicalPattern(pattern, &canonical)) return BanResult::kNotAPattern;
  if (!Erase(byName, canonical)) return BanResult::kNotGiven;
  if (byName) {
    RemoveRunTimeNameBan(canonical);
    return BanResult::kDone;
  }
  covered.Forget(canonical);
  stagedCovered.Forget(canonical);
  if (ServerEntry* entry = EntryOf(canonical)) {
    // The entry goes unless the file bans the same pattern; its mark goes
    // either way.
    LiftFrom(banList, fileBans, entry);
    if (ServerEntry* built = reapply.underWay ? EntryIn(staged, canonical) : nullptr) {
      LiftFrom(staged, stagedFileBans, built);
    }
    // A narrower ban given while this one covered it got no entry of its
    // own: it comes into force now, as in the list a reading builds.
    ApplyUncovered(banList, PatternAddress(canonical));
    if (reapply.underWay) ApplyUncovered(staged, PatternAddress(canonical));
  }
  return BanResult::kDone;
}

BanResult Saved(BanResult result, BanSaved saved) {
  if (result != BanResult::kDone) return result;
  return Save(std::move(saved));
}

}  // namespace

namespace {

// A ban of one address covers that address's entries alone: found through
// the lists' chains by address, with no walk, and told at once. A wider
// pattern sweeps, and is told at the sweep's end.
void DropAfterBan(const std::string& pattern, BanDropped told) {
  std::string canonical;
  ServerAddress banned;
  if (!CanonicalPattern(pattern, &canonical) || (banned = PatternAddress(canonical)).reserved != 0) {
    StartBanSweep(std::move(told));
    return;
  }
  int dropped = 0;
  for (ServerList* list : {&gameList, &pendingList}) {
    std::vector<ServerAddress> from;
    for (const ServerEntry* e = list->FirstFrom(banned.ip); e != nullptr; e = e->ipNext) from.push_back(e->address);
    for (const ServerAddress& address : from) {
      ServerEntry* entry = list->Find(address);
      dropped += entry != nullptr && list->RemoveIfBanned(entry, banList) ? 1 : 0;
    }
  }
  if (told) told(dropped);
}

// A sweep a ban started, finished at once; the count it told.
BanResult AtOnce(int* dropped, const std::function<BanResult(BanDropped)>& give) {
  *dropped = 0;
  BanResult result = give([dropped](int count) { *dropped = count; });
  while (BanSweepSlice()) {
  }
  return result;
}

}  // namespace

BanResult GiveBan(const std::string& pattern, const std::string& reason, BanDropped dropped, BanSaved saved) {
  BanResult result = Take(RunBan{false, pattern, platform::WallClockSeconds(), reason, ""});
  if (result == BanResult::kDone) DropAfterBan(pattern, std::move(dropped));
  return Saved(result, std::move(saved));
}

BanResult GiveBan(const std::string& pattern, const std::string& reason, int* dropped, BanSaved saved) {
  return AtOnce(dropped, [&](BanDropped told) { return GiveBan(pattern, reason, std::move(told), std::move(saved)); });
}

BanResult LiftBan(const std::string& pattern, BanSaved saved) {
  return Saved(TakeLifted(false, pattern), std::move(saved));
}

BanResult TakeRunBan(const RunBan& ban) {
  BanResult result = Take(ban, Refusals::kSaidForTheBatch);
  if (result != BanResult::kAlreadyGiven) return result;
  // The same ban given again elsewhere: the later word's time, reason and
  // master are the ones it holds by.
  std::string pattern = ban.pattern;
  if (!ban.byName) CanonicalPattern(ban.pattern, &pattern);
  RunBan* held = Found(ban.byName, pattern);
  held->since = ban.since;
  held->reason = Printable(ban.reason, MAX_REASON);
  held->origin = Printable(ban.origin, MAX_ORIGIN);
  if (!held->byName) Apply(*held);
  return BanResult::kDone;
}

BanResult TakeRunBanLifted(bool byName, const std::string& pattern) { return TakeLifted(byName, pattern); }

void DropRunBanned() {
  SayNameBanRefusals();
  StartBanSweep();
}

bool SaveRunBans() { return Save() != BanResult::kNotSaved; }

const std::list<RunBan>& RunBans() { return bans; }

const RunBan* FindRunBan(const std::string& pattern) { return Found(false, pattern); }

const RunBan* FindRunNameBan(const std::string& glob) { return Found(true, glob); }

size_t RunNameBanCount() { return nameBans; }

BanResult GiveNameBan(const std::string& pattern, const std::string& reason, BanDropped dropped, BanSaved saved,
                      std::string* shared) {
  BanResult result = Take(RunBan{true, pattern, platform::WallClockSeconds(), reason, ""});
  if (result != BanResult::kDone) return result;
  // The newest, it is the index's last: whether it could be filed there.
  if (std::string part = LastNameBanRefusal(); !part.empty()) {
    TakeLifted(true, pattern);
    if (shared != nullptr) *shared = part;
    return BanResult::kTooShared;
  }
  StartBanSweep(std::move(dropped));
  return Saved(result, std::move(saved));
}

BanResult GiveNameBan(const std::string& pattern, const std::string& reason, int* dropped, BanSaved saved,
                      std::string* shared) {
  return AtOnce(dropped, [&](BanDropped told) {
    return GiveNameBan(pattern, reason, std::move(told), std::move(saved), shared);
  });
}

BanResult LiftNameBan(const std::string& pattern, BanSaved saved) {
  return Saved(TakeLifted(true, pattern), std::move(saved));
}

namespace {

void StopReapply() {
  if (!reapply.underWay) return;
  EndRunBanWalk(&reapply.walk);
  reapply.underWay = false;
  reapplyTimer.armed = false;
}

// The waiters whose client is still there, their lines held for the
// slice; the others are forgotten.
using HeldWaiters = std::vector<std::pair<Waiter*, std::shared_ptr<std::string>>>;
HeldWaiters HoldWaiters() {
  HeldWaiters held;
  for (auto it = reapply.waiting.begin(); it != reapply.waiting.end();) {
    if (std::shared_ptr<std::string> lines = it->lines.lock()) {
      held.emplace_back(&*it, std::move(lines));
      ++it;
    } else {
      EndRunBanWalk(&it->next);
      it = reapply.waiting.erase(it);
    }
  }
  return held;
}

// The list built takes the place of the one in force, and the servers its
// bans now cover leave, a slice a pass.
void FinishReapply(LogChannel& log = logChannel) {
  StopReapply();
  banList.Swap(staged);
  staged.Clear();
  fileBans.swap(stagedFileBans);
  stagedFileBans.clear();
  covered.Swap(stagedCovered);
  stagedCovered.Clear();
  SweepIfBansChanged(log);
  HeldWaiters held = HoldWaiters();  // alive while each is told
  std::list<Waiter> told;
  told.swap(reapply.waiting);
  for (Waiter& waiter : told) EndRunBanWalk(&waiter.next);
  for (Waiter& waiter : told) waiter.done();
}

// Puts the ban at `at` in the list built; its line goes to the waiters
// whose next line it is too, and they step past it.
void PutBack(std::list<RunBan>::const_iterator at, HeldWaiters& held, LogChannel& log) {
  bool wanted = false;
  for (const auto& waiter : held) wanted = wanted || waiter.first->next.at == at;
  if (!wanted) {
    if (!at->byName) ApplyTo(staged, *at, log);
    return;
  }
  std::string line;
  LogChannel taking = log;
  taking.capture = &line;
  if (!at->byName) ApplyTo(staged, *at, taking);
  if (log.capture != nullptr) *log.capture += line;
  for (auto& [waiter, lines] : held) {
    if (waiter->next.at != at) continue;
    *lines += line;
    waiter->next.at = std::next(at);
  }
}

void ReapplyBans(LogChannel& log) {
  HeldWaiters held = HoldWaiters();
  for (size_t i = 0; i < BAN_REAPPLY_SLICE && reapply.walk.at != bans.end(); ++i) {
    PutBack(reapply.walk.at++, held, log);
  }
}

// A later slice: its lines are the reading's, written with its switches,
// and those of the bans a waiting answer lacks go into it too, without
// the prompt the console shows between lines (it gets one at the end).
void ReapplySlice() {
  LogChannel channel = reapply.channel;
  channel.capture = nullptr;
  channel.afterEcho = nullptr;
  ReapplyBans(channel);
}

}  // namespace

void BeginBanReading() {
  StopReapply();
  staged.Clear();
  stagedFileBans.clear();
  stagedCovered.Clear();
  staged.Reserve(bans.size() + 64);
}

bool AddReadBan(const ServerAddress& pattern, LogChannel& log) {
  int32_t before = staged.Count();
  staged.Add(pattern, platform::Ticks(), nullptr, STATUS_BANNED, log);
  if (staged.Count() == before) return false;
  stagedFileBans.insert(PatternKey(pattern));
  fileBans.insert(PatternKey(pattern));
  banList.AddQuietly(pattern, platform::Ticks(), nullptr, STATUS_BANNED);
  return true;
}

void FinishBanReading(LogChannel& log) {
  reapply.underWay = true;
  reapply.channel = log;
  BeginRunBanWalk(&reapply.walk);
  // The first slice is the reading's own: its lines come before the
  // prompt, and a few bans are all in force before the reading returns.
  ReapplyBans(log);
  if (reapply.walk.at == bans.end()) {
    FinishReapply(log);
    return;
  }
  platform::Arm(reapplyTimer, platform::Ticks());
}

bool ApplyRunBansSlice() {
  if (!reapply.underWay) return false;
  ReapplySlice();
  if (reapply.walk.at == bans.end()) {
    FinishReapply();
    if (reapply.channel.echo != 0 && logChannel.afterEcho != nullptr) logChannel.afterEcho();
    return false;
  }
  platform::Arm(reapplyTimer, platform::Ticks());
  return true;
}

bool RunBansBeingApplied() { return reapply.underWay; }

void WhenRunBansApplied(std::weak_ptr<std::string> lines, std::function<void()> done) {
  if (!reapply.underWay) {
    if (!lines.expired()) done();
    return;
  }
  HoldWaiters();
  Waiter& waiter = reapply.waiting.emplace_back(Waiter{std::move(lines), std::move(done), {}});
  BeginRunBanWalk(&waiter.next);
  waiter.next.at = reapply.walk.at;
}

void LoadRunBans(LogChannel& log) {
  std::string text;
  bool cut = false;
  if (!platform::ReadRegularFile(RUN_BANS_FILE_NAME, MAX_FILE_BYTES, &text, &cut)) return;
  Reading reading = Read(text, cut);
  ReplaceAll(std::move(reading.read));
  covered.Clear();
  // At start-up, with no loop to slice over, into the list in force.
  for (const RunBan& ban : bans) {
    if (!ban.byName) Apply(ban, log);
  }
  PassNameBans(log);
  DropCovered(log);
  if (reading.refused.empty()) {
    LogMessage(log, "%zu run-time bans read from '%s'", bans.size(), RUN_BANS_FILE_NAME);
    return;
  }
  KeepDamaged(reading.refused, log);
}

void BeginRunBanWalk(RunBanWalk* answerWalk) {
  answerWalk->at = bans.begin();
  if (std::find(walks.begin(), walks.end(), answerWalk) == walks.end()) walks.push_back(answerWalk);
}

void EndRunBanWalk(RunBanWalk* answerWalk) {
  walks.erase(std::remove(walks.begin(), walks.end(), answerWalk), walks.end());
}

namespace {

// The ban given before `at`; end() past the oldest.
std::list<RunBan>::const_iterator Older(std::list<RunBan>::const_iterator at) {
  return at == bans.begin() ? bans.end() : std::prev(at);
}

// Name bans stepped over before the index is asked instead.
constexpr int HINT_STEPS = 4;

}  // namespace

void BeginRunBanHint(RunBanWalk* hint) {
  BeginRunBanWalk(hint);
  hint->at = Older(bans.end());
}

const RunBan* FindRunBanAfter(RunBanWalk* hint, const std::string& pattern) {
  // With a pattern kept twice (a file read as it was written) the index
  // finds the first: only it can tell which.
  bool once = positions.size() == bans.size();
  auto at = hint->at;
  for (int step = 0; once && step < HINT_STEPS && at != bans.end(); ++step, at = Older(at)) {
    if (at->byName) continue;
    if (at->pattern != pattern) break;
    hint->at = Older(at);
    return &*at;
  }
  auto found = positions.find(KeyOf(false, pattern));
  if (found == positions.end()) return nullptr;
  hint->at = Older(found->second);
  return &*found->second;
}

bool SaveRunBansSlice() {
  if (!walk.walking) {
    if (!walk.wanted) return false;
    walk.wanted = false;
    walk.walking = true;
    walk.at = bans.begin();
    walk.text = std::string(MAGIC) + "\n";
  }
  for (size_t i = 0; i < BAN_SAVE_SLICE && walk.at != bans.end(); ++i, ++walk.at) AppendLine(walk.text, *walk.at);
  if (walk.at != bans.end()) return true;
  walk.text += "end\n";
  walk.walking = false;
  std::vector<std::string> parts;
  parts.push_back(std::move(walk.text));
  walk.text = std::string();
  platform::WriteInBackground(RUN_BANS_FILE_NAME, std::move(parts),
                              [told = std::move(walk.covered)](bool written, int error) {
                                if (!written) SayUnsaved(error);
                                for (const BanSaved& saved : told) saved(written);
                              });
  walk.covered = std::move(walk.later);
  walk.later.clear();
  return walk.wanted;
}

void ResetRunBansForTesting() {
  StopReapply();
  staged.Clear();
  fileBans.clear();
  stagedFileBans.clear();
  for (Waiter& waiter : reapply.waiting) EndRunBanWalk(&waiter.next);
  reapply.waiting.clear();
  ReplaceAll({});
  SetRunTimeNameBans({});
  covered.Clear();
  stagedCovered.Clear();
}
