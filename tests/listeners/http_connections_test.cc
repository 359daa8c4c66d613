// Who makes room when the HTTP connection table is full, and the table's
// counts as connections come, are evicted and go.
#include "listeners/http_connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Held {
  uint32_t ip;
  bool answering;
  bool closing;
};

// The table holding `held` in that order (oldest first), each on fd 100+i.
void Fill(HttpConnectionTable& table, const std::vector<Held>& held) {
  for (size_t i = 0; i < held.size(); ++i) {
    int fd = 100 + static_cast<int>(i);
    table.Add(fd, held[i].ip);
    HttpConnection* c = table.Find(fd);
    c->answering = held[i].answering;
    if (held[i].closing) table.MarkClosing(*c);
  }
}

TEST(HttpConnectionTableTest, TheOldestUnansweredOfTheBusiestAddressPays) {
  const uint32_t a = 1, b = 2, c = 3;
  struct Case {
    const char* what;
    std::vector<Held> held;
    int chosen;  // fd - 100, or -1 for none
  } const cases[] = {
      {"the busiest address, its oldest", {{b, false, false}, {a, false, false}, {a, false, false}}, 1},
      {"a tie: the oldest", {{a, false, false}, {b, false, false}}, 0},
      {"one that has not asked before one being answered, however busy",
       {{a, true, false}, {a, true, false}, {a, true, false}, {b, false, false}},
       3},
      {"among the unanswered, the address holding the most in all",
       {{a, true, false}, {a, true, false}, {b, false, false}, {a, false, false}},
       3},
      {"only answers under way: the busiest address's oldest",
       {{b, true, false}, {a, true, false}, {a, true, false}},
       1},
      {"those shut down are neither chosen nor counted",
       {{a, false, true}, {a, false, true}, {b, false, false}, {c, false, false}, {c, false, false}},
       3},
      {"nothing left to evict", {{a, false, true}, {b, true, true}}, -1},
      {"an empty table", {}, -1},
  };
  for (const Case& k : cases) {
    HttpConnectionTable table;
    Fill(table, k.held);
    HttpConnection* chosen = table.ChooseEviction();
    EXPECT_EQ(chosen == nullptr ? -1 : chosen->fd - 100, k.chosen) << k.what;
  }
}

// Newcomers of one pass are not yet read, so all look unanswered: spared,
// they do not make room for one another while the busiest address, stalled
// on answers, keeps its hold.
TEST(HttpConnectionTableTest, NewcomersOfThePassAreSpared) {
  const uint32_t busy = 1, n1 = 2, n2 = 3;
  HttpConnectionTable table;
  Fill(table, {{busy, true, false}, {busy, true, false}, {n1, false, false}, {n2, false, false}});
  EXPECT_EQ(table.ChooseEviction(0)->fd, 102) << "unspared, the first newcomer goes";
  EXPECT_EQ(table.ChooseEviction(2)->fd, 100) << "spared, the busiest address pays";
  EXPECT_EQ(table.ChooseEviction(9), nullptr) << "all spared: none";
}

TEST(HttpConnectionTableTest, CountsFollowArrivalsEvictionsAndCloses) {
  HttpConnectionTable table;
  Fill(table, {{7, false, false}, {7, false, false}, {9, false, false}});
  EXPECT_EQ(table.Live(), 3u);
  EXPECT_EQ(table.HeldBy(7), 2u);
  table.MarkClosing(*table.Find(100));
  table.MarkClosing(*table.Find(100));  // twice is once
  EXPECT_EQ(table.Closing(), 1u);
  EXPECT_EQ(table.Live(), 2u);
  EXPECT_EQ(table.HeldBy(7), 1u) << "one shut down no longer counts against its address";
  table.Remove(100);
  EXPECT_EQ(table.Closing(), 0u);
  table.Remove(101);
  table.Remove(555);  // one MHD refused before it was known
  EXPECT_EQ(table.HeldBy(7), 0u);
  EXPECT_EQ(table.Live(), 1u);
  EXPECT_EQ(table.Find(101), nullptr);
  ASSERT_NE(table.Find(102), nullptr);
  table.Clear();
  EXPECT_EQ(table.Live(), 0u);
  EXPECT_EQ(table.HeldBy(9), 0u);
}

}  // namespace
