#include "registry/probe_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

struct Pair {
  uint64_t key = 0;
  uint64_t value = 0;
};
struct PairTraits {
  static bool Empty(const Pair& p) { return p.value == 0; }
  static uint64_t KeyOf(const Pair& p) { return p.key; }
};

// Backward-shift deletion is easy to get subtly wrong at the wrap of the
// slot array; a long random run against a reference map shows any entry
// that became unreachable.
TEST(ProbeTableTest, MatchesAReferenceMapThroughInsertsAndErases) {
  ProbeTable<Pair, PairTraits> table;
  std::unordered_map<uint64_t, uint64_t> model;
  std::mt19937_64 random(7);
  for (int step = 0; step < 200000; ++step) {
    uint64_t key = random() % 3000;
    Pair* slot = table.Find(key);
    auto it = model.find(key);
    ASSERT_EQ(slot != nullptr, it != model.end()) << "step " << step;
    if (slot != nullptr) {
      ASSERT_EQ(slot->value, it->second);
      if (random() % 2 == 0) {
        table.Erase(slot);
        model.erase(it);
      }
    } else {
      uint64_t value = random() | 1;
      table.Insert(Pair{key, value});
      model[key] = value;
    }
    ASSERT_EQ(table.Size(), model.size());
  }
  for (const auto& [key, value] : model) ASSERT_NE(table.Find(key), nullptr) << key;
}

// A slot whose empty form is not all zero bytes, as the token buckets'
// index has: its fresh pages are written out rather than trusted as empty.
struct Marked {
  uint64_t key = 0;
  uint64_t value = ~0ull;
};
struct MarkedTraits {
  static bool Empty(const Marked& m) { return m.value == ~0ull; }
  static uint64_t KeyOf(const Marked& m) { return m.key; }
};

struct GrowthCase {
  const char* name;
  size_t entries;    // grown to, through many doublings
  int erasePercent;  // of the steps that find their key
  bool reserveMidway;
};

// Checks every entry of the model is found with its value, and that
// ForEach visits each exactly once.
template <typename Slot, typename Traits>
void ExpectSameAsModel(ProbeTable<Slot, Traits>& table, const std::unordered_map<uint64_t, uint64_t>& model) {
  ASSERT_EQ(table.Size(), model.size());
  size_t visited = 0;
  table.ForEach([&](const Slot& slot) {
    ++visited;
    auto it = model.find(Traits::KeyOf(slot));
    ASSERT_NE(it, model.end()) << Traits::KeyOf(slot);
    ASSERT_EQ(slot.value, it->second);
  });
  ASSERT_EQ(visited, model.size());
  for (const auto& [key, value] : model) {
    Slot* slot = table.Find(key);
    ASSERT_NE(slot, nullptr) << key;
    ASSERT_EQ(slot->value, value);
  }
}

// Random keys arrive and leave while the table grows again and again, so
// that lookups and erases meet entries in the old table, in the new one and
// at the wrap of each, and Reserve lands in the middle of a growth.
template <typename Slot, typename Traits>
void GrowAgainstModel(const GrowthCase& test) {
  ProbeTable<Slot, Traits> table;
  std::unordered_map<uint64_t, uint64_t> model;
  std::mt19937_64 random(test.entries);
  uint64_t keySpace = test.entries * 2;
  bool reserved = false;
  for (size_t step = 0; model.size() < test.entries; ++step) {
    uint64_t key = random() % keySpace;
    Slot* slot = table.Find(key);
    auto it = model.find(key);
    ASSERT_EQ(slot != nullptr, it != model.end()) << test.name << " step " << step;
    if (slot != nullptr) {
      ASSERT_EQ(slot->value, it->second) << test.name << " step " << step;
      if (static_cast<int>(random() % 100) < test.erasePercent) {
        table.Erase(slot);
        model.erase(it);
      }
    } else {
      uint64_t value = (random() >> 1) | 1;
      Slot* placed = table.Insert(Slot{key, value});
      ASSERT_EQ(placed, table.Find(key)) << test.name << " step " << step;
      model[key] = value;
    }
    ASSERT_EQ(table.Size(), model.size()) << test.name << " step " << step;
    if (test.reserveMidway && !reserved && model.size() == test.entries / 2) {
      table.Reserve(test.entries * 2);
      reserved = true;
    }
    if (step % 4096 == 0) ExpectSameAsModel(table, model);
  }
  ExpectSameAsModel(table, model);
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(random() % keySpace), nullptr);
}

const GrowthCase kGrowthCases[] = {
    {"inserts only", 100000, 0, false},
    {"some erases", 100000, 20, false},
    {"churn", 60000, 45, false},
    {"reserve in a growth", 60000, 20, true},
};

TEST(ProbeTableTest, MatchesAReferenceMapWhileGrowing) {
  for (const GrowthCase& test : kGrowthCases) GrowAgainstModel<Pair, PairTraits>(test);
}

TEST(ProbeTableTest, MatchesAReferenceMapWhileGrowingWithNonZeroEmptySlots) {
  for (const GrowthCase& test : kGrowthCases) GrowAgainstModel<Marked, MarkedTraits>(test);
}

}  // namespace
