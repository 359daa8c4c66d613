// An open-addressing hash table with linear probing and backward-shift
// deletion: no tombstones, so lookups stay short however many entries come
// and go. Slots are small values; Traits tells an empty slot and a slot's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/random.h"

template <typename Slot, typename Traits>
class ProbeTable {
 public:
  size_t Size() const { return size_; }

  // The slot holding `key`, or nullptr.
  Slot* Find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (Traits::Empty(slot)) return nullptr;
      if (Traits::KeyOf(slot) == key) return &slot;
    }
  }

  // Stores `value`, whose key must not be present yet; returns its slot,
  // valid until the next Insert or Erase.
  Slot* Insert(const Slot& value) {
    if ((size_ + 1) * 4 > capacity_ * 3) Grow();
    size_t i = Home(Traits::KeyOf(value));
    while (!Traits::Empty(slots_[i])) i = (i + 1) & mask_;
    slots_[i] = value;
    ++size_;
    return &slots_[i];
  }

  // Empties `slot`, which Find or Insert returned.
  void Erase(Slot* slot) {
    size_t hole = static_cast<size_t>(slot - slots_.get());
    for (size_t i = (hole + 1) & mask_; !Traits::Empty(slots_[i]); i = (i + 1) & mask_) {
      size_t home = Home(Traits::KeyOf(slots_[i]));
      // Move the entry back into the hole unless its home lies cyclically
      // after the hole and up to i, where it is still reachable.
      bool reachable = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (!reachable) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Calls `visit` with every slot in use, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (!Traits::Empty(slots_[i])) visit(slots_[i]);
    }
  }

  // Makes room for `entries` in one step, so that filling it to that
  // many never stops to move the table.
  void Reserve(size_t entries) {
    size_t capacity = capacity_ == 0 ? 16 : capacity_;
    while ((entries + 1) * 4 > capacity * 3) capacity *= 2;
    if (capacity != capacity_) GrowTo(capacity);
  }

  void Clear() {
    slots_.reset();
    capacity_ = 0;
    mask_ = 0;
    size_ = 0;
  }

 private:
  size_t Home(uint64_t key) const {
    uint64_t h = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask_;
  }

  void Grow() { GrowTo(capacity_ == 0 ? 16 : capacity_ * 2); }

  void GrowTo(size_t newCapacity) {
    // Drawn at first use, not at construction: global tables are built
    // before main, where no system call belongs.
    if (seed_ == 0) seed_ = platform::Random64() | 1u;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    size_t oldCapacity = capacity_;
    slots_ = std::make_unique<Slot[]>(newCapacity);
    capacity_ = newCapacity;
    mask_ = newCapacity - 1;
    size_ = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (!Traits::Empty(old[i])) Insert(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t seed_ = 0;
};
