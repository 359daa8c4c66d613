#include "registry/name_bans.h"

#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "registry/name_ban_index.h"
#include "registry/server_events.h"
#include "registry/server_list.h"

namespace {

// The patterns in force, and the index over them.
std::vector<std::string> filePatterns;
std::list<std::string> given;  // at run time, oldest first
std::unordered_map<std::string, std::list<std::string>::iterator> givenAt;
NameBanIndex inForce;

// Of a list of patterns, in order: the list a reading reads is compared
// with the one in force by these, with no walk of either.
uint64_t OrderedDigest(uint64_t sum, const std::string& pattern) {
  return sum * 0x100000001B3ull + std::hash<std::string>{}(pattern) + 1;
}
uint64_t fileDigest = 0;

// The list a reading reads, until it is finished.
bool reading = false;
std::vector<std::string> readPatterns;
uint64_t readDigest = 0;

// An index built beside the one in force: the file's patterns, then those
// given at run time, which are reached even when given meanwhile.
struct Build {
  bool underWay = false;
  NameBanIndex index;
  std::vector<std::string> file;
  uint64_t fileDigest = 0;
  size_t fileAt = 0;
  bool onGiven = false;  // past the file's, at `givenAt`
  std::list<std::string>::const_iterator at;
  std::vector<std::function<void()>> told;
};
Build build;
// Due at once while a building is under way, so that the loop does not
// sleep between its slices.
void ServeSlice(platform::Tick now);
platform::Timer timer{.serve = ServeSlice};

bool saidRefused = false;

// Indexes and lists no longer used, freed a slice a pass: dropping 65,536
// patterns at once would take a pass of several milliseconds.
struct Retired {
  NameBanIndex index;
  std::vector<std::string> file;
};
std::vector<Retired> retired;
// An index and a list emptied, their room kept for the next building and
// the next reading.
NameBanIndex spare;
bool spareFree = false;
std::vector<std::string> spareList;
constexpr size_t SHED_SLICE = 4 * NAME_BAN_BUILD_SLICE;

// The loop frees it over the next passes, on the building's timer.
void Retire(NameBanIndex& index, std::vector<std::string>& file) {
  if (index.Held() == 0 && index.Holes() == 0 && file.empty()) return;
  retired.push_back(Retired{std::move(index), std::move(file)});
  index.Clear();
  file.clear();
  platform::Arm(timer, platform::Ticks());
}

// Frees the next slice of what was retired; true while some is left.
// The C library keeps the small blocks freed unsorted until a request of
// a kilobyte or more sorts them all, which after 130,000 of them takes a
// pass of milliseconds: one such request a slice sorts each slice's own.
// (Its address is kept where the compiler cannot see it unused, so that
// the request is made.)
char* volatile sortingRequest = nullptr;

void SortFreedBlocks() {
  auto large = std::make_unique<char[]>(4096);
  sortingRequest = large.get();
  sortingRequest = nullptr;
}

bool ShedSlice() {
  if (retired.empty()) return false;
  size_t most = SHED_SLICE;
  EraseSome(retired.back().file, &most);
  bool more = most == 0 || retired.back().index.ShedSome(most);
  SortFreedBlocks();
  if (more) return true;
  if (!spareFree) {
    spare = std::move(retired.back().index);
    spareFree = true;
  }
  if (spareList.capacity() == 0) spareList = std::move(retired.back().file);
  retired.pop_back();
  return !retired.empty();
}

void StartBuild(std::vector<std::string> file, uint64_t digest, LogChannel& log = logChannel) {
  build.underWay = true;
  Retire(build.index, build.file);
  if (spareFree) {
    build.index = std::move(spare);
    spareFree = false;
  }
  build.index.Reserve(file.size() + given.size());
  build.file = std::move(file);
  build.fileDigest = digest;
  build.fileAt = 0;
  build.onGiven = false;
  if (NameBanBuildSlice(log)) platform::Arm(timer, platform::Ticks());
}

void FinishBuild(LogChannel& log) {
  build.underWay = false;
  timer.armed = false;
  std::swap(inForce, build.index);
  filePatterns.swap(build.file);
  Retire(build.index, build.file);
  fileDigest = build.fileDigest;
  SayNameBanRefusals(log);
  std::vector<std::function<void()>> told;
  told.swap(build.told);
  for (const std::function<void()>& done : told) done();
}

void ServeSlice(platform::Tick now) {
  if (NameBanBuildSlice()) platform::Arm(timer, now);
}

// Whatever building is under way, to its end at once: at start-up, and for
// programs and tests without a loop.
void BuildAtOnce(std::vector<std::string> file, uint64_t digest, LogChannel& log) {
  std::vector<std::function<void()>> told;
  told.swap(build.told);
  StartBuild(std::move(file), digest, log);
  build.told = std::move(told);
  while (NameBanBuildSlice(log)) {
  }
}

// A reading not finished: what it read is put in force before the patterns
// are used.
void PutReadInForce() {
  if (!reading) return;
  FinishFileNameBans();
  while (NameBanBuildSlice()) {
  }
}

// A building whose cursor is past every pattern given is at the list's
// end, which a pattern given now goes before: the cursor is put on it, so
// that the building files it before it takes over.
void GiveToBuild(std::list<std::string>::const_iterator added) {
  if (build.underWay && build.onGiven && build.at == given.cend()) build.at = added;
}

// A building no longer wanted: the list in force is the one asked for,
// and those it was to tell have nothing new to hear.
void DropBuild() {
  build.underWay = false;
  Retire(build.index, build.file);
  build.told.clear();
}

// Patterns lifted leave holes in the index; once they outnumber those held,
// a building gives their room back.
void MendHoles() {
  constexpr size_t FEWEST_MENDED = 4096;
  if (build.underWay || inForce.Holes() < FEWEST_MENDED || inForce.Holes() < inForce.Held()) return;
  StartBuild(filePatterns, fileDigest);
}

}  // namespace

void ClearFileNameBans() {
  reading = true;
  if (readPatterns.capacity() == 0) readPatterns.swap(spareList);
  readPatterns.clear();
  readDigest = 0;
}

void AddFileNameBan(const std::string& pattern) {
  // Without a reading begun, one more pattern for the file's list.
  if (!reading) {
    reading = true;
    readPatterns = filePatterns;
    readDigest = fileDigest;
  }
  readPatterns.push_back(pattern);
  readDigest = OrderedDigest(readDigest, pattern);
}

void FinishFileNameBans(std::function<void()> built, LogChannel& log) {
  // A reading that leaves the patterns as they were keeps the index: it
  // costs a comparison of two digests, not a filing of every pattern.
  if (!reading || (readDigest == fileDigest && readPatterns.size() == filePatterns.size())) {
    reading = false;
    readPatterns.clear();
    DropBuild();
    return;
  }
  reading = false;
  // Told only from a later slice: a building done in its first is the
  // caller's to follow on from, and so are those it started again.
  std::vector<std::function<void()>> told;
  told.swap(build.told);
  StartBuild(std::move(readPatterns), readDigest, log);
  readPatterns = {};
  if (!build.underWay) return;
  if (built) told.push_back(std::move(built));
  build.told = std::move(told);
}

bool NameBanBuildSlice(LogChannel& log) {
  if (!build.underWay) return ShedSlice();
  for (size_t filed = 0; filed < NAME_BAN_BUILD_SLICE; ++filed) {
    if (build.fileAt < build.file.size()) {
      build.index.Add(build.file[build.fileAt++], true);
      continue;
    }
    if (!build.onGiven) {
      build.onGiven = true;
      build.at = given.begin();
    }
    if (build.at == given.end()) {
      FinishBuild(log);
      return !retired.empty();
    }
    build.index.Add(*build.at++, false);
  }
  return true;
}

bool NameBansBeingBuilt() { return build.underWay; }

void SetRunTimeNameBans(const std::vector<std::string>& list, LogChannel& log) {
  PutReadInForce();
  given.clear();
  givenAt.clear();
  for (const std::string& pattern : list) givenAt[pattern] = given.insert(given.end(), pattern);
  BuildAtOnce(filePatterns, fileDigest, log);
}

std::string AddRunTimeNameBan(const std::string& pattern) {
  PutReadInForce();
  if (givenAt.contains(pattern)) return "";
  auto added = given.insert(given.end(), pattern);
  givenAt[pattern] = added;
  GiveToBuild(added);
  std::string part;
  inForce.Add(pattern, false, &part);
  return part;
}

void RemoveRunTimeNameBan(const std::string& pattern) {
  auto found = givenAt.find(pattern);
  if (found == givenAt.end()) return;
  // A building that reached it takes it out too; one that has not steps
  // past it.
  if (build.underWay && build.onGiven && build.at == found->second) ++build.at;
  build.index.RemoveNewestGiven(pattern);
  given.erase(found->second);
  givenAt.erase(found);
  inForce.RemoveNewestGiven(pattern);
  SayNameBanRefusals();
  MendHoles();
}

// Said once while some are refused, so that a peer writing thousands of
// them fills no log.
void SayNameBanRefusals(LogChannel& log) {
  size_t refused = inForce.RefusedCount();
  if (refused == 0) saidRefused = false;
  if (refused == 0 || saidRefused) return;
  saidRefused = true;
  uint32_t example = inForce.FirstRefused();
  LogMessage(log, "%zu name bans not in force, such as %s: too many name bans share the part %s (%zu at most)", refused,
             inForce.Written(example).c_str(), inForce.SharedPart(example).c_str(), GlobIndex::MAX_PER_KEY);
}

const std::string* MatchingNameBan(const char* name) {
  if (reading) PutReadInForce();
  return inForce.Match(name);
}

void SayDroppedByName(const ServerEntry& entry, const std::string& pattern, LogChannel& log) {
  LogMessage(log, "Server %s:%ld dropped: its name matches BAN_NAME %s",
             platform::AddressText(entry.address.ip).c_str(),
             static_cast<long>(platform::NetToHost16(entry.address.port)), pattern.c_str());
  NoteServerEvent(entry.address, EventKind::kDroppedByName, 0, pattern.c_str());
}

void DropNamed(ServerEntry* entry, LogChannel& log) {
  if (gameList.droppedByBan) gameList.droppedByBan(*entry);
  gameList.RemoveEntry(entry, log);
}

int DropNameBanned() {
  PutReadInForce();
  if (inForce.FirstInForce() == NameBanIndex::NONE) return 0;
  int dropped = 0;
  std::vector<ServerAddress> doomed;
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) {
    if (const std::string* pattern = MatchingNameBan(e->name)) {
      SayDroppedByName(*e, *pattern);
      doomed.push_back(e->address);
    }
  }
  for (const ServerAddress& address : doomed) {
    if (ServerEntry* entry = gameList.Find(address)) {
      DropNamed(entry);
      ++dropped;
    }
  }
  return dropped;
}

std::string LastNameBanRefusal() {
  PutReadInForce();
  return inForce.NewestRefusal();
}

size_t RefusedNameBanCount() {
  PutReadInForce();
  return inForce.RefusedCount();
}

bool NameBanRefused(const std::string& pattern) {
  PutReadInForce();
  return inForce.IsRefused(pattern);
}

uint64_t NameBansDigest() {
  PutReadInForce();
  return inForce.Digest();
}

const std::vector<std::string>& FileNameBans() { return filePatterns; }

std::vector<NameBanInForce> FirstNameBansInForce(size_t most) {
  std::vector<NameBanInForce> first;
  for (uint32_t id = inForce.FirstInForce(); id != NameBanIndex::NONE && first.size() < most;
       id = inForce.NextInForce(id)) {
    first.push_back(NameBanInForce{&inForce.Written(id), inForce.FromFile(id)});
  }
  return first;
}
