/*
 * Turns the stamps read for other masters into states and into changes to announce. Beat and Left
 * only record what was read; Review judges the records against the caller's ticks, stores the new
 * state and returns what changed. Excuse relies on the state the last Review stored, so it must
 * run before the Review that would count the outage as silence.
 */
#include "cluster/health.h"

#include <algorithm>

namespace {

MasterState Judge(const MasterSeen& master, uint32_t now, uint32_t timeoutMs) {
  // A beat stamped later than the leaving cancels it, so a master that restarts is judged by its
  // beats again.
  if (master.left != 0 && master.left >= master.beat) return MasterState::kLeft;
  // Unsigned subtraction stays right when the tick counter wraps.
  uint32_t quiet = now - master.beatSeen;
  if (quiet >= timeoutMs) return MasterState::kGone;
  if (quiet >= MasterHealth::SILENT_MS) return MasterState::kSilent;
  return MasterState::kLive;
}

const char* ChangeText(MasterState from, MasterState to, bool first) {
  if (to == MasterState::kLive) return first ? "joined" : "back";
  if (to == MasterState::kSilent) return "silent";
  if (to == MasterState::kGone) return "gone";
  (void)from;
  return "left";
}

}  // namespace

const char* MasterStateText(MasterState state) {
  switch (state) {
    case MasterState::kLive:
      return "live";
    case MasterState::kSilent:
      return "silent";
    case MasterState::kGone:
      return "gone";
    case MasterState::kLeft:
      return "left";
  }
  return "live";
}

MasterSeen* MasterHealth::Find(const std::string& name) {
  auto it = std::find_if(masters_.begin(), masters_.end(), [&](const MasterSeen& m) { return m.name == name; });
  return it == masters_.end() ? nullptr : &*it;
}

void MasterHealth::Beat(const std::string& name, int64_t beat, uint32_t now, int64_t wallNow) {
  if (MasterSeen* master = Find(name)) {
    // Reading the same stamp again does not refresh beatSeen; only a stamp that moved counts as
    // life.
    if (beat > master->beat) {
      master->beat = beat;
      master->beatSeen = now;
    }
    return;
  }
  if (masters_.size() >= MAX_MASTERS) return;
  // First seen: its stamp is dated by this master's clock, at most as old
  // as a day (the store holds no older stamp that is read).
  int64_t ageMs = std::clamp<int64_t>((wallNow - beat) * 1000, 0, 86400000);
  // A stamp 5 s behind wallNow gets beatSeen = now - 5000, past SILENT_MS, so the first Review
  // says "silent" rather than "joined".
  masters_.push_back(MasterSeen{name, MasterState::kLive, beat, now - static_cast<uint32_t>(ageMs), 0, false});
}

void MasterHealth::Left(const std::string& name, int64_t when) {
  // A name no Beat has added is ignored, and an older leaving never replaces a newer one.
  if (MasterSeen* master = Find(name)) master->left = std::max(master->left, when);
}

void MasterHealth::Excuse(uint32_t now) {
  for (MasterSeen& master : masters_) {
    if (master.state == MasterState::kLive) master.beatSeen = now;
  }
}

std::vector<MasterChange> MasterHealth::Review(uint32_t now, uint32_t timeoutMs) {
  std::vector<MasterChange> changes;
  for (MasterSeen& master : masters_) {
    MasterState state = Judge(master, now, timeoutMs);
    if (master.said && state == master.state) continue;
    // A master first seen already gone or left was never here to be said.
    bool first = !master.said;
    master.said = true;
    if (first && state != MasterState::kLive && state != MasterState::kSilent) {
      master.state = state;
      continue;
    }
    changes.push_back(MasterChange{master.name, ChangeText(master.state, state, first)});
    master.state = state;
  }
  // Live and silent masters stay whatever their age; dropping the others makes room under
  // MAX_MASTERS.
  std::erase_if(masters_, [&](const MasterSeen& m) {
    return m.state != MasterState::kLive && m.state != MasterState::kSilent && now - m.beatSeen >= 2 * timeoutMs;
  });
  return changes;
}

size_t MasterHealth::Count(MasterState state) const {
  return static_cast<size_t>(
      std::count_if(masters_.begin(), masters_.end(), [state](const MasterSeen& m) { return m.state == state; }));
}
