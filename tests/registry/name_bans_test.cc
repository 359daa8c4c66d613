#include "registry/name_bans.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "registry/glob_index.h"
#include "registry/server_list.h"

namespace {

TEST(NameBans, GlobsMatchWholeNamesWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } const cases[] = {
      {"spam*", "SPAM server", true},
      {"*spam*", "Best SpAm here", true},
      {"spam", "spam server", false},
      {"spam?", "spams", true},
      {"spam?", "spam", false},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcZ", false},
      {"*free*vip*", "FREE vip!", true},
      {"***", "x", true},
      {"x*", "y", false},
      {"[free]*", "[FREE] server", true},
      {"50% off*", "50% OFF now", true},
  };
  for (const Case& c : cases) {
    ClearFileNameBans();
    AddFileNameBan(c.pattern);
    EXPECT_EQ(MatchingNameBan(c.name) != nullptr, c.matches) << c.pattern << " against '" << c.name << "'";
  }
  ClearFileNameBans();
}

TEST(NameBans, TheIndexFindsEveryPatternAmongAThousand) {
  ClearFileNameBans();
  for (int i = 0; i < 1000; ++i) AddFileNameBan("*casino" + std::to_string(i) + "!*");
  AddFileNameBan("?x?");          // no run of three: always tried
  AddFileNameBan("bot*server*");  // its longest run is "server"
  EXPECT_EQ(*MatchingNameBan("Best CASINO417! deals"), "*casino417!*");
  EXPECT_EQ(MatchingNameBan("casino"), nullptr);
  EXPECT_EQ(*MatchingNameBan("axe"), "?x?");
  EXPECT_EQ(*MatchingNameBan("Bot army server 3"), "bot*server*");
  EXPECT_EQ(MatchingNameBan("An honest server"), nullptr);
  ClearFileNameBans();
  EXPECT_EQ(MatchingNameBan("Best casino417! deals"), nullptr);
}

class NameBansDrop : public MasterTest {};

// Patterns past a part's room, on either index, are not in force: counted,
// said once in the log, and the ones taken still match exactly.
TEST_F(NameBansDrop, PatternsPastAPartsRoomAreRefusedAndSaidOnce) {
  // Ten wildcards from the bits of the number: 0 is "??????????".
  auto bits = [](size_t i) {
    std::string text;
    for (int bit = 0; bit < 10; ++bit) text += (i >> bit & 1) != 0 ? '*' : '?';
    return text;
  };
  struct Case {
    std::string before, after;  // around the wildcards
    const char* name;           // matched by pattern 0 first
  } const cases[] = {
      {"aaa", "", "AAA0123456789"},    // every one under the run "aaa"
      {"*a*", "*a*", "a0123456789a"},  // every one under "an 'a' anywhere"
  };
  size_t count = 2 * GlobIndex::MAX_PER_KEY;
  for (const Case& c : cases) {
    ClearFileNameBans();
    for (size_t i = 0; i < count; ++i) AddFileNameBan(c.before + bits(i) + c.after);
    EXPECT_EQ(RefusedNameBanCount(), count - GlobIndex::MAX_PER_KEY) << c.before;
    EXPECT_FALSE(LastNameBanRefusal().empty()) << c.before;
    ASSERT_NE(MatchingNameBan(c.name), nullptr) << c.before;
    EXPECT_EQ(*MatchingNameBan(c.name), c.before + bits(0) + c.after);
  }
  ClearFileNameBans();
  EXPECT_EQ(RefusedNameBanCount(), 0u);
  size_t said = 0;
  for (const std::string& line : LogLines()) said += line.find("name bans not in force") != std::string::npos;
  // Once: some were refused from the first set's reading to the second's.
  EXPECT_EQ(said, 1u);
}

TEST_F(NameBansDrop, ListedServersWhoseNamesMatchAreDropped) {
  ListServers(3, 27960, "Casino");
  ListServers(1, 30000, "Honest");
  ClearFileNameBans();
  AddFileNameBan("casino*");
  EXPECT_EQ(DropNameBanned(), 3);
  EXPECT_EQ(gameList.Count(), 1);
  EXPECT_NE(LogText().find("dropped: its name matches BAN_NAME casino*"), std::string::npos);
  ClearFileNameBans();
}

}  // namespace
