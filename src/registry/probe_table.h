// An open-addressing hash table with linear probing and backward-shift
// deletion: no tombstones, so lookups stay short however many entries come
// and go. Slots are small values; Traits tells an empty slot and a slot's key.
//
// A full table grows without stopping the loop: it takes a table of twice
// the size for new entries and moves a few old ones at each change, looking
// in both until the old one is empty. No change moves more than a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/pages.h"
#include "platform/random.h"

template <typename Slot, typename Traits>
class ProbeTable {
  static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
                "slots are moved as bytes and freed unrun");

 public:
  size_t Size() const { return now_.size + old_.size; }

  // The slot holding `key`, or nullptr.
  Slot* Find(uint64_t key) {
    if (Slot* slot = Lookup(now_, key)) return slot;
    return Lookup(old_, key);
  }

  // Stores `value`, whose key must not be present yet; returns its slot,
  // valid until the next Insert or Erase.
  Slot* Insert(const Slot& value) {
    if ((now_.size + 1) * 4 > now_.capacity * 3) {
      FinishGrowth();  // never needed while moving keeps ahead of filling
      StartGrowth(now_.capacity == 0 ? MIN_CAPACITY : now_.capacity * 2);
    }
    MoveOld(MOVES_PER_CHANGE);
    return Place(now_, value);
  }

  // Empties `slot`, which Find or Insert returned.
  void Erase(Slot* slot) {
    Array& array = Holds(old_, slot) ? old_ : now_;
    Remove(array, static_cast<size_t>(slot - array.slots.get()));
    MoveOld(MOVES_PER_CHANGE);
  }

  // Calls `visit` with every slot in use, in no particular order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    VisitSlots(now_, visit);
    VisitSlots(old_, visit);
  }

  // Makes room for `entries` in one step, so that filling it to that
  // many never stops to move the table.
  void Reserve(size_t entries) {
    FinishGrowth();
    size_t capacity = now_.capacity == 0 ? MIN_CAPACITY : now_.capacity;
    while ((entries + 1) * 4 > capacity * 3) capacity *= 2;
    if (capacity == now_.capacity) return;
    StartGrowth(capacity);
    FinishGrowth();
  }

  void Clear() {
    now_ = Array{};
    old_ = Array{};
    cursor_ = 0;
    released_ = 0;
  }

 private:
  static constexpr size_t MIN_CAPACITY = 16;
  // Growth starts at 3/4 full and must end before the new table, of twice
  // the size, is 3/4 full: within 3/4 of the old capacity's inserts. Moving
  // the old table takes one step per slot and one per entry, at most 7/4 of
  // its capacity, so 3 steps an insert would do. More keeps the time of
  // looking in both tables short: 16 end it within a ninth of that.
  static constexpr size_t MOVES_PER_CHANGE = 16;

  // Moved old slots are handed back by this many bytes at a time.
  static constexpr size_t RELEASE_BYTES = 64 * 1024;

  struct Unmap {
    size_t bytes = 0;
    void operator()(Slot* slots) const { platform::UnmapPages(slots, bytes); }
  };
  struct Array {
    std::unique_ptr<Slot[], Unmap> slots;
    size_t capacity = 0;
    size_t mask = 0;
    size_t size = 0;
  };

  size_t Home(const Array& array, uint64_t key) const {
    uint64_t h = (key ^ seed_) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & array.mask;
  }

  Slot* Lookup(Array& array, uint64_t key) const {
    if (array.size == 0) return nullptr;
    for (size_t i = Home(array, key);; i = (i + 1) & array.mask) {
      Slot& slot = array.slots[i];
      if (Traits::Empty(slot)) return nullptr;
      if (Traits::KeyOf(slot) == key) return &slot;
    }
  }

  Slot* Place(Array& array, const Slot& value) {
    size_t i = Home(array, Traits::KeyOf(value));
    while (!Traits::Empty(array.slots[i])) i = (i + 1) & array.mask;
    array.slots[i] = value;
    ++array.size;
    return &array.slots[i];
  }

  void Remove(Array& array, size_t hole) {
    for (size_t i = (hole + 1) & array.mask; !Traits::Empty(array.slots[i]); i = (i + 1) & array.mask) {
      size_t home = Home(array, Traits::KeyOf(array.slots[i]));
      // Move the entry back into the hole unless its home lies cyclically
      // after the hole and up to i, where it is still reachable.
      bool reachable = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (!reachable) {
        array.slots[hole] = array.slots[i];
        hole = i;
      }
    }
    array.slots[hole] = Slot{};
    --array.size;
  }

  static bool Holds(const Array& array, const Slot* slot) {
    return array.slots != nullptr && slot >= array.slots.get() && slot < array.slots.get() + array.capacity;
  }

  template <typename Visit>
  static void VisitSlots(const Array& array, Visit& visit) {
    for (size_t i = 0; i < array.capacity; ++i) {
      if (!Traits::Empty(array.slots[i])) visit(array.slots[i]);
    }
  }

  // Moves the table's entries aside and starts a fresh one of `capacity`.
  void StartGrowth(size_t capacity) {
    // Drawn at first use, not at construction: global tables are built
    // before main, where no system call belongs.
    if (seed_ == 0) seed_ = platform::Random64() | 1u;
    if (now_.size > 0) old_ = std::move(now_);
    cursor_ = 0;
    released_ = 0;
    now_ = Array{Allocate(capacity), capacity, capacity - 1, 0};
  }

  // Moves up to `steps` old entries into the new table. Slots before the
  // cursor are empty, so a backward shift in the old table never carries
  // an entry behind it: each pass over a slot either moves its entry or
  // finds it empty and goes on.
  void MoveOld(size_t steps) {
    for (; steps > 0 && old_.size > 0; --steps) {
      Slot& slot = old_.slots[cursor_];
      if (Traits::Empty(slot)) {
        ++cursor_;
        continue;
      }
      Place(now_, slot);
      Remove(old_, cursor_);
    }
    if (old_.slots != nullptr && old_.size == 0) old_ = Array{};
    ReleaseMoved();
  }

  // Hands back the old table's pages behind the cursor as it goes, so
  // that freeing the old table at the end frees little. Only where an
  // untouched page reads as empty slots.
  void ReleaseMoved() {
    if (old_.slots == nullptr || !ZeroIsEmpty()) return;
    size_t moved = cursor_ * sizeof(Slot);
    if (moved - released_ < RELEASE_BYTES) return;
    platform::ReleasePages(reinterpret_cast<char*>(old_.slots.get()) + released_, moved - released_);
    released_ = moved;
  }

  void FinishGrowth() { MoveOld(SIZE_MAX); }

  // Fresh pages cost nothing until touched, so a table's pages are paid
  // for as it fills; a slot whose empty form is not zero is written out
  // here.
  static std::unique_ptr<Slot[], Unmap> Allocate(size_t capacity) {
    size_t bytes = capacity * sizeof(Slot);
    Slot* slots = static_cast<Slot*>(platform::MapPages(bytes));
    if (slots == nullptr) throw std::bad_alloc();
    if (!ZeroIsEmpty()) std::uninitialized_fill_n(slots, capacity, Slot{});
    return std::unique_ptr<Slot[], Unmap>(slots, Unmap{bytes});
  }

  static bool ZeroIsEmpty() {
    unsigned char zero[sizeof(Slot)] = {};
    Slot slot;
    std::memcpy(static_cast<void*>(&slot), zero, sizeof(Slot));
    return Traits::Empty(slot);
  }

  Array now_;
  Array old_;            // entries not yet moved, while the table grows
  size_t cursor_ = 0;    // old slots before it are empty
  size_t released_ = 0;  // bytes of the old table handed back
  uint64_t seed_ = 0;
};
