#include "registry/name_bans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A building done in its first slice, within the reading's own call, tells
// no one: the caller follows on from the reading itself, and would act
// before its reading was finished if it were told there.
TEST_F(NameBansDrop, ABuildingDoneInItsFirstSliceTellsNoOne) {
  int told = 0;
  ClearFileNameBans();
  AddFileNameBan("*small*");
  FinishFileNameBans([&] { ++told; });
  EXPECT_FALSE(NameBansBeingBuilt());
  while (NameBanBuildSlice()) {
  }
  EXPECT_EQ(told, 0);
  ASSERT_NE(MatchingNameBan("a small server"), nullptr);
  ClearFileNameBans();
}

// A reading of other patterns builds their index a slice a pass: the old
// patterns hold and the new ones do not until it takes their place, all
// at once; a reading of the same patterns builds nothing.
TEST_F(NameBansDrop, AReadingBuildsItsIndexInSlicesWhileTheOldOneHolds) {
  constexpr size_t COUNT = 3 * NAME_BAN_BUILD_SLICE + 7;
  auto read = [](const char* stem, std::function<void()> built) {
    ClearFileNameBans();
    for (size_t i = 0; i < COUNT; ++i) AddFileNameBan(std::string("*") + stem + std::to_string(i) + "!*");
    FinishFileNameBans(std::move(built));
  };
  read("old", nullptr);
  while (NameBanBuildSlice()) {
  }
  int told = 0;
  read("new", [&] { ++told; });
  size_t slices = 1;
  for (; NameBansBeingBuilt(); ++slices) {
    ASSERT_NE(MatchingNameBan("an OLD700! server"), nullptr) << slices;
    ASSERT_EQ(MatchingNameBan("a new700! server"), nullptr) << slices;
    EXPECT_EQ(FileNameBans().front(), "*old0!*");
    EXPECT_EQ(told, 0);
    NameBanBuildSlice();
  }
  EXPECT_EQ(slices, COUNT / NAME_BAN_BUILD_SLICE + 1);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(MatchingNameBan("an old700! server"), nullptr);
  EXPECT_EQ(*MatchingNameBan("a NEW700! server"), "*new700!*");
  EXPECT_EQ(FileNameBans().size(), COUNT);
  uint64_t digest = NameBansDigest();
  read("new", [&] { ++told; });
  EXPECT_FALSE(NameBansBeingBuilt());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(NameBansDigest(), digest);
  ClearFileNameBans();
}

// A name ban given or lifted while an index is built is in force, or out
// of it, at once, and stays so once the index built takes over: whether
// the building had reached it or not.
TEST_F(NameBansDrop, RunTimeBansGivenOrLiftedDuringABuildingHoldThroughIt) {
  constexpr size_t S = NAME_BAN_BUILD_SLICE;
  std::vector<std::string> given = {"*lifted early*", "*lifted late*"};
  for (size_t i = 0; i < S; ++i) given.push_back("*filler" + std::to_string(i) + "!*");
  SetRunTimeNameBans(given);
  ClearFileNameBans();
  for (size_t i = 0; i < 2 * S; ++i) AddFileNameBan("*casino" + std::to_string(i) + "!*");
  FinishFileNameBans();
  // One slice is taken: the building is among the file's patterns.
  EXPECT_EQ(AddRunTimeNameBan("*given*"), "");
  RemoveRunTimeNameBan("*lifted early*");
  EXPECT_EQ(MatchingNameBan("one lifted early"), nullptr);
  // Two more: it has filed "*lifted late*" and is among the fillers.
  ASSERT_TRUE(NameBanBuildSlice());
  ASSERT_TRUE(NameBanBuildSlice());
  RemoveRunTimeNameBan("*lifted late*");
  for (bool more = true; more; more = NameBanBuildSlice()) {
    ASSERT_NE(MatchingNameBan("a GIVEN one"), nullptr);
    ASSERT_EQ(MatchingNameBan("one lifted early"), nullptr);
    ASSERT_EQ(MatchingNameBan("one lifted late"), nullptr);
  }
  EXPECT_EQ(*MatchingNameBan("a GIVEN one"), "*given*");
  EXPECT_EQ(MatchingNameBan("one lifted early"), nullptr);
  EXPECT_EQ(MatchingNameBan("one lifted late"), nullptr);
  EXPECT_NE(MatchingNameBan("casino17! here"), nullptr);
  std::vector<NameBanInForce> inForce = FirstNameBansInForce(SIZE_MAX);
  ASSERT_EQ(inForce.size(), 3 * S + 1);
  EXPECT_EQ(*inForce[2 * S].pattern, "*filler0!*");
  EXPECT_EQ(*inForce.back().pattern, "*given*");
  SetRunTimeNameBans({});
  ClearFileNameBans();
}

// A building whose slice ends just as it files the last ban given is at
// the end of their list; bans given or lifted before its next slice, in
// any order, are in force or out of it in the index that takes over.
TEST_F(NameBansDrop, BansGivenOrLiftedWhenABuildingHasJustFiledTheLastGivenHold) {
  constexpr size_t S = NAME_BAN_BUILD_SLICE;
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // "+word" gives "*word*", "-word" lifts it
    std::vector<std::string> after;  // those given in force at the end, in order
  } const cases[] = {
      {"one given", {"+between"}, {"before", "between"}},
      {"two given", {"+between", "+next"}, {"before", "between", "next"}},
      {"the last lifted, one given", {"-before", "+between"}, {"between"}},
      {"one given and lifted", {"+between", "-between"}, {"before"}},
      {"one given, lifted, another given", {"+between", "-between", "+next"}, {"before", "next"}},
      {"one given, the one filed lifted", {"+between", "-before"}, {"between"}},
  };
  const std::vector<std::string> words = {"before", "between", "next"};
  auto pattern = [](const std::string& word) { return "*" + word + "*"; };
  auto name = [](const std::string& word) { return "one " + word + " here"; };
  std::string stem = "*casino";  // each reading differs from the one before
  for (const Case& c : cases) {
    SetRunTimeNameBans({pattern("before")});
    stem += "!";
    ClearFileNameBans();
    for (size_t i = 0; i + 1 < S; ++i) AddFileNameBan(stem + std::to_string(i) + "*");
    FinishFileNameBans();
    // The reading's own slice filed S - 1 file patterns and the one given.
    ASSERT_TRUE(NameBansBeingBuilt()) << c.what;
    for (const std::string& step : c.steps) {
      std::string word = step.substr(1);
      if (step[0] == '+') {
        EXPECT_EQ(AddRunTimeNameBan(pattern(word)), "") << c.what;
      } else {
        RemoveRunTimeNameBan(pattern(word));
      }
      EXPECT_EQ(MatchingNameBan(name(word).c_str()) != nullptr, step[0] == '+') << c.what << " " << step;
    }
    while (NameBanBuildSlice()) {
    }
    ASSERT_FALSE(NameBansBeingBuilt()) << c.what;
    EXPECT_EQ(FileNameBans().size(), S - 1) << c.what;
    for (const std::string& word : words) {
      bool held = std::find(c.after.begin(), c.after.end(), word) != c.after.end();
      EXPECT_EQ(MatchingNameBan(name(word).c_str()) != nullptr, held) << c.what << ": " << word;
    }
    std::vector<NameBanInForce> inForce = FirstNameBansInForce(SIZE_MAX);
    ASSERT_EQ(inForce.size(), S - 1 + c.after.size()) << c.what;
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(*inForce[S - 1 + i].pattern, pattern(c.after[i])) << c.what;
      EXPECT_FALSE(inForce[S - 1 + i].fromFile) << c.what;
    }
  }
  SetRunTimeNameBans({});
  ClearFileNameBans();
}

// The first bans in force, in order, the file's then those given, come
// past any number refused without a walk of them.
TEST_F(NameBansDrop, TheFirstBansInForceComeInOrderPastThoseRefused) {
  // Each under the run "aaa" alone, so that those past its room are refused.
  auto shared = [](size_t i) {
    std::string text = "aaa";
    for (int bit = 0; bit < 10; ++bit) text += (i >> bit & 1) != 0 ? '*' : '?';
    return text;
  };
  ClearFileNameBans();
  AddFileNameBan("first*");
  for (size_t i = 0; i < 3 * GlobIndex::MAX_PER_KEY; ++i) AddFileNameBan(shared(i));
  AddFileNameBan("last*");
  SetRunTimeNameBans({"given*"});
  ASSERT_EQ(RefusedNameBanCount(), 2 * GlobIndex::MAX_PER_KEY);
  struct Case {
    size_t most;
    std::vector<std::string> tail;  // the last ones, with whether from the file
    size_t fromFile;
  } const cases[] = {
      {1, {"first*"}, 1},
      {GlobIndex::MAX_PER_KEY + 1, {shared(255)}, GlobIndex::MAX_PER_KEY + 1},
      {GlobIndex::MAX_PER_KEY + 3, {shared(255), "last*", "given*"}, GlobIndex::MAX_PER_KEY + 2},
      {SIZE_MAX, {shared(255), "last*", "given*"}, GlobIndex::MAX_PER_KEY + 2},
  };
  for (const Case& c : cases) {
    std::vector<NameBanInForce> first = FirstNameBansInForce(c.most);
    ASSERT_EQ(first.size(), std::min(c.most, GlobIndex::MAX_PER_KEY + 3)) << c.most;
    EXPECT_EQ(*first.front().pattern, "first*") << c.most;
    for (size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_EQ(*first[first.size() - c.tail.size() + i].pattern, c.tail[i]) << c.most;
    }
    size_t fromFile = 0;
    for (const NameBanInForce& ban : first) fromFile += ban.fromFile ? 1 : 0;
    EXPECT_EQ(fromFile, c.fromFile) << c.most;
  }
  SetRunTimeNameBans({});
  ClearFileNameBans();
}

}  // namespace

namespace {

// Random gives, lifts, readings and slices against a model
// of the run-time patterns; after every step each word matches exactly
// when its pattern is given.
TEST_F(NameBansDrop, RandomGivesLiftsAndReadingsAgreeWithAModel) {
  constexpr int WORDS = 40;
  auto pattern = [](int w) { return "*w" + std::to_string(w) + "_*"; };
  auto name = [](int w) { return "x w" + std::to_string(w) + "_ y"; };
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  SetRunTimeNameBans({});
  std::vector<bool> given(WORDS, false);
  int reading = 0;
  for (int step = 0; step < 20000; ++step) {
    uint32_t op = next() % 100;
    int w = static_cast<int>(next() % WORDS);
    if (op < 30) {
      if (!given[w]) AddRunTimeNameBan(pattern(w));
      given[w] = true;
    } else if (op < 55) {
      RemoveRunTimeNameBan(pattern(w));
      given[w] = false;
    } else if (op < 60) {
      ++reading;
      ClearFileNameBans();
      size_t count = next() % (3 * NAME_BAN_BUILD_SLICE);
      for (size_t i = 0; i < count; ++i)
        AddFileNameBan("*zz" + std::to_string(reading) + "!" + std::to_string(i) + "*");
      FinishFileNameBans();
    } else {
      NameBanBuildSlice();
    }
    for (int v = 0; v < WORDS; ++v) {
      ASSERT_EQ(MatchingNameBan(name(v).c_str()) != nullptr, given[v]) << "step " << step << " word " << v;
    }
  }
  while (NameBanBuildSlice()) {
  }
  for (int v = 0; v < WORDS; ++v) ASSERT_EQ(MatchingNameBan(name(v).c_str()) != nullptr, given[v]) << v;
  SetRunTimeNameBans({});
  ClearFileNameBans();
  FinishFileNameBans();
  while (NameBanBuildSlice()) {
  }
}

}  // namespace
