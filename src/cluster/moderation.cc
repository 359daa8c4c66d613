#include "cluster/moderation.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/time_of_day.h"
#include "registry/run_bans.h"

namespace moderation {

namespace {

using words::Kind;
using words::Word;

std::map<std::string, Held> ledger;
std::string self;  // this master's name: its own words are kept as its own
// Liftings and removals in the order taken, to forget the oldest first.
std::deque<std::pair<std::string, int64_t>> lifted;
bool unsettled = false;

bool Lifting(const Word& word) { return word.lifted || word.kind == Kind::kRemove; }

void ForgetOldest() {
  auto it = ledger.find(lifted.front().first);
  bool same = it != ledger.end() && it->second.word.ms == lifted.front().second;
  if (same && Lifting(it->second.word)) ledger.erase(it);
  lifted.pop_front();
}

// Liftings and removals are forgotten past MAX_LIFTED, and once older than
// LIFE_MS (by the order taken, which a word dated late can only delay).
void Hold(const Word& word, uint64_t catchUp, int64_t nowMs) {
  std::string key = words::Key(word);
  ledger[key] = Held{word, catchUp};
  if (!Lifting(word)) return;
  lifted.emplace_back(key, word.ms);
  while (lifted.size() > MAX_LIFTED) ForgetOldest();
  while (!lifted.empty() && nowMs - lifted.front().second > LIFE_MS) ForgetOldest();
}

// Puts a ban or its lifting in force; false when the table has no room.
bool Enforce(const Word& word) {
  if (word.kind == Kind::kRemove) return true;  // the cluster drops the server itself
  bool byName = word.kind == Kind::kName;
  unsettled = true;
  if (word.lifted) {
    TakeRunBanLifted(byName, word.subject);
    return true;
  }
  RunBan ban{byName, word.subject, word.ms / 1000, word.reason, word.origin == self ? "" : word.origin};
  return TakeRunBan(ban) != BanResult::kTableFull;
}

}  // namespace

void Seed(const std::string& me) {
  self = me;
  ledger.clear();
  lifted.clear();
  for (const RunBan& ban : RunBans()) {
    Word word{ban.byName ? Kind::kName : Kind::kAddress, false,     ban.pattern, ban.since * 1000,
              ban.origin.empty() ? me : ban.origin,      ban.reason};
    ledger[words::Key(word)] = Held{word, 0};
  }
}

Word Given(Kind kind, bool lift, const std::string& subject, const std::string& reason, const std::string& me) {
  Word word{kind, lift, subject, platform::WallClockMs(), me, reason};
  if (auto it = ledger.find(words::Key(word)); it != ledger.end()) {
    word.ms = std::max(word.ms, it->second.word.ms + 1);
  }
  Hold(word, 0, platform::WallClockMs());
  return word;
}

Taken Take(const Word& word, int64_t nowMs, uint64_t catchUp) {
  if (word.ms - nowMs > SKEW_MS) return Taken::kRefused;
  auto it = ledger.find(words::Key(word));
  if (it != ledger.end() && !words::Newer(word, it->second.word)) {
    if (it->second.word.ms == word.ms && it->second.word.origin == word.origin) it->second.inStore = catchUp;
    return Taken::kHeld;
  }
  if (Lifting(word) && nowMs - word.ms > LIFE_MS) return Taken::kStale;
  if (!Enforce(word)) return Taken::kNoRoom;
  Hold(word, catchUp, nowMs);
  return Taken::kApplied;
}

void Settle() {
  if (!unsettled) return;
  unsettled = false;
  DropRunBanned();
  SaveRunBans();
}

bool Matters(const Word& word, int64_t nowMs) {
  if (!Lifting(word)) return true;
  if (nowMs - word.ms > LIFE_MS) return false;
  return lifted.size() < MAX_LIFTED || word.ms >= lifted.front().second;
}

const Word* RemovalOf(const std::string& subject) {
  auto it = ledger.find("remove " + subject);
  return it == ledger.end() ? nullptr : &it->second.word;
}

const std::map<std::string, Held>& Ledger() { return ledger; }

}  // namespace moderation
