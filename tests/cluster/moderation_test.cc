// The moderation a master holds: whatever order words arrive in, the
// newest on each subject is the one in force.
#include "cluster/moderation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"

namespace {

using words::Kind;
using words::Word;

class ModerationTest : public MasterTest {};

constexpr int64_t T = 1800000000000;

bool Banned(const std::string& pattern) { return FindRunBan(pattern) != nullptr; }

TEST_F(ModerationTest, EveryOrderOfTheSameWordsEndsInTheSameBans) {
  // A ban on a, lifted on b, given again on a; and a ban c gave alone.
  std::vector<Word> given = {{Kind::kAddress, false, "10.1.1.1", T, "a", "first"},
                             {Kind::kAddress, true, "10.1.1.1", T + 5, "b", ""},
                             {Kind::kAddress, false, "10.1.1.1", T + 9, "a", "again"},
                             {Kind::kAddress, false, "10.2.*.*", T + 1, "c", ""}};
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    ResetRunBansForTesting();
    banList.Clear();
    moderation::Seed("here");
    for (size_t i : order) moderation::Take(given[i], T + 10, 1);
    moderation::Settle();
    ASSERT_TRUE(Banned("10.1.1.1"));
    EXPECT_EQ(FindRunBan("10.1.1.1")->reason, "again");
    EXPECT_EQ(FindRunBan("10.1.1.1")->origin, "a");
    EXPECT_TRUE(Banned("10.2.*.*"));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ModerationTest, ABanBroughtFromTheFileStandsAgainstAnOlderLifting) {
  int dropped = 0;
  ASSERT_EQ(GiveBan("10.3.3.3", "mine", &dropped), BanResult::kDone);
  moderation::Seed("here");
  int64_t since = FindRunBan("10.3.3.3")->since * 1000;
  EXPECT_EQ(moderation::Take({Kind::kAddress, true, "10.3.3.3", since - 1, "b", ""}, since, 1),
            moderation::Taken::kHeld);
  EXPECT_TRUE(Banned("10.3.3.3"));
  // A word given here is stamped after any held, whatever the clock says.
  Word held{Kind::kAddress, true, "10.3.3.3", since + 60000, "b", ""};
  EXPECT_EQ(moderation::Take(held, since, 1), moderation::Taken::kApplied);
  EXPECT_FALSE(Banned("10.3.3.3"));
  EXPECT_GT(moderation::Given(Kind::kAddress, false, "10.3.3.3", "", "here").ms, held.ms);
}

// A word dated far ahead would outlive every later word on its subject
// (a ban of 2100 could never be lifted) and never age out: refused.
TEST_F(ModerationTest, AWordDatedPastTheClockSkewIsRefused) {
  const int64_t now = T;
  const int64_t year2100 = 4102444800000;
  struct Case {
    const char* what;
    Word word;
    moderation::Taken taken;
  } cases[] = {
      {"a ban dated 2100", {Kind::kAddress, false, "10.6.6.6", year2100, "b", ""}, moderation::Taken::kRefused},
      {"a removal dated 2099",
       {Kind::kRemove, false, "10.6.6.6:5", year2100 - 86400000, "b", ""},
       moderation::Taken::kRefused},
      {"a name ban just past the skew",
       {Kind::kName, false, "x*", now + moderation::SKEW_MS + 1, "b", ""},
       moderation::Taken::kRefused},
      {"a name ban just within the skew",
       {Kind::kName, false, "y*", now + moderation::SKEW_MS, "b", ""},
       moderation::Taken::kApplied},
  };
  for (const Case& c : cases) {
    moderation::Seed("here");
    EXPECT_EQ(moderation::Take(c.word, now, 1), c.taken) << c.what;
    bool held = moderation::Ledger().count(words::Key(c.word)) != 0;
    EXPECT_EQ(held, c.taken == moderation::Taken::kApplied) << c.what;
  }
  moderation::Settle();
  EXPECT_FALSE(Banned("10.6.6.6"));
  // What a master could lift: a ban within the skew, then its lifting.
  moderation::Seed("here");
  ASSERT_EQ(moderation::Take({Kind::kAddress, false, "10.7.7.7", now + 1000, "b", ""}, now, 1),
            moderation::Taken::kApplied);
  EXPECT_EQ(moderation::Take({Kind::kAddress, true, "10.7.7.7", now + 2000, "c", ""}, now, 1),
            moderation::Taken::kApplied);
}

TEST_F(ModerationTest, OldLiftingsAndRemovalsAreForgottenAndTheirNumberIsBounded) {
  moderation::Seed("here");
  int64_t now = T + moderation::LIFE_MS + 1000;
  EXPECT_EQ(moderation::Take({Kind::kRemove, false, "10.4.4.4:5", T, "b", ""}, now, 1), moderation::Taken::kStale);
  EXPECT_EQ(moderation::RemovalOf("10.4.4.4:5"), nullptr);
  EXPECT_EQ(moderation::Take({Kind::kAddress, false, "10.4.4.4", T, "b", ""}, now, 1), moderation::Taken::kApplied)
      << "a ban is held as long as it is in force, however old";
  for (size_t i = 0; i <= moderation::MAX_LIFTED; ++i) {
    std::string subject =
        "10.5." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ":" + std::to_string(1 + (i >> 16));
    moderation::Take({Kind::kRemove, false, subject, now, "b", ""}, now, 1);
  }
  EXPECT_EQ(moderation::RemovalOf("10.5.0.0:1"), nullptr) << "the oldest removal is forgotten first";
  EXPECT_NE(moderation::RemovalOf("10.5.0.1:1"), nullptr);
  EXPECT_LE(moderation::Ledger().size(), moderation::MAX_LIFTED + 1);
}

// What the store's hash may drop: a ban never; a lifting or a removal
// once it is older than a day, or older than every one of the 65,536 this
// master holds.
TEST_F(ModerationTest, OnlyBansAndRecentLiftingsAndRemovalsMatter) {
  moderation::Seed("here");
  const int64_t now = T + moderation::LIFE_MS + 1000;
  struct Case {
    const char* what;
    Word word;
    bool matters;
  } cases[] = {
      {"a ban older than a day", {Kind::kAddress, false, "10.1.1.1", T, "b", ""}, true},
      {"a lifting older than a day", {Kind::kAddress, true, "10.1.1.1", T, "b", ""}, false},
      {"a name ban lifted within the day", {Kind::kName, true, "x*", now - 1000, "b", ""}, true},
      {"a removal older than a day", {Kind::kRemove, false, "10.1.1.1:5", T, "b", ""}, false},
      {"a removal within the day", {Kind::kRemove, false, "10.1.1.1:5", now - 1000, "b", ""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(moderation::Matters(c.word, now), c.matters) << c.what;
  for (size_t i = 0; i < moderation::MAX_LIFTED; ++i) {
    std::string subject = "10.5." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ":1";
    moderation::Take({Kind::kRemove, false, subject, now - 500, "b", ""}, now, 1);
  }
  EXPECT_FALSE(moderation::Matters({Kind::kRemove, false, "10.6.0.0:1", now - 900, "b", ""}, now))
      << "older than all the removals held";
  EXPECT_TRUE(moderation::Matters({Kind::kRemove, false, "10.6.0.0:1", now - 500, "b", ""}, now));
  EXPECT_TRUE(moderation::Matters({Kind::kAddress, false, "10.6.0.0", T, "b", ""}, now));
}

}  // namespace
