#include "registry/glob_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The plain answer: every glob the index took tried in turn.
size_t LeastMatching(const std::vector<std::string>& globs, std::string_view name,
                     const std::vector<bool>& taken = {}) {
  name = name.substr(0, GlobIndex::LONGEST_NAME);
  for (size_t id = 0; id < globs.size(); ++id) {
    if ((taken.empty() || taken[id]) && GlobMatches(globs[id], name)) return id;
  }
  return GlobIndex::NONE;
}

GlobIndex Indexed(const std::vector<std::string>& globs, std::vector<bool>* taken = nullptr) {
  GlobIndex index;
  for (size_t id = 0; id < globs.size(); ++id) {
    bool added = index.Add(id, globs[id]);
    if (taken != nullptr) taken->push_back(added);
  }
  return index;
}

// 65,536 globs that all need two 'a's and nothing else, from the wildcards
// around them: "*a*a*", "?*a??*?a*???" ... without a cap, every one of them
// under the one key "an 'a' anywhere".
std::vector<std::string> TwoAs() {
  std::vector<std::string> globs;
  for (size_t i = 0; i < 65536; ++i) {
    auto q = [&](size_t shift) { return std::string(i >> shift & 15, '?'); };
    globs.push_back(q(0) + "*a" + q(4) + "*" + q(8) + "a*" + q(12));
  }
  return globs;
}

TEST(GlobIndex, FindsTheLeastMatchingGlobOfEachKind) {
  // Each kind of key: a pair at a distance, a place from the start or the
  // end, a character anywhere, wildcards alone; and globs no name reaches.
  const std::vector<std::string> globs = {
      "*x?y*",               // 0: a pair two apart
      "a?*",                 // 1: 'a' first
      "*?z",                 // 2: 'z' last
      "*q*w*",               // 3: characters anywhere, in order
      "????",                // 4: four characters exactly
      "??????*",             // 5: six or more
      "ab",                  // 6: exactly "ab"
      std::string(65, '?'),  // 7: longer than any name judged
      "*[?]*",               // 8: punctuation pair
  };
  struct Case {
    const char* name;
    size_t first;
  } const cases[] = {
      {"", GlobIndex::NONE},
      {"xy", GlobIndex::NONE},  // 'y' one after 'x', not two
      {"x-y", 0},
      {"axzzy", 1},  // a pair three apart, but 'a' first
      {"b", GlobIndex::NONE},
      {"bz", 2},
      {"wq", GlobIndex::NONE},  // 'q' must come before 'w'
      {"q-w", 3},
      {"bbbb", 4},
      {"bbbbb", GlobIndex::NONE},
      {"bbbbbbbbbb", 5},
      {"ab", 1},  // "a?*" is filed before "ab"
      {"a", GlobIndex::NONE},
      {"[x]", 8},
      {"some [x] server", 5},
  };
  GlobIndex index = Indexed(globs);
  for (const Case& c : cases) {
    EXPECT_EQ(index.FirstMatch(c.name), c.first) << "'" << c.name << "'";
    EXPECT_EQ(LeastMatching(globs, c.name), c.first) << "plain, '" << c.name << "'";
  }
  index.Clear();
  EXPECT_EQ(index.FirstMatch("x-y"), GlobIndex::NONE);
  EXPECT_EQ(index.FirstMatch(""), GlobIndex::NONE);
}

TEST(GlobIndex, ATextOfThreeLettersInARowIsToldApart) {
  EXPECT_TRUE(HasLiteralRunOfThree("*abc*"));
  EXPECT_TRUE(HasLiteralRunOfThree("a?bcd"));
  EXPECT_FALSE(HasLiteralRunOfThree("ab?cd*ef"));
  EXPECT_FALSE(HasLiteralRunOfThree("***"));
}

// Random globs over a few characters, so that many names match several of
// them, against random names: the index must name the same glob as trying
// every one in turn, before and after some are removed.
TEST(GlobIndex, AgreesWithTryingEveryGlobBeforeAndAfterRemovals) {
  std::mt19937 random(31);
  auto pick = [&](const char* from) { return from[random() % std::char_traits<char>::length(from)]; };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> globs;
    size_t count = 1 + random() % 300;
    for (size_t i = 0; i < count; ++i) {
      std::string glob;
      size_t length = random() % 9;
      for (size_t k = 0; k < length; ++k) glob += pick("ab?*?c*d-");
      globs.push_back(glob);
    }
    std::vector<bool> taken;
    GlobIndex index = Indexed(globs, &taken);
    // Then again once a third of them, taken or not, are removed: the
    // next matching glob of the same key, or of the same lengths, is named.
    for (bool removed : {false, true}) {
      for (size_t id = 0; removed && id < count; ++id) {
        if (random() % 3 != 0) continue;
        index.Remove(id);
        taken[id] = false;
      }
      for (int trial = 0; trial < 300; ++trial) {
        std::string name;
        size_t length = trial % 50 == 0 ? 60 + random() % 10 : random() % 12;
        for (size_t k = 0; k < length; ++k) name += pick("abcd-e");
        ASSERT_EQ(index.FirstMatch(name), LeastMatching(globs, name, taken))
            << "'" << name << "', round " << round << (removed ? ", some removed" : "");
      }
    }
  }
}

// A peer may write as many globs as the table holds, all needing the same
// thing: those past a key's room are refused, with the key they would have
// shared, and a name showing it tries a bounded number; the least taken
// glob a name matches is still the one named.
TEST(GlobIndex, GlobsThatAllNeedTheSameThingAreCappedPerKey) {
  const std::vector<std::string> globs = TwoAs();
  GlobIndex index;
  std::vector<bool> taken;
  size_t refused = 0;
  std::string part, shared;
  for (size_t id = 0; id < globs.size(); ++id) {
    taken.push_back(index.Add(id, globs[id], &part));
    if (!taken.back()) ++refused;
    if (refused == 1 && !taken.back()) shared = part;
  }
  EXPECT_EQ(index.Size(), GlobIndex::MAX_PER_KEY);
  EXPECT_EQ(refused, globs.size() - GlobIndex::MAX_PER_KEY);
  EXPECT_EQ(shared, "*a*");
  for (const char* name : {"banana split server", "a lone a", "aa", "Frag Fest a", "zzz"}) {
    EXPECT_EQ(index.FirstMatch(name), LeastMatching(globs, name, taken)) << name;
    EXPECT_LE(index.Tried(), GlobIndex::MAX_PER_KEY) << name;
  }
  // Other globs still find room under keys of their own.
  EXPECT_TRUE(index.Add(globs.size(), "*b?c*", &part));
  EXPECT_EQ(index.FirstMatch("xb-c"), globs.size());
}

}  // namespace
