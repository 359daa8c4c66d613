#include "registry/name_bans.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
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
