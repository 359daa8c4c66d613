// The budget of challenges each IPv4 address may earn, so that a sender who
// never sees a challenge cannot guess its 16-bit key in any useful time.
//
// An address's first challenge is free while it has no bucket. Every further
// challenge to it (a heartbeat while it awaits one, or any after it has one)
// and every wrong key it sends costs a token from its bucket, which holds
// SERVER_LIMIT tokens (1 to CHALLENGE_BURST_CAP) and refills one token every
// CHALLENGE_REFILL_MS. A bucket still in debt is never forgotten; when every
// bucket of the table is in debt, addresses without one share a single
// bucket of the same size and rate, first challenges included.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MAX_CHALLENGE_BUDGETS = 65536;
constexpr uint32_t CHALLENGE_REFILL_MS = 10000;
constexpr int32_t CHALLENGE_BURST_CAP = 64;
// Wrong keys after which a server awaiting its challenge is dropped.
constexpr uint8_t MAX_WRONG_KEYS = 3;

// True, and a token taken where one is due, when `ip` (network order) may be
// challenged now; `awaiting` tells whether it already awaits a challenge.
bool TakeChallenge(uint32_t ip, bool awaiting);

// A wrong key from `ip`: costs a token, or records that it owes one.
void ChargeWrongKey(uint32_t ip);

uint32_t ChallengeBudgetCount();

void ResetChallengeBudgetsForTesting();
