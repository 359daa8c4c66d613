#include "protocol/challenge_limit.h"

#include <algorithm>

#include "platform/ticks.h"
#include "protocol/token_buckets.h"
#include "registry/server_list.h"

namespace {

constexpr BucketRate RATE{1, CHALLENGE_REFILL_MS};

TokenBuckets budgets(MAX_CHALLENGE_BUDGETS);
// Shared by every address without a bucket while the table is full of
// debtors: one key, one bucket.
TokenBuckets shared(1);

// Enough for SERVER_LIMIT servers on one address that start together.
int64_t Burst() { return std::clamp<int64_t>(gameList.limit, 1, CHALLENGE_BURST_CAP); }

bool Charge(uint32_t ip, platform::Tick now) {
  TokenBuckets::Outcome outcome = budgets.Take(ip, 1, RATE, Burst(), now);
  if (outcome == TokenBuckets::Outcome::kNoRoom) outcome = shared.Take(0, 1, RATE, Burst(), now);
  return outcome == TokenBuckets::Outcome::kTaken;
}

}  // namespace

bool TakeChallenge(uint32_t ip, bool awaiting) {
  platform::Tick now = platform::Ticks();
  bool free = !awaiting && !budgets.Has(ip) && budgets.HasRoom(RATE, Burst(), now);
  return free || Charge(ip, now);
}

void ChargeWrongKey(uint32_t ip) { Charge(ip, platform::Ticks()); }

uint32_t ChallengeBudgetCount() { return budgets.Count(); }

void ResetChallengeBudgetsForTesting() {
  budgets.Reset();
  shared.Reset();
}
