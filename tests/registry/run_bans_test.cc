#include "registry/run_bans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_file.h"
#include "fakes/fakes.h"
#include "listeners/control_server.h"
#include "platform/background_writer.h"
#include "platform/udp.h"
#include "registry/ban_pattern.h"
#include "registry/ban_sweep.h"
#include "registry/glob_index.h"
#include "registry/name_bans.h"
#include "registry/server_list.h"
#include "text/glob.h"

namespace {

class RunBansTest : public MasterTest {};

std::string FileText(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bans file holding `count` name bans "nameN*".
std::string NameBans(size_t count, bool ended = true) {
  std::string text = "kalvorn-bans 1\n";
  for (size_t i = 0; i < count; ++i) text += "name\tname" + std::to_string(i) + "*\t5\t\n";
  return text + (ended ? "end\n" : "");
}

TEST_F(RunBansTest, AFullTableRefusesTheNextBanAsFull) {
  WriteFile(RUN_BANS_FILE_NAME, NameBans(MAX_RUN_BANS));
  LoadRunBans();
  ASSERT_EQ(RunBans().size(), MAX_RUN_BANS);
  int dropped = 0;
  EXPECT_EQ(GiveBan("10.1.1.1", "", &dropped), BanResult::kTableFull);
  EXPECT_EQ(GiveNameBan("other*", "", &dropped), BanResult::kTableFull);
  EXPECT_EQ(GiveNameBan("name7*", "", &dropped), BanResult::kAlreadyGiven);
  EXPECT_EQ(banList.Count(), 0);
  EXPECT_EQ(AnswerControl("ban 10.1.1.1", 1).text, "ERROR\nNot banned: the table is full (65536 run-time bans).\n");
  EXPECT_EQ(AnswerControl("ban --name x*", 1).text, "ERROR\nNot banned: the table is full (65536 run-time bans).\n");
}

// An operator's name ban whose every part is shared by too many in force
// is refused with that part, and leaves nothing behind.
TEST_F(RunBansTest, ANameBanSharingAFullPartIsRefused) {
  // 256 globs needing two 'z's and nothing else: eight wildcards between.
  for (size_t i = 0; i < GlobIndex::MAX_PER_KEY; ++i) {
    std::string between;
    for (int bit = 0; bit < 8; ++bit) between += (i >> bit & 1) != 0 ? '*' : '?';
    AddFileNameBan("*z*" + between + "*z*");
  }
  int dropped = 0;
  std::string shared;
  EXPECT_EQ(GiveNameBan("*z**z*", "", &dropped, nullptr, &shared), BanResult::kTooShared);
  EXPECT_EQ(shared, "*z*");
  EXPECT_EQ(FindRunNameBan("*z**z*"), nullptr);
  EXPECT_EQ(AnswerControl("ban --name *z*?*z*", 1).text,
            "ERROR\nNot banned: too many name bans share the part *z* (256 at most).\n");
  EXPECT_EQ(AnswerControl("ban --name *y*", 1).text.rfind("OK\n", 0), 0u);
  EXPECT_EQ(RunBans().size(), 1u);
  EXPECT_EQ(RefusedNameBanCount(), 0u);
  ClearFileNameBans();
}

// A glob is shown in the log, in `bans` and `why`: one that a terminal
// would act on or reorder is no name pattern; one in UTF-8 that shows as
// itself is.
TEST_F(RunBansTest, AGlobWithAControlOrFormatCharacterIsNoPattern) {
  struct Case {
    const char* what;
    std::string glob;
    bool taken;
  } cases[] = {
      {"a control byte", "x\x01y", false},
      {"a right-to-left override", "x\xe2\x80\xaey", false},
      {"a C1 control",
       "x\xc2\x9b"
       "2J",
       false},
      {"a raw CSI byte",
       "x\x9b"
       "2J",
       false},
      {"ordinary UTF-8", "Caf\xc3\xa9*", true},
      {"Latin-1", "Caf\xe9*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNameGlob(c.glob), c.taken) << c.what;
  }
  EXPECT_EQ(AnswerControl("ban --name x\xe2\x80\xaey", 1).text,
            "ERROR\n'x\xe2\x80\xaey' is not a name pattern (printable, at most 63 bytes).\n");
  EXPECT_EQ(AnswerControl("ban --name x\x01y", 1).text,
            "ERROR\n'x\x01y' is not a name pattern (printable, at most 63 bytes).\n");
  EXPECT_TRUE(RunBans().empty());
}

TEST_F(RunBansTest, ABanTheFileCannotKeepIsInForceAndSaidToBeUnsaved) {
  // A folder in the file's place: no file can be renamed over it.
  std::filesystem::create_directory(RUN_BANS_FILE_NAME);
  int dropped = 0;
  EXPECT_EQ(GiveBan("10.1.*.*", "", &dropped), BanResult::kNotSaved);
  EXPECT_EQ(banList.Count(), 1);
  EXPECT_EQ(GiveNameBan("spam*", "", &dropped), BanResult::kNotSaved);
  EXPECT_NE(MatchingNameBan("spam here"), nullptr);
  EXPECT_EQ(LiftBan("10.1.*.*"), BanResult::kNotSaved);
  EXPECT_EQ(banList.Count(), 0);
  EXPECT_EQ(LiftNameBan("spam*"), BanResult::kNotSaved);

  const char* const unsaved = "But 'kalvorn.bans' could not be written: this holds only until the master stops.\n";
  EXPECT_EQ(AnswerControl("ban 10.1.*.*", 1).text,
            std::string("ERROR\nBanned 10.1.*.*: 0 servers dropped.\n") + unsaved);
  EXPECT_EQ(AnswerControl("unban 10.1.*.*", 1).text, std::string("ERROR\nUnbanned 10.1.*.*.\n") + unsaved);
  EXPECT_EQ(AnswerControl("ban --name a*", 1).text,
            std::string("ERROR\nBanned the name a*: 0 servers dropped.\n") + unsaved);
  EXPECT_EQ(AnswerControl("unban --name a*", 1).text, std::string("ERROR\nUnbanned the name a*.\n") + unsaved);
}

// A narrower ban given under a broader one holds once the broader is lifted.
TEST_F(RunBansTest, ANarrowerBanHoldsOnceTheBroaderIsLifted) {
  int dropped = 0;
  ASSERT_EQ(GiveBan("127.3.*.*", "", &dropped), BanResult::kDone);
  ASSERT_EQ(GiveBan("127.3.3.4", "narrow", &dropped), BanResult::kDone);
  ASSERT_EQ(GiveBan("127.4.*.*", "", &dropped), BanResult::kDone);
  ASSERT_EQ(LiftBan("127.3.*.*"), BanResult::kDone);
  ServerAddress narrow = PatternAddress("127.3.3.4");
  EXPECT_TRUE(banList.Match(narrow));
  EXPECT_FALSE(banList.Match(PatternAddress("127.3.3.5")));
  EXPECT_TRUE(banList.Match(PatternAddress("127.4.1.1")));
  EXPECT_EQ(banList.Count(), 2);
  ASSERT_EQ(LiftBan("127.3.3.4"), BanResult::kDone);
  EXPECT_FALSE(banList.Match(narrow));
}

// A narrower ban under two broader ones holds once both are lifted, in
// either order: it moves under the one still covering it, then gets an
// entry of its own; lifting an unrelated broad ban leaves it as it is.
TEST_F(RunBansTest, ANarrowerBanUnderTwoBroaderHoldsOnceBothAreLifted) {
  const char* const orders[][2] = {{"127.3.*.*", "127.*.*.*"}, {"127.*.*.*", "127.3.*.*"}};
  for (const auto& order : orders) {
    ResetRunBansForTesting();
    banList.Clear();
    int dropped = 0;
    for (const char* pattern : {"127.*.*.*", "127.3.*.*", "127.3.3.4", "10.*.*.*"}) {
      ASSERT_EQ(GiveBan(pattern, "", &dropped), BanResult::kDone) << pattern;
    }
    ASSERT_EQ(banList.Count(), 2) << order[0];
    ASSERT_EQ(LiftBan("10.*.*.*"), BanResult::kDone);
    ASSERT_EQ(LiftBan(order[0]), BanResult::kDone);
    EXPECT_TRUE(banList.Match(PatternAddress("127.3.3.4"))) << order[0];
    ASSERT_EQ(LiftBan(order[1]), BanResult::kDone);
    EXPECT_TRUE(banList.Match(PatternAddress("127.3.3.4"))) << order[0];
    EXPECT_FALSE(banList.Match(PatternAddress("127.3.3.5"))) << order[0];
    EXPECT_EQ(banList.Count(), 1) << order[0];
    EXPECT_STREQ(banList.Head()->name, "run time: ") << order[0];
  }
}

// Once the master serves, the file is written off the loop: the ban is in
// force at once, and its answer waits for the write's outcome.
TEST_F(RunBansTest, ABansAnswerWaitsForItsFileWrittenOffTheLoop) {
  const struct {
    const char* what;
    bool folderInThePlace;
    const char* answer;
  } cases[] = {
      {"written", false, "OK\nBanned 10.1.*.*: 0 servers dropped.\n"},
      {"not written", true,
       "ERROR\nBanned 10.1.*.*: 0 servers dropped.\nBut 'kalvorn.bans' could not be written: this holds only until "
       "the master stops.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRunBansForTesting();
    banList.Clear();
    std::filesystem::remove_all(RUN_BANS_FILE_NAME);
    if (c.folderInThePlace) std::filesystem::create_directory(RUN_BANS_FILE_NAME);
    platform::StartBackgroundWriter();
    ControlAnswer answer = AnswerControl("ban 10.1.*.*", 1);
    EXPECT_EQ(banList.Count(), 1);
    EXPECT_EQ(answer.text, "");
    ASSERT_NE(answer.list, nullptr);
    // The file is written from a walk of the bans, a slice a pass.
    while (SaveRunBansSlice()) {
    }
    platform::StopBackgroundWriter();
    ASSERT_TRUE(answer.list->done);
    EXPECT_EQ(answer.list->body, c.answer);
    if (!c.folderInThePlace) {
      EXPECT_NE(FileText(RUN_BANS_FILE_NAME).find("address\t10.1.*.*\t"), std::string::npos);
    }
  }
  EXPECT_NE(LogText().find("Unable to write 'kalvorn.bans': Is a directory; the run-time bans hold until the master "
                           "stops\n"),
            std::string::npos)
      << LogText();
}

// A damaged file keeps its sound bans; it is kept aside as evidence, its
// refused lines are said, and the sound bans are written afresh.
TEST_F(RunBansTest, ADamagedFileIsKeptAsideAndItsSoundLinesAreUsed) {
  struct Case {
    const char* what;
    std::string text;
    size_t used;
    const char* said;  // a line of the log
  } const cases[] = {
      {"a mistyped address",
       "kalvorn-bans 1\naddress\t10.9.9.300\t5\t\naddress\t10.1.*.*\t5\tspam\nname\tx*\t5\t\nend\n", 2,
       "'kalvorn.bans' line 2 refused: not an address pattern"},
      {"no end line", "kalvorn-bans 1\naddress\t10.1.*.*\t5\tspam\n", 1,
       "'kalvorn.bans': the file ends without its 'end' line"},
      {"a ban past the table", NameBans(MAX_RUN_BANS + 1), MAX_RUN_BANS,
       "'kalvorn.bans' line 65538 refused: past the table's 65536 bans"},
      {"no header", "kalvorn-bans 9\naddress\t10.1.*.*\t5\tspam\nend\n", 0,
       "'kalvorn.bans' line 1 refused: not 'kalvorn-bans 1': nothing of it is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRunBansForTesting();
    banList.Clear();
    std::filesystem::remove(std::string(RUN_BANS_FILE_NAME) + ".bad");
    ClearLog();
    WriteFile(RUN_BANS_FILE_NAME, c.text);
    LoadRunBans();
    EXPECT_EQ(RunBans().size(), c.used);
    EXPECT_EQ(FileText(std::string(RUN_BANS_FILE_NAME) + ".bad"), c.text);
    std::string log = LogText();
    EXPECT_NE(log.find("'kalvorn.bans' is damaged: kept as 'kalvorn.bans.bad': " + std::to_string(c.used) +
                       " run-time bans of it are used\n"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(std::string(c.said) + "\n"), std::string::npos) << log.substr(0, 2000);
    // The sound bans are on disk again, and read back whole.
    ResetRunBansForTesting();
    ClearLog();
    LoadRunBans();
    EXPECT_EQ(RunBans().size(), c.used);
    EXPECT_NE(LogText().find(std::to_string(c.used) + " run-time bans read from 'kalvorn.bans'"), std::string::npos);
  }
}

// A damaged file that cannot be kept aside is said to be so, since the next
// ban rewrites it without the lines it refused.
TEST_F(RunBansTest, ADamagedFileThatCannotBeKeptAsideIsSaidToBeSo) {
  std::string aside = std::string(RUN_BANS_FILE_NAME) + ".bad";
  std::filesystem::remove_all(aside);
  std::filesystem::create_directory(aside);
  std::filesystem::create_directory(aside + "/full");
  WriteFile(RUN_BANS_FILE_NAME, "kalvorn-bans 1\naddress\t10.9.9.300\t5\t\naddress\t10.1.*.*\t5\tspam\nend\n");
  LoadRunBans();
  EXPECT_EQ(RunBans().size(), 1u);
  EXPECT_NE(LogText().find("'kalvorn.bans' is damaged and could not be kept as 'kalvorn.bans.bad': 1 run-time bans of "
                           "it are used; the next ban given or lifted writes it without the lines refused\n"),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("'kalvorn.bans' line 2 refused: not an address pattern\n"), std::string::npos);
  std::filesystem::remove_all(aside);
}

}  // namespace

namespace {

// A ban of one address drops that address's listed and pending servers
// through the lists' chains, without a sweep of either list; a wider one
// sweeps. Either way what it covers goes and the rest stays.
TEST_F(RunBansTest, ABanOfOneAddressDropsItsServersWithoutASweep) {
  gameList.limit = 1 << 20;
  ListServers(600, 20000, "Listed ");  // 10.0.x.y, one port each
  ListServers(3, 40000, "Same ");      // 10.0.0.1 to 10.0.0.3 again
  ServerAddress waiting;
  waiting.ip = MakeIp(10, 0, 0, 2);
  waiting.port = 0x4242;
  pendingList.Add(waiting, platform::Ticks(), nullptr, 4242);
  struct Case {
    const char* pattern;
    bool sweeps;
    int dropped;
    int listedLeft;
  } const cases[] = {
      {"10.0.0.2", false, 3, 601},  // two listed, one pending
      {"10.0.0.77", false, 1, 600},
      {"10.0.1.*", true, 256, 344},
      {"10.0.0.2", false, 0, 344},  // given again: refused, nothing more goes
  };
  for (const Case& c : cases) {
    size_t before = BanSweepsBegun();
    int dropped = -1;
    GiveBan(c.pattern, "", &dropped);
    EXPECT_EQ(BanSweepsBegun() != before, c.sweeps) << c.pattern;
    EXPECT_EQ(dropped, c.dropped) << c.pattern;
    EXPECT_EQ(gameList.Count(), c.listedLeft) << c.pattern;
  }
  EXPECT_EQ(pendingList.Count(), 0);
}

}  // namespace

// A wildcard or name ban drops what it covers through the sweep, a slice a
// pass: its answer, the same words as ever, waits for the count, while
// the ban is in force at once; a ban covering few servers answers at once.
TEST_F(RunBansTest, ABansAnswerWaitsForTheSweepOfWhatItCovers) {
  gameList.limit = 1 << 20;
  const int listed = static_cast<int>(3 * BAN_SWEEP_SLICE);
  const struct {
    const char* request;
    const char* said;
    int servers;
  } cases[] = {
      {"ban 10.*.*.*", "Banned 10.*.*.*: %d servers dropped.\n", listed},
      {"ban --name casino*", "Banned the name casino*: %d servers dropped.\n", listed},
      {"ban 10.0.*.*", "Banned 10.0.*.*: %d servers dropped.\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ResetRunBansForTesting();
    banList.Clear();
    gameList.Clear();
    ClearLog();
    ListServers(c.servers, 20000, "Casino ");
    ControlAnswer answer;
    Stdout([&] { answer = AnswerControl(c.request, 1); });
    char expected[128];
    std::snprintf(expected, sizeof expected, c.said, c.servers);
    if (c.servers < static_cast<int>(BAN_SWEEP_SLICE)) {
      EXPECT_EQ(answer.text, std::string("OK\n") + expected);
      EXPECT_EQ(answer.list, nullptr);
      continue;
    }
    EXPECT_EQ(answer.text, "");
    ASSERT_NE(answer.list, nullptr);
    EXPECT_FALSE(answer.list->done);
    EXPECT_EQ(LogText().find("given at run time"), std::string::npos);
    int passes = 1;
    Stdout([&] {
      while (BanSweepSlice()) ++passes;
    });
    EXPECT_GE(passes, 3);
    ASSERT_TRUE(answer.list->done);
    EXPECT_EQ(answer.list->body, std::string("OK\n") + expected);
    EXPECT_NE(LogText().find("given at run time: " + std::to_string(c.servers) + " servers dropped"),
              std::string::npos);
    EXPECT_EQ(gameList.Count(), 0);
  }
}

namespace {

// A bans file holding `count` address bans 10.1.x.y, given `reason`.
std::string AddressBans(size_t count, const std::string& reason) {
  std::string text = "kalvorn-bans 1\n";
  for (size_t i = 0; i < count; ++i) {
    text += "address\t10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + "\t5\t" + reason + "\n";
  }
  return text + "end\n";
}

ServerAddress Nth(size_t i) { return PatternAddress("10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255)); }

class BanReading : public MasterTest {
 protected:
  static constexpr size_t COUNT = 3 * BAN_REAPPLY_SLICE + 5;
  void SetUp() override {
    MasterTest::SetUp();
    WriteFile(RUN_BANS_FILE_NAME, AddressBans(COUNT, "old"));
    Stdout([] { LoadRunBans(); });
    Read("BAN_ADDRESS: 10.8.8.8\n");
    while (ApplyRunBansSlice()) {
    }
  }
  void Read(const std::string& bans) {
    WriteFile("KALVORN.CFG", bans);
    Stdout([] { ReadConfig(); });
  }
  // kalvorn-ctl reload of a file that bans 10.9.9.9.
  ControlAnswer AskToReload() {
    WriteFile("KALVORN.CFG", "BAN_ADDRESS: 10.9.9.9\n");
    ControlAnswer answer;
    Stdout([&] { answer = AnswerControl("reload", 1); });
    return answer;
  }
  // Every run-time ban and `also` in force, `gone` not, the counts telling
  // no less than what is in force.
  static void ExpectInForce(const char* also, const char* gone, size_t runTime = COUNT) {
    for (size_t i = 0; i < runTime; ++i) {
      ASSERT_TRUE(banList.Match(Nth(i))) << i;
    }
    EXPECT_TRUE(banList.Match(PatternAddress(also)));
    if (gone != nullptr) {
      EXPECT_FALSE(banList.Match(PatternAddress(gone)));
    }
    EXPECT_GE(static_cast<size_t>(banList.Count()), runTime + 1);
  }
};

// A reading puts the run-time bans in its list a slice a pass; meanwhile
// every ban in force stays so, and the file's new pattern is in force at
// once; the list built then takes over, as a reading in one pass made it:
// the file's patterns, then the run-time bans, marked as such.
TEST_F(BanReading, TheRunTimeBansAreInForceThroughEverySlice) {
  Read("BAN_ADDRESS: 10.9.9.9\n");
  ASSERT_TRUE(RunBansBeingApplied());
  size_t slices = 1;
  do {
    ExpectInForce("10.9.9.9", nullptr);
    ++slices;
  } while (ApplyRunBansSlice());
  EXPECT_EQ(slices, COUNT / BAN_REAPPLY_SLICE + 1);
  ExpectInForce("10.9.9.9", "10.8.8.8");
  EXPECT_EQ(static_cast<size_t>(banList.Count()), COUNT + 1);
  EXPECT_STREQ(banList.Head()->name, "run time: old");
  const ServerEntry* last = banList.Head();
  while (last->next != nullptr) last = last->next;
  EXPECT_STREQ(last->name, "none");
  EXPECT_NE(LogText().find("Server 10.1.0.0:0 banned"), std::string::npos);
}

// What comes while the list is built: another reading starts it again;
// a ban given is in force at once and kept; a ban lifted leaves at once
// and is not brought back; a ban given again takes its new reason.
TEST_F(BanReading, WhatComesMeanwhileHoldsOnceTheListTakesOver) {
  Read("BAN_ADDRESS: 10.9.9.9\n");
  ASSERT_TRUE(ApplyRunBansSlice());
  int dropped = 0;
  ASSERT_EQ(GiveBan("10.7.*.*", "new", &dropped), BanResult::kDone);
  ASSERT_EQ(LiftBan("10.1.0.1"), BanResult::kDone);
  ASSERT_EQ(LiftBan("10.1.0.100"), BanResult::kDone);
  RunBan again{false, "10.1.0.0", 9, "again", ""};
  ASSERT_EQ(TakeRunBan(again), BanResult::kDone);
  Read("BAN_ADDRESS: 10.6.6.6\n");
  ASSERT_TRUE(RunBansBeingApplied());
  EXPECT_TRUE(banList.Match(PatternAddress("10.6.6.6")));
  while (ApplyRunBansSlice()) {
    EXPECT_TRUE(banList.Match(PatternAddress("10.7.1.1")));
  }
  EXPECT_TRUE(banList.Match(PatternAddress("10.6.6.6")));
  EXPECT_FALSE(banList.Match(PatternAddress("10.9.9.9")));
  EXPECT_FALSE(banList.Match(PatternAddress("10.8.8.8")));
  EXPECT_TRUE(banList.Match(PatternAddress("10.7.1.1")));
  EXPECT_FALSE(banList.Match(PatternAddress("10.1.0.1")));
  EXPECT_FALSE(banList.Match(PatternAddress("10.1.0.100")));
  EXPECT_EQ(static_cast<size_t>(banList.Count()), COUNT - 2 + 1 + 1);
  EXPECT_STREQ(banList.Find(PatternAddress("10.1.0.0"))->name, "run time: again");
}

// A broader ban lifted while a reading puts the bans back, before the
// building reached it or after: the narrower one it covered holds in the
// list in force and in the one built.
TEST_F(BanReading, ANarrowerBanHoldsOnceTheBroaderIsLiftedMidReading) {
  int dropped = 0;
  ASSERT_EQ(GiveBan("10.7.*.*", "", &dropped), BanResult::kDone);
  ASSERT_EQ(GiveBan("10.7.1.1", "narrow", &dropped), BanResult::kDone);
  // Given after them, so that a building can be past them and not done.
  for (int i = 0; i < 2 * static_cast<int>(BAN_REAPPLY_SLICE); ++i) {
    ASSERT_EQ(GiveBan("10.5.0." + std::to_string(i), "", &dropped), BanResult::kDone);
  }
  const size_t slicesBefore[] = {(COUNT + 2) / BAN_REAPPLY_SLICE + 1, 1};
  for (size_t slices : slicesBefore) {
    Read("BAN_ADDRESS: 10.9.9.9\n");
    for (size_t taken = 1; taken < slices; ++taken) ASSERT_TRUE(ApplyRunBansSlice()) << slices;
    ASSERT_TRUE(RunBansBeingApplied());
    ASSERT_EQ(LiftBan("10.7.*.*"), BanResult::kDone);
    do {
      ASSERT_TRUE(banList.Match(PatternAddress("10.7.1.1"))) << slices;
      ASSERT_FALSE(banList.Match(PatternAddress("10.7.1.2"))) << slices;
    } while (ApplyRunBansSlice());
    EXPECT_TRUE(banList.Match(PatternAddress("10.7.1.1"))) << slices;
    EXPECT_STREQ(banList.Find(PatternAddress("10.7.1.1"))->name, "run time: narrow");
    ASSERT_EQ(GiveBan("10.7.*.*", "", &dropped), BanResult::kDone);
  }
}

// kalvorn-ctl reload answers once the last run-time ban is back in force,
// with every line of the reading, those of the later slices too.
TEST_F(BanReading, AReloadAnswerWaitsForTheLastRunTimeBan) {
  ControlAnswer answer = AskToReload();
  EXPECT_EQ(answer.text, "");
  ASSERT_NE(answer.list, nullptr);
  EXPECT_FALSE(answer.list->done);
  Stdout([] {
    while (ApplyRunBansSlice()) {
    }
  });
  ASSERT_TRUE(answer.list->done);
  const std::string& body = answer.list->body;
  EXPECT_EQ(body.rfind("OK\n", 0), 0u);
  EXPECT_NE(body.find("Server 10.9.9.9:0 banned"), std::string::npos);
  size_t last = body.find("Server 10.1.0." + std::to_string(COUNT - 1) + ":0 banned");
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(body.find("command:"), std::string::npos);
  EXPECT_LT(body.find("Server 10.1.0.0:0 banned"), last);
}

// A second reading while the first one's run-time bans are put back, by a
// signal or by another client: the first client's answer still carries
// the lines of every run-time ban, the later ones from the second reading.
TEST_F(BanReading, AReloadAnswerKeepsItsLinesThroughASecondReading) {
  struct Case {
    const char* second;
    bool byClient;
  } const cases[] = {{"SIGHUP", false}, {"another reload", true}};
  for (const Case& c : cases) {
    WriteFile("KALVORN.CFG", "BAN_ADDRESS: 10.9.9.9\n");
    ControlAnswer first, second;
    Stdout([&] { first = AnswerControl("reload", 1); });
    ASSERT_NE(first.list, nullptr) << c.second;
    ASSERT_TRUE(ApplyRunBansSlice()) << c.second;
    Stdout([&] {
      if (c.byClient) {
        second = AnswerControl("reload", 2);
      } else {
        ReadConfig();
      }
      while (ApplyRunBansSlice()) {
      }
    });
    ASSERT_TRUE(first.list->done) << c.second;
    for (const ControlAnswer* answer : {&first, &second}) {
      if (answer->list == nullptr) continue;
      const std::string& body = answer->list->body;
      EXPECT_EQ(body.rfind("OK\n", 0), 0u) << c.second;
      EXPECT_NE(body.find("Server 10.1.0." + std::to_string(COUNT - 1) + ":0 banned"), std::string::npos)
          << c.second << (answer == &first ? ", the first answer" : ", the second") << ":\n"
          << body;
    }
  }
}

// Readings that keep coming while a reload client waits (a SIGHUP storm)
// each start the put-back again; the waiting answer must not take every
// restarted slice's lines, or it grows with the number of readings.
TEST_F(BanReading, AWaitingReloadAnswerDoesNotGrowWithEveryLaterReading) {
  ControlAnswer first = AskToReload();
  ASSERT_NE(first.list, nullptr);
  constexpr int READINGS = 50;
  Stdout([&] {
    for (int i = 0; i < READINGS; ++i) {
      ASSERT_TRUE(ApplyRunBansSlice());
      ReadConfig();
    }
    while (ApplyRunBansSlice()) {
    }
  });
  ASSERT_TRUE(first.list->done);
  const std::string& body = first.list->body;
  // The first ban of the second slice: each reading's later slices are
  // the ones written into the waiting answer.
  const std::string line = "Server 10.1.0." + std::to_string(BAN_REAPPLY_SLICE) + ":0 banned\n";
  size_t times = 0;
  for (size_t at = body.find(line); at != std::string::npos; at = body.find(line, at + 1)) ++times;
  EXPECT_LE(times, 2u) << "in an answer of " << body.size() << " bytes";
  EXPECT_NE(body.find("Server 10.1.0." + std::to_string(COUNT - 1) + ":0 banned"), std::string::npos);
}

// A reload client closed at its time limit while the run-time bans are put
// back: its answer and the lines gathered in it go at once, not when the
// building ends (a storm of readings can put that off for ever), and the
// building goes on without it.
TEST_F(BanReading, AClosedReloadClientsAnswerGoesAtOnce) {
  ControlAnswer answer = AskToReload();
  ASSERT_NE(answer.list, nullptr);
  Stdout([] { ASSERT_TRUE(ApplyRunBansSlice()); });
  std::weak_ptr<const ListAnswer> kept = answer.list;
  answer.list.reset();
  EXPECT_TRUE(kept.expired());
  Stdout([] {
    ReadConfig();
    while (ApplyRunBansSlice()) {
    }
  });
  EXPECT_FALSE(RunBansBeingApplied());
  ExpectInForce("10.9.9.9", "10.8.8.8");
}

// A building whose slice ends on the last run-time ban, lifted before the
// next slice, stands at the end of their list; a ban given then goes in
// before that end, and the list that takes over holds it all the same, as
// the waiting reload answer holds its line.
TEST_F(BanReading, ABanGivenOnceTheBuildingIsPastTheLastHolds) {
  for (size_t i = COUNT - 4; i < COUNT; ++i) ASSERT_EQ(LiftBan("10.1.0." + std::to_string(i)), BanResult::kDone);
  ControlAnswer answer = AskToReload();
  ASSERT_NE(answer.list, nullptr);
  Stdout([] {
    for (size_t taken = BAN_REAPPLY_SLICE; taken + BAN_REAPPLY_SLICE < COUNT - 4; taken += BAN_REAPPLY_SLICE) {
      ASSERT_TRUE(ApplyRunBansSlice());
    }
  });
  ASSERT_EQ(LiftBan("10.1.0." + std::to_string(COUNT - 5)), BanResult::kDone);
  int dropped = 0;
  ASSERT_EQ(GiveBan("10.4.4.4", "late", &dropped), BanResult::kDone);
  ASSERT_TRUE(RunBansBeingApplied());
  Stdout([] {
    while (ApplyRunBansSlice()) {
    }
  });
  ASSERT_NE(banList.Find(PatternAddress("10.4.4.4")), nullptr);
  EXPECT_STREQ(banList.Find(PatternAddress("10.4.4.4"))->name, "run time: late");
  ASSERT_TRUE(answer.list->done);
  EXPECT_NE(answer.list->body.find("Server 10.4.4.4:0 banned"), std::string::npos) << answer.list->body;
}

}  // namespace

namespace {

// Two waiting answers, readings restarting the building,
// and a give/lift at the end of the list; each answer holds every line of
// the bans put back after its reading returned once and only once, and the
// list taking over holds every ban.
size_t Times(const std::string& body, const std::string& line) {
  size_t times = 0;
  for (size_t at = body.find(line); at != std::string::npos; at = body.find(line, at + 1)) ++times;
  return times;
}

TEST_F(BanReading, EveryWaitingAnswerTakesEachLineOnceThroughRestartsAndTheEnd) {
  ControlAnswer first = AskToReload();
  ASSERT_NE(first.list, nullptr);
  ControlAnswer second;
  Stdout([&] {
    ASSERT_TRUE(ApplyRunBansSlice());
    ASSERT_TRUE(ApplyRunBansSlice());
    second = AnswerControl("reload", 2);  // restarts the building at the first ban
  });
  ASSERT_NE(second.list, nullptr);
  Stdout([&] { ASSERT_TRUE(ApplyRunBansSlice()); });
  // Lift the last ban, give two, lift one of them, give another.
  ASSERT_EQ(LiftBan("10.1.0." + std::to_string(COUNT - 1)), BanResult::kDone);
  int dropped = 0;
  ASSERT_EQ(GiveBan("10.4.4.4", "late", &dropped), BanResult::kDone);
  ASSERT_EQ(GiveBan("10.4.4.5", "late", &dropped), BanResult::kDone);
  ASSERT_EQ(LiftBan("10.4.4.4"), BanResult::kDone);
  Stdout([&] {
    ReadConfig();  // a third reading, SIGHUP-like
    ASSERT_TRUE(ApplyRunBansSlice());
  });
  ASSERT_EQ(GiveBan("10.4.4.6", "late", &dropped), BanResult::kDone);
  Stdout([] {
    while (ApplyRunBansSlice()) {
    }
  });
  ASSERT_TRUE(first.list->done);
  ASSERT_TRUE(second.list->done);
  for (const char* kept : {"10.4.4.5", "10.4.4.6"}) {
    EXPECT_NE(banList.Find(PatternAddress(kept)), nullptr) << kept;
  }
  EXPECT_EQ(banList.Find(PatternAddress("10.4.4.4")), nullptr);
  for (const ControlAnswer* answer : {&first, &second}) {
    const std::string& body = answer->list->body;
    for (size_t i = 0; i + 1 < COUNT; ++i) {
      std::string line = "Server 10.1.0." + std::to_string(i) + ":0 banned\n";
      EXPECT_EQ(Times(body, line), 1u) << i << (answer == &first ? " first" : " second") << "\n" << body;
    }
    EXPECT_EQ(Times(body, "Server 10.4.4.5:0 banned\n"), 1u) << body;
    EXPECT_EQ(Times(body, "Server 10.4.4.6:0 banned\n"), 1u) << body;
    EXPECT_EQ(Times(body, "Server 10.4.4.4:0 banned\n"), 0u) << body;
  }
}

}  // namespace
