#include "protocol/reply_limit.h"

#include <vector>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "protocol/stats.h"
#include "registry/probe_table.h"

namespace {

using platform::Tick;

constexpr uint32_t NONE = 0xFFFFFFFF;
constexpr Tick LOG_INTERVAL_MS = 60000;

struct Budget {
  uint32_t ip = 0;
  int64_t tokens = 0;
  Tick refilled = 0;
  Tick logged = 0;
  bool everLogged = false;
  uint32_t newer = NONE;  // toward the most recently seen
  uint32_t older = NONE;
};

struct Slot {
  uint32_t ip = 0;
  uint32_t index = NONE;  // into budgets
};
struct SlotTraits {
  static bool Empty(const Slot& slot) { return slot.index == NONE; }
  static uint64_t KeyOf(const Slot& slot) { return slot.ip; }
};

class BudgetTable {
 public:
  Budget& Get(uint32_t ip, Tick now) {
    if (Slot* slot = index_.Find(ip)) {
      MoveToNewest(slot->index);
      return budgets_[slot->index];
    }
    uint32_t i;
    if (budgets_.size() < MAX_REPLY_BUDGETS) {
      // Grows with the addresses seen, so a quiet master stays small.
      i = static_cast<uint32_t>(budgets_.size());
      budgets_.emplace_back();
    } else {
      // Forget the address seen least recently.
      i = oldest_;
      Unlink(i);
      index_.Erase(index_.Find(budgets_[i].ip));
    }
    budgets_[i] = Budget{ip, static_cast<int64_t>(Settings.replyBurst), now, 0, false, NONE, NONE};
    index_.Insert(Slot{ip, i});
    LinkNewest(i);
    return budgets_[i];
  }

  uint32_t Count() const { return static_cast<uint32_t>(index_.Size()); }

  void Reset() {
    index_.Clear();
    budgets_.clear();
    newest_ = oldest_ = NONE;
  }

 private:
  void Unlink(uint32_t i) {
    Budget& b = budgets_[i];
    if (b.newer != NONE) {
      budgets_[b.newer].older = b.older;
    } else {
      newest_ = b.older;
    }
    if (b.older != NONE) {
      budgets_[b.older].newer = b.newer;
    } else {
      oldest_ = b.newer;
    }
    b.newer = b.older = NONE;
  }
  void LinkNewest(uint32_t i) {
    budgets_[i].older = newest_;
    budgets_[i].newer = NONE;
    if (newest_ != NONE) budgets_[newest_].newer = i;
    newest_ = i;
    if (oldest_ == NONE) oldest_ = i;
  }
  void MoveToNewest(uint32_t i) {
    if (newest_ == i) return;
    Unlink(i);
    LinkNewest(i);
  }

  std::vector<Budget> budgets_;
  uint32_t newest_ = NONE;
  uint32_t oldest_ = NONE;
  ProbeTable<Slot, SlotTraits> index_;
};

BudgetTable table;

}  // namespace

bool TakeReplyBudget(uint32_t ip, size_t bytes) {
  if (Settings.replyRate == 0) return true;
  Tick now = platform::Ticks();
  Budget& budget = table.Get(ip, now);
  Tick elapsed = now - budget.refilled;
  budget.refilled = now;
  // A long quiet spell fills the bucket; the cap keeps the product small.
  if (elapsed > 100000000u) elapsed = 100000000u;
  int64_t burst = Settings.replyBurst;
  budget.tokens += static_cast<int64_t>(Settings.replyRate) * elapsed / 1000;
  if (budget.tokens > burst) budget.tokens = burst;
  if (budget.tokens >= static_cast<int64_t>(bytes)) {
    budget.tokens -= static_cast<int64_t>(bytes);
    return true;
  }
  ++stats.repliesLimited;
  if (!budget.everLogged || now - budget.logged >= LOG_INTERVAL_MS) {
    budget.everLogged = true;
    budget.logged = now;
    LogMessage(logChannel, "Reply to %s limited", platform::AddressText(ip).c_str());
  }
  return false;
}

uint32_t ReplyBudgetCount() { return table.Count(); }

void ResetReplyBudgetsForTesting() { table.Reset(); }
