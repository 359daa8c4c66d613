// The budget of bytes the master may send each network: a forged query
// must not turn the master into an amplifier aimed at someone else.
//
// A token bucket per network (the first Settings.replyPrefix bits of the
// address, a /24 by default, so that a network of victims shares one
// budget) refills at Settings.replyRate bytes a second up to
// Settings.replyBurst. A network still in debt keeps its bucket however many
// other sources come: when every bucket of the table is in debt, a network
// without one is refused until the oldest refills, which takes at most
// replyBurst / replyRate seconds.
#pragma once

#include <cstddef>
#include <cstdint>

// Most networks remembered at once.
constexpr uint32_t MAX_REPLY_BUDGETS = 65536;

// True, and the bytes taken from the budget, when `bytes` may be sent to
// `ip` (network order) now. False leaves the budget as it was and logs
// "Reply to %s limited" at most once a minute per network.
bool TakeReplyBudget(uint32_t ip, size_t bytes);

// The network `ip` (network order) belongs to, under Settings.replyPrefix:
// the address with its host bits cleared, in host order.
uint32_t ReplyNetwork(uint32_t ip);

// Networks currently remembered, and the most bytes the table can hold.
uint32_t ReplyBudgetCount();
size_t ReplyBudgetBytesAtMost();

void ResetReplyBudgetsForTesting();
