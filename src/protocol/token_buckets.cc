/*
 * Rations tokens per key in integer arithmetic. Take finds or makes the key's bucket, refills it
 * for the time passed, then subtracts the cost. The index maps keys to positions in the vector,
 * and the buckets are also chained by position from newest to oldest use, so links survive the
 * vector's growth. Vector, index and chain must change together.
 */
#include "protocol/token_buckets.h"

using platform::Tick;

namespace {
// A long quiet spell fills any bucket; the cap keeps the product small.
constexpr Tick LONGEST_REFILL_MS = 100000000;
}  // namespace

void TokenBuckets::Refill(Bucket& bucket, BucketRate rate, int64_t burst, Tick now) {
  Tick elapsed = now - bucket.refilled;
  if (elapsed > LONGEST_REFILL_MS) elapsed = LONGEST_REFILL_MS;
  bucket.refilled = now;
  int64_t full = burst * rate.perMs;
  // Scaled units keep fractions: 500 tokens per 1000 ms add 500 in 1 ms, half a token, with
  // nothing rounded away.
  bucket.scaled += static_cast<int64_t>(elapsed) * rate.amount;
  if (bucket.scaled > full) bucket.scaled = full;
}

uint32_t TokenBuckets::Find(uint64_t key, BucketRate rate, int64_t burst, Tick now) {
  if (Slot* slot = index_.Find(key)) {
    Unlink(slot->index);
    LinkNewest(slot->index);
    return slot->index;
  }
  uint32_t i;
  if (buckets_.size() < capacity_) {
    // Grows with the keys seen, so a quiet master stays small.
    i = static_cast<uint32_t>(buckets_.size());
    buckets_.emplace_back();
  } else {
    if (!HasRoom(rate, burst, now)) return NONE;  // every bucket in debt
    i = oldest_;
    Bucket& oldest = buckets_[i];
    Unlink(i);
    // The old key is read from the bucket, so this must precede the overwrite below.
    index_.Erase(index_.Find(oldest.key));
  }
  buckets_[i] = Bucket{key, burst * rate.perMs, now, 0, false, NONE, NONE};
  index_.Insert(Slot{key, i});
  LinkNewest(i);
  return i;
}

TokenBuckets::Outcome TokenBuckets::Take(uint64_t key, int64_t amount, BucketRate rate, int64_t burst, Tick now) {
  uint32_t i = Find(key, rate, burst, now);
  if (i == NONE) return Outcome::kNoRoom;
  Bucket& bucket = buckets_[i];
  Refill(bucket, rate, burst, now);
  int64_t cost = amount * rate.perMs;
  // An amount above `burst` never passes, since a full bucket holds only burst * perMs.
  if (bucket.scaled < cost) return Outcome::kOverBudget;
  bucket.scaled -= cost;
  return Outcome::kTaken;
}

bool TokenBuckets::NoteOnce(uint64_t key, Tick now, Tick intervalMs) {
  Slot* slot = index_.Find(key);
  if (slot == nullptr) return false;
  Bucket& bucket = buckets_[slot->index];
  if (bucket.everNoted && now - bucket.noted < intervalMs) return false;
  bucket.everNoted = true;
  bucket.noted = now;
  return true;
}

// Looks only at the least recently used bucket, refilled first so that its debt is current; full
// buckets behind it are not sought.
bool TokenBuckets::HasRoom(BucketRate rate, int64_t burst, Tick now) {
  if (buckets_.size() < capacity_) return true;
  Bucket& oldest = buckets_[oldest_];
  Refill(oldest, rate, burst, now);
  return oldest.scaled >= burst * rate.perMs;
}

size_t TokenBuckets::BytesAtMost(uint32_t capacity) {
  // The index keeps at most three quarters of its slots used, in a power of
  // two.
  size_t slots = 16;
  while (slots * 3 < static_cast<size_t>(capacity) * 4) slots *= 2;
  // For 65536 keys the loop stops at 131072 slots, as 65536 * 3 is still below 262144.
  return capacity * sizeof(Bucket) + slots * sizeof(Slot);
}

void TokenBuckets::Reset() {
  index_.Clear();
  buckets_.clear();
  buckets_.shrink_to_fit();
  newest_ = oldest_ = NONE;
}

void TokenBuckets::Unlink(uint32_t i) {
  Bucket& b = buckets_[i];
  if (b.newer != NONE) {
    buckets_[b.newer].older = b.older;
  } else {
    newest_ = b.older;
  }
  if (b.older != NONE) {
    buckets_[b.older].newer = b.newer;
  } else {
    oldest_ = b.newer;
  }
  b.newer = b.older = NONE;
}

// Needs `i` out of the chain already; in an empty chain it becomes both ends.
void TokenBuckets::LinkNewest(uint32_t i) {
  buckets_[i].older = newest_;
  buckets_[i].newer = NONE;
  if (newest_ != NONE) buckets_[newest_].newer = i;
  newest_ = i;
  if (oldest_ == NONE) oldest_ = i;
}
