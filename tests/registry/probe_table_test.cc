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

}  // namespace
