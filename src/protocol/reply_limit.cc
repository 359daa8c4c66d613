/*
 * Charges a reply's bytes to the network it goes to and refuses those over budget. TakeReplyBudget
 * derives the key, draws on the file's one table and, on refusal, counts it and may log it. A rate
 * of zero skips all of this.
 */
#include "protocol/reply_limit.h"

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "protocol/stats.h"
#include "protocol/token_buckets.h"

namespace {

using platform::Tick;

constexpr Tick LOG_INTERVAL_MS = 60000;

TokenBuckets budgets(MAX_REPLY_BUDGETS);
// The prefix the buckets were keyed with: another one means other keys.
uint8_t keyedPrefix = 0;
// A refusal for want of room has no bucket to note its line in.
Tick noRoomLogged = 0;
bool noRoomEverLogged = false;

bool ShouldLog(uint64_t network, bool noRoom, Tick now) {
  if (!noRoom) return budgets.NoteOnce(network, now, LOG_INTERVAL_MS);
  // One line a minute for all networks together. The flag lets the first refusal through even when
  // the clock still reads under a minute.
  if (noRoomEverLogged && now - noRoomLogged < LOG_INTERVAL_MS) return false;
  noRoomEverLogged = true;
  noRoomLogged = now;
  return true;
}

}  // namespace

uint32_t ReplyNetwork(uint32_t ip) {
  uint8_t prefix = Settings.replyPrefix;
  uint32_t host = platform::NetToHost32(ip);
  // A shift by 32 would be undefined, hence the special case. Prefix 24 gives ~0xFF, or
  // 0xFFFFFF00; prefix 0 puts all addresses in one network.
  uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return host & mask;
}

bool TakeReplyBudget(uint32_t ip, size_t bytes) {
  if (Settings.replyRate == 0) return true;
  if (keyedPrefix != Settings.replyPrefix) {
    budgets.Reset();
    keyedPrefix = Settings.replyPrefix;
  }
  Tick now = platform::Ticks();
  uint32_t network = ReplyNetwork(ip);
  BucketRate rate{static_cast<int64_t>(Settings.replyRate), 1000};
  TokenBuckets::Outcome outcome =
      budgets.Take(network, static_cast<int64_t>(bytes), rate, static_cast<int64_t>(Settings.replyBurst), now);
  if (outcome == TokenBuckets::Outcome::kTaken) return true;
  ++stats.repliesLimited;
  if (ShouldLog(network, outcome == TokenBuckets::Outcome::kNoRoom, now)) {
    LogMessage(logChannel, "Reply to %s limited", platform::AddressText(ip).c_str());
  }
  return false;
}

uint32_t ReplyBudgetCount() { return budgets.Count(); }

size_t ReplyBudgetBytesAtMost() { return TokenBuckets::BytesAtMost(MAX_REPLY_BUDGETS); }

void ResetReplyBudgetsForTesting() {
  budgets.Reset();
  noRoomEverLogged = false;
}
