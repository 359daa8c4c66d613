/*
 * Checks that the server list survives a restart: what is saved to kalvorn.state comes back in the
 * same order and with its age, less what time, bans and limits take out. The round-trip tests fill
 * the global gameList, save it whole or in slices, empty it with Clear to stand for the restart,
 * and then call LoadState. Clear has to come between the two, or entries still listed would hide
 * what the file gave. Other tests write the file by hand to try damaged or oversized input.
 */
#include "registry/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "registry/server_list.h"

namespace {

class StateFileTest : public MasterTest {
 protected:
  // Puts a server straight into gameList as online, with no challenge first. The entry is stamped
  // with clock.now, so advancing the clock between calls is what gives servers different ages. The
  // port is stored in network order.
  void List(const char* ip, uint16_t port, const char* name) {
    ServerAddress address;
    platform::ParseAddress(ip, &address.ip);
    address.port = platform::HostToNet16(port);
    gameList.Add(address, clock.now, name, STATUS_ONLINE);
  }
  // The table shows id, name, address and port but no times, so equal tables prove order and
  // content, not age.
  std::string Table() {
    return Stdout([] { gameList.Show(); });
  }
};

TEST_F(StateFileTest, ARestartListsTheSameServersInTheSameOrder) {
  List("10.0.0.1", 27960, "first");
  clock.Advance(120000);
  List("10.0.0.2", 27961, "");
  List("10.0.0.3", 2222, "third one");
  std::string before = Table();
  ASSERT_TRUE(SaveState("kalvorn.state"));
  gameList.Clear();

  LoadState("kalvorn.state");
  EXPECT_EQ(Table(), before);
  EXPECT_EQ(LogLines().back(), "Restored 3 servers from kalvorn.state");
  // They keep their age: the first was heard two minutes before the others.
  clock.Advance(Settings.timeoutMs - 120000 + 1000);
  // With a time-out of 300 s the clock moves on 181 s after the load, making the first server 301
  // s old and the other two 181 s. Only the first expires, and its 301 s count as 5 whole minutes
  // online. Had the load stamped entries afresh, none would expire here.
  gameList.Expire(clock.now, Settings.timeoutMs);
  EXPECT_EQ(gameList.Count(), 2);
  EXPECT_EQ(LogLines().back(), "Server 10.0.0.1:27960 offline: minutes online 5");
}

// The save while the master serves walks the list a slice a pass: a
// server that leaves before the walk reaches it is not in the file, one
// that comes meanwhile is not either, and the file is whole and ordered.
TEST_F(StateFileTest, ASaveTakenInSlicesHoldsTheServersThatStayed) {
  // Three full slices, so that one is written before the list changes and two remain.
  const int count = static_cast<int>(3 * SAVE_SLICE_ENTRIES);
  ListServers(count);
  StartSavingState("kalvorn.state");
  ASSERT_TRUE(SaveStateSlice());
  // The walk stands at the entry after the first slice: it leaves, and so
  // does one further on and one already visited; one comes.
  const ServerEntry* at = gameList.Head();
  for (size_t i = 0; i < SAVE_SLICE_ENTRIES; ++i) at = at->next;
  // The addresses are copied before anything is removed, because the entries that at and its
  // successors point to do not outlive their removal.
  ServerAddress gone[] = {gameList.Head()->address, at->address, at->next->next->address};
  for (const ServerAddress& address : gone) gameList.RemoveAddress(address);
  List("10.200.0.1", 1, "newcomer");
  int slices = 0;
  // SaveStateSlice returns true while more is left, so the call that finishes the file returns
  // false and still counts as a slice.
  do ++slices;
  while (SaveStateSlice());
  EXPECT_EQ(slices, 2);  // the 2,046 entries left
  EXPECT_FALSE(SavingState());

  std::vector<ServerAddress> expected;
  // New servers go to the head, so the newcomer is skipped by starting at the second entry.
  for (const ServerEntry* e = gameList.Head()->next; e != nullptr; e = e->next) expected.push_back(e->address);
  // The old head was written in the first slice before it left, so it is still expected, and
  // first.
  expected.insert(expected.begin(), gone[0]);
  gameList.Clear();
  LoadState("kalvorn.state");
  // Three servers left, but only the two the walk had not reached are absent: 1,024 written at
  // first plus 2,046 later make 3,070.
  ASSERT_EQ(gameList.Count(), count - 2);
  size_t i = 0;
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next, ++i) {
    ASSERT_EQ(e->address.ip, expected[i].ip) << i;
    ASSERT_EQ(e->address.port, expected[i].port) << i;
  }
}

TEST_F(StateFileTest, ServersNotHeardWithinTheTimeOutAreNotListedAgain) {
  List("10.0.0.1", 27960, "old");
  clock.Advance(Settings.timeoutMs - 5000);
  List("10.0.0.2", 27960, "new");
  ASSERT_TRUE(SaveState("kalvorn.state"));
  gameList.Clear();
  // Lowered after the save and before the load, since ages are held against the setting in force
  // at the load: "old" is 295 s old and goes, "new" has just been heard and stays. Both were
  // within the time-out when saved.
  Settings.timeoutMs = 10000;
  LoadState("kalvorn.state");
  EXPECT_EQ(gameList.Count(), 1);
  EXPECT_STREQ(gameList.Head()->name, "new");
}

TEST_F(StateFileTest, AMissingFileIsSilentAndADamagedOneIsIgnoredWhole) {
  LoadState("kalvorn.state");
  EXPECT_TRUE(LogLines().empty());

  const std::string good = "kalvorn-state 1\n2\n10.0.0.1 5 100 100 a\n10.0.0.2 6 100 100 b\nend\n";
  static const struct {
    std::string text;
    // The line the log must name, counted from 1. A file that stops early is reported at the line
    // after its last: with a count of 2 and one server, three lines are there and the fourth is
    // missing.
    int line;
  } cases[] = {
      {"something else\n", 1},
      {"kalvorn-state 1\nmany\n", 2},
      {"kalvorn-state 1\n2\n10.0.0.1 5 100 100 a\n", 4},
      {"kalvorn-state 1\n2\n10.0.0.1 5 100 100 a\n10.0.0.300 6 100 100 b\nend\n", 4},
      {"kalvorn-state 1\n2\n10.0.0.1 5 100 100 a\n10.0.0.2 65536 100 100 b\nend\n", 4},
      {"kalvorn-state 1\n2\n10.0.0.1 5 100 100 a\n10.0.0.2 6 100\nend\n", 4},
      {"kalvorn-state 1\n1\n10.0.0.1 5 100 100 " + std::string(32, 'n') + "\nend\n", 3},
      {"kalvorn-state 1\n1\n10.0.0.1 5 100 100 a\nend\nextra\n", 5},
      {good.substr(0, good.size() - 4), 5},
  };
  for (const auto& c : cases) {
    WriteFile("kalvorn.state", c.text);
    LoadState("kalvorn.state");
    EXPECT_EQ(gameList.Count(), 0) << c.text;
    EXPECT_EQ(LogLines().back(), "Ignoring kalvorn.state: not a state file or damaged at line " +
                                     std::to_string(c.line) + "; kept as kalvorn.state.bad")
        << c.text;
    // Set aside whole, replacing an older one; the next save cannot touch it.
    EXPECT_FALSE(std::filesystem::exists("kalvorn.state")) << c.text;
    std::ifstream aside("kalvorn.state.bad");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), c.text);
  }
}

TEST_F(StateFileTest, NoMoreIsRestoredThanAReplyCanCarry) {
  std::string text = "kalvorn-state 1\n100000\n";
  // Current times, so that no entry is left out for its age.
  int64_t now = platform::WallClockSeconds();
  for (int i = 0; i < 100000; ++i) {
    text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
            " 27960 " + std::to_string(now) + " " + std::to_string(now) + " s\n";
  }
  text += "end\n";
  WriteFile("kalvorn.state", text);
  gameList.limit = 100;
  LoadState("kalvorn.state");
  EXPECT_EQ(gameList.Count(), 74204);
  EXPECT_EQ(LogLines().back(), "Restored 74204 servers from kalvorn.state");
}

TEST_F(StateFileTest, SpecialFilesAreNotRead) {
  ASSERT_EQ(mkfifo("kalvorn.state", 0600), 0);  // would block a reader for ever
  LoadState("kalvorn.state");
  EXPECT_EQ(gameList.Count(), 0);
}

TEST_F(StateFileTest, RestoredServersMeetTheBansAndTheLimitInForce) {
  List("10.0.0.1", 1, "a");
  List("10.0.0.1", 2, "b");
  List("10.0.0.1", 3, "c");
  List("10.0.0.9", 4, "banned");
  ASSERT_TRUE(SaveState("kalvorn.state"));
  gameList.Clear();
  ServerAddress pattern;
  pattern.ip = MakeIp(10, 0, 0, 9);
  banList.Add(pattern, clock.now, nullptr, STATUS_BANNED);
  // The ban and the limit are set after the save, so all four servers are in the file and it is
  // the load that must turn away the banned one and the third from 10.0.0.1.
  gameList.limit = 2;
  LoadState("kalvorn.state");
  // Newest first, as saved: the two newest from 10.0.0.1 stay.
  EXPECT_EQ(Table(), Stdout([] {
              std::printf("\nid    name                           address          port\n");
              std::printf("----------------------------------------------------------\n");
              std::printf("1     c                              10.0.0.1         3\n");
              std::printf("2     b                              10.0.0.1         2\n");
            }));
}

}  // namespace
