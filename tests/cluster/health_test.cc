// The other masters' health: each state reached from the beats as seen on
// this master's clock, and each change said exactly once.
#include "cluster/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t TIMEOUT_MS = 10000;
constexpr int64_t WALL = 1800000000;

std::string Said(MasterHealth& health, uint32_t now) {
  std::string out;
  for (const MasterChange& change : health.Review(now, TIMEOUT_MS))
    out.append(change.name).append(" ").append(change.what).append(";");
  return out;
}

TEST(MasterHealth, EachChangeIsSaidOnceAsTheBeatsComeAndStop) {
  MasterHealth health;
  uint32_t now = 4000000000u;  // the ticks wrap on the way
  health.Beat("a", WALL, now, WALL);
  EXPECT_EQ(Said(health, now), "a joined;");
  EXPECT_EQ(Said(health, now + 100), "");
  // Beats keep it live however long it runs.
  for (int second = 1; second <= 20; ++second) health.Beat("a", WALL + second, now + second * 1000u, WALL + second);
  now += 20000;
  EXPECT_EQ(Said(health, now + 3000), "");
  EXPECT_EQ(Said(health, now + MasterHealth::SILENT_MS), "a silent;");
  EXPECT_EQ(Said(health, now + MasterHealth::SILENT_MS + 1000), "");
  EXPECT_EQ(Said(health, now + TIMEOUT_MS), "a gone;");
  EXPECT_EQ(Said(health, now + TIMEOUT_MS + 1000), "");
  // A stamp it had already is no beat; a newer one brings it back.
  health.Beat("a", WALL + 20, now + TIMEOUT_MS + 1500, WALL + 31);
  EXPECT_EQ(Said(health, now + TIMEOUT_MS + 1500), "");
  health.Beat("a", WALL + 32, now + TIMEOUT_MS + 2000, WALL + 32);
  EXPECT_EQ(Said(health, now + TIMEOUT_MS + 2000), "a back;");
  EXPECT_EQ(health.Count(MasterState::kLive), 1u);
}

// A store away for longer than TIMEOUT, back empty: the masters that were
// live are not called silent or gone for the time it was away, and one that
// does not beat on the new store is judged from the store's return.
TEST(MasterHealth, TheTimeTheStoreWasAwayIsNoMastersSilence) {
  MasterHealth health;
  uint32_t now = 1000;
  health.Beat("a", WALL, now, WALL);
  health.Beat("b", WALL, now, WALL);
  EXPECT_EQ(Said(health, now), "a joined;b joined;");
  uint32_t back = now + 2 * TIMEOUT_MS;
  health.Excuse(back);
  EXPECT_EQ(Said(health, back + 100), "");
  health.Beat("a", WALL + 20, back + 500, WALL + 20);
  EXPECT_EQ(Said(health, back + MasterHealth::SILENT_MS), "b silent;");
  health.Beat("a", WALL + 29, back + TIMEOUT_MS - 1000, WALL + 29);
  EXPECT_EQ(Said(health, back + TIMEOUT_MS), "b gone;");
  EXPECT_EQ(health.Count(MasterState::kLive), 1u);
}

TEST(MasterHealth, AMasterThatSaysItLeftIsLeftUntilItBeatsAgain) {
  MasterHealth health;
  uint32_t now = 1000;
  health.Beat("b", WALL, now, WALL);
  EXPECT_EQ(Said(health, now), "b joined;");
  health.Left("b", WALL);  // in the second of its last beat
  EXPECT_EQ(Said(health, now + 100), "b left;");
  EXPECT_EQ(Said(health, now + TIMEOUT_MS), "");  // left is not gone
  health.Beat("b", WALL + 12, now + 12000, WALL + 12);
  EXPECT_EQ(Said(health, now + 12000), "b back;");
  // Forgotten twice TIMEOUT after it was last heard of, without a word.
  health.Left("b", WALL + 13);
  EXPECT_EQ(Said(health, now + 13000), "b left;");
  EXPECT_EQ(Said(health, now + 12000 + 2 * TIMEOUT_MS), "");
  EXPECT_TRUE(health.Masters().empty());
}

TEST(MasterHealth, AStampFirstSeenIsDatedByTheClocksDifference) {
  struct Case {
    int64_t age;  // seconds between the stamp and this master's clock
    const char* said;
  } const cases[] = {{0, "c joined;"}, {-30, "c joined;"}, {5, "c silent;"}, {11, ""}, {100000, ""}};
  for (const Case& c : cases) {
    MasterHealth health;
    health.Beat("c", WALL - c.age, 500, WALL);
    EXPECT_EQ(Said(health, 500), c.said) << c.age;
  }
}

TEST(MasterHealth, TheTableIsBounded) {
  MasterHealth health;
  for (size_t i = 0; i < MasterHealth::MAX_MASTERS + 10; ++i) health.Beat(std::to_string(i), WALL, 0, WALL);
  EXPECT_EQ(health.Masters().size(), MasterHealth::MAX_MASTERS);
}

}  // namespace
