// The budget of bytes the master may send each source address: a forged
// query must not turn the master into an amplifier aimed at someone else.
// A token bucket per IPv4 address refills at Settings.replyRate bytes a
// second up to Settings.replyBurst.
#pragma once

#include <cstddef>
#include <cstdint>

// Most addresses remembered; the least recently seen are forgotten first.
constexpr uint32_t MAX_REPLY_BUDGETS = 65536;

// True, and the bytes taken from the budget, when `bytes` may be sent to
// `ip` (network order) now. False leaves the budget as it was and logs
// "Reply to %s limited" at most once a minute per address.
bool TakeReplyBudget(uint32_t ip, size_t bytes);

// Addresses currently remembered.
uint32_t ReplyBudgetCount();

void ResetReplyBudgetsForTesting();
