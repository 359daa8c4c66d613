#include "registry/ban_sweep.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/ticks.h"
#include "registry/name_bans.h"
#include "registry/server_list.h"

namespace {

struct Sweep {
  bool underWay = false;
  ServerList* list = nullptr;  // the game list, then the pending list
  ServerList::Walk walk;
  int dropped = 0;
  std::vector<SweepDone> told;
  std::vector<ServerEntry*> slice;  // scratch
};
Sweep sweep;
// Due at once while a sweep is under way: the loop serves the next slice
// and does not sleep between them.
void ServeSlice(platform::Tick now);
platform::Timer timer{.serve = ServeSlice};
size_t begun = 0;
// The patterns the last sweep began with.
uint64_t sweptAddresses = 0;
uint64_t sweptNames = 0;

void Walk(ServerList* list) {
  if (sweep.list != nullptr) sweep.list->EndWalk(&sweep.walk);
  sweep.list = list;
  if (list != nullptr) list->BeginWalk(&sweep.walk);
}

// Steps the walk past up to `most` entries, into the scratch.
void Gather(size_t most) {
  sweep.slice.clear();
  while (sweep.slice.size() < most && sweep.walk.at != nullptr) {
    const ServerEntry* at = sweep.walk.at;
    sweep.walk.at = at->next;
    sweep.slice.push_back(sweep.list->Find(at->address));
  }
}

// As the whole list used to be judged: the address bans first, then the
// names, each name's line logged before the servers it drops leave.
void Judge(LogChannel& log) {
  for (ServerEntry*& entry : sweep.slice) {
    if (sweep.list->RemoveIfBanned(entry, banList, log)) {
      ++sweep.dropped;
      entry = nullptr;
    }
  }
  if (sweep.list != &gameList) return;
  std::vector<ServerEntry*> named;
  for (ServerEntry* entry : sweep.slice) {
    if (entry == nullptr) continue;
    if (const std::string* pattern = MatchingNameBan(entry->name)) {
      SayDroppedByName(*entry, *pattern, log);
      named.push_back(entry);
    }
  }
  for (ServerEntry* entry : named) DropNamed(entry, log);
  sweep.dropped += static_cast<int>(named.size());
}

void Finish() {
  Walk(nullptr);
  sweep.underWay = false;
  timer.armed = false;
  std::vector<SweepDone> told;
  told.swap(sweep.told);
  for (const SweepDone& done : told) done(sweep.dropped);
}

void ServeSlice(platform::Tick now) {
  if (BanSweepSlice()) platform::Arm(timer, now);
}

}  // namespace

bool SweepIfBansChanged(LogChannel& log) {
  if (banList.BanDigest() == sweptAddresses && NameBansDigest() == sweptNames) return false;
  StartBanSweep(nullptr, log);
  return true;
}

void StartBanSweep(SweepDone done, LogChannel& log) {
  ++begun;
  sweptAddresses = banList.BanDigest();
  sweptNames = NameBansDigest();
  sweep.underWay = true;
  sweep.dropped = 0;
  if (done) sweep.told.push_back(std::move(done));
  Walk(&gameList);
  if (BanSweepSlice(log)) platform::Arm(timer, platform::Ticks());
}

bool BanSweepSlice(LogChannel& log) {
  if (!sweep.underWay) return false;
  for (size_t left = BAN_SWEEP_SLICE; left > 0;) {
    Gather(left);
    left -= sweep.slice.size();
    Judge(log);
    if (sweep.walk.at != nullptr) continue;
    if (sweep.list == &pendingList) {
      Finish();
      return false;
    }
    Walk(&pendingList);
  }
  return true;
}

bool BanSweepUnderWay() { return sweep.underWay; }

int SweepAtOnce(LogChannel& log) {
  StartBanSweep(nullptr, log);
  while (BanSweepSlice(log)) {
  }
  return sweep.dropped;
}

size_t BanSweepsBegun() { return begun; }

void ResetBanSweepForTesting() {
  while (BanSweepSlice()) {
  }
  sweptAddresses = sweptNames = 0;
}
