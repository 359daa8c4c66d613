// Token buckets kept by key in a table of fixed size: what the master may
// still send a network, or how many challenges an address may still earn.
//
// A bucket that has refilled to its burst carries nothing and may make room
// for another key; one still in debt may not, so no number of other keys
// can renew a key's budget. When the least recently used bucket is still in
// debt the table is full of debtors and a new key gets no bucket: the caller
// decides what that means.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ticks.h"
#include "registry/probe_table.h"

struct BucketRate {
  int64_t amount = 0;  // units added ...
  int64_t perMs = 1;   // ... every perMs milliseconds
};

class TokenBuckets {
 public:
  explicit TokenBuckets(uint32_t capacity) : capacity_(capacity) {}

  enum class Outcome { kTaken, kOverBudget, kNoRoom };

  // Takes `amount` from `key`'s bucket, which refills at `rate` up to
  // `burst` and starts full. Over budget leaves the bucket as it was.
  Outcome Take(uint64_t key, int64_t amount, BucketRate rate, int64_t burst, platform::Tick now);

  // True, and the time noted, when `key` has a bucket that was not noted
  // within `intervalMs`: for a log line at most once an interval per key.
  bool NoteOnce(uint64_t key, platform::Tick now, platform::Tick intervalMs);

  // True when `key` has a bucket.
  bool Has(uint64_t key) { return index_.Find(key) != nullptr; }
  // True when a key without a bucket would get one now.
  bool HasRoom(BucketRate rate, int64_t burst, platform::Tick now);

  uint32_t Count() const { return static_cast<uint32_t>(index_.Size()); }
  uint32_t Capacity() const { return capacity_; }
  // Bytes the table holds at most, buckets and index together.
  static size_t BytesAtMost(uint32_t capacity);
  void Reset();

 private:
  static constexpr uint32_t NONE = 0xFFFFFFFF;
  struct Bucket {
    uint64_t key = 0;
    int64_t scaled = 0;  // tokens times rate.perMs
    platform::Tick refilled = 0;
    platform::Tick noted = 0;
    bool everNoted = false;
    uint32_t newer = NONE;  // toward the most recently used
    uint32_t older = NONE;
  };
  struct Slot {
    uint64_t key = 0;
    uint32_t index = NONE;
  };
  struct SlotTraits {
    static bool Empty(const Slot& slot) { return slot.index == NONE; }
    static uint64_t KeyOf(const Slot& slot) { return slot.key; }
  };

  static void Refill(Bucket& bucket, BucketRate rate, int64_t burst, platform::Tick now);
  // The bucket for `key`, made full if new; NONE when the table is full of
  // debtors.
  uint32_t Find(uint64_t key, BucketRate rate, int64_t burst, platform::Tick now);
  void Unlink(uint32_t i);
  void LinkNewest(uint32_t i);

  uint32_t capacity_;
  std::vector<Bucket> buckets_;
  uint32_t newest_ = NONE;
  uint32_t oldest_ = NONE;
  ProbeTable<Slot, SlotTraits> index_;
};
