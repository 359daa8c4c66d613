/*
 * Clears state that would otherwise carry over from one test to another.
 */
#include "protocol/layer_reset.h"

#include "protocol/challenge_limit.h"
#include "protocol/reply_limit.h"
#include "protocol/stats.h"

void ResetProtocolForTesting() {
  stats = Statistics{};
  ResetReplyBudgetsForTesting();
  ResetChallengeBudgetsForTesting();
}
