// The moderation a master holds for its cluster: the newest word on each
// subject (a ban, its lifting, a removal; words.h), whoever gave it. A
// word read from the store is put in force here only when it is newer than
// the one held, so every master ends with the same words whatever order
// it reads them in. The run-time bans themselves stay in run_bans.h, kept
// across restarts in kalvorn.bans; this ledger is what the cluster says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "cluster/words.h"

namespace moderation {

// Liftings and removals held at most; the oldest are forgotten first.
// Bans in force are bounded by the run-time bans' own table.
constexpr size_t MAX_LIFTED = 65536;
// A lifting or removal older than this is forgotten, and skipped when read.
constexpr int64_t LIFE_MS = 24LL * 3600 * 1000;
// A word dated further ahead of this master's clock than this is refused:
// held, it would outlive every later word on its subject and never age out.
constexpr int64_t SKEW_MS = 5LL * 60 * 1000;

struct Held {
  words::Word word;
  uint64_t inStore = 0;  // the catch-up that saw the store hold this word
};

// Starts afresh from the run-time bans in force, as words of `me` where
// they hold no other master's name: when the cluster is switched on.
void Seed(const std::string& me);
// A word given here; stamped later than any held on its subject.
words::Word Given(words::Kind kind, bool lifted, const std::string& subject, const std::string& reason,
                  const std::string& me);

enum class Taken { kApplied, kHeld, kStale, kRefused, kNoRoom };
// A word read from the store. kApplied: newer, and now in force; kHeld:
// not newer than the one held; kStale: a lifting or removal too old to
// matter; kRefused: dated more than SKEW_MS ahead of `nowMs`; kNoRoom: a
// ban the run-time table (MAX_RUN_BANS) has no room for.
// `catchUp` marks a held word the store was seen to hold.
Taken Take(const words::Word& word, int64_t nowMs, uint64_t catchUp);
// After a batch of words: starts dropping what the bans in force cover (a
// slice a pass, registry/ban_sweep.h) and saves kalvorn.bans, once for the
// batch.
void Settle();

// Whether a word the store holds still matters: a ban always; a lifting
// or a removal while it is younger than LIFE_MS and among the MAX_LIFTED
// newest this master holds. One that does not is pruned from the store.
bool Matters(const words::Word& word, int64_t nowMs);

// The removal of "a.b.c.d:port", or null.
const words::Word* RemovalOf(const std::string& subject);
// The words held, by key, for publishing them again.
const std::map<std::string, Held>& Ledger();

}  // namespace moderation
