#include "registry/ban_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "fakes/fakes.h"
#include "platform/udp.h"
#include "registry/name_bans.h"
#include "registry/server_list.h"

namespace {

class BanSweep : public MasterTest {
 protected:
  // Reads KALVORN.CFG holding `bans` (and nothing else that matters).
  void Read(const std::string& bans) {
    WriteFile("KALVORN.CFG", bans);
    Stdout([] { ReadConfig(); });
  }
  static int Listed(const char* prefix) {
    int count = 0;
    for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) {
      count += std::string(e->name).rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  }
};

// More servers than a slice holds: the reading drops what its new patterns
// cover over several passes, and a reading that changes nothing walks
// nothing, in whatever order it writes the same patterns.
TEST_F(BanSweep, AReadingSweepsOnlyWhenThePatternsChangedAndInSlices) {
  gameList.limit = 1 << 20;
  Read("BAN_NAME: *?x?y*\nBAN_ADDRESS: 10.9.9.9\n");
  ListServers(2000, 20000, "Casino ");
  ListServers(2000, 30000, "Honest ");
  while (BanSweepSlice()) {
  }
  size_t begun = BanSweepsBegun();

  Read("BAN_ADDRESS: 10.9.9.9\nBAN_NAME: *?x?y*\n");
  EXPECT_EQ(BanSweepsBegun(), begun);
  EXPECT_FALSE(BanSweepUnderWay());

  Read("BAN_ADDRESS: 10.9.9.9\nBAN_NAME: *?x?y*\nBAN_NAME: c?s*\n");
  EXPECT_EQ(BanSweepsBegun(), begun + 1);
  ASSERT_TRUE(BanSweepUnderWay());  // the first slice was taken at once
  EXPECT_GT(Listed("Casino "), 0);
  int slices = 1;
  while (BanSweepSlice()) ++slices;
  EXPECT_GE(slices, static_cast<int>(4000 / BAN_SWEEP_SLICE));
  EXPECT_EQ(Listed("Casino "), 0);
  EXPECT_EQ(Listed("Honest "), 2000);
  EXPECT_NE(LogText().find("dropped: its name matches BAN_NAME c?s*"), std::string::npos);

  // An address pattern changed: the pending servers it covers go too.
  ServerAddress waiting;
  waiting.ip = MakeIp(10, 0, 0, 7);
  waiting.port = platform::HostToNet16(40000);
  pendingList.Add(waiting, platform::Ticks(), nullptr, 4242);
  Read("BAN_ADDRESS: 10.0.0.*\nBAN_NAME: *?x?y*\nBAN_NAME: c?s*\n");
  EXPECT_EQ(BanSweepsBegun(), begun + 2);
  while (BanSweepSlice()) {
  }
  EXPECT_EQ(pendingList.Count(), 0);
  EXPECT_EQ(Listed("Honest "), 2000 - 255);  // 10.0.0.1 to 10.0.0.255
}

// A sweep begun again while one is under way reaches every server, and
// tells each that asked how many servers it dropped.
TEST_F(BanSweep, ASweepBegunAgainCoversTheWholeListAndTellsEveryone) {
  gameList.limit = 1 << 20;
  ListServers(3000, 20000, "Casino ");
  std::vector<int> told;
  AddFileNameBan("casino 1*");
  StartBanSweep([&](int dropped) { told.push_back(dropped); });
  ASSERT_TRUE(BanSweepUnderWay());
  AddFileNameBan("casino 2*");
  StartBanSweep([&](int dropped) { told.push_back(dropped); });
  while (BanSweepSlice()) {
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], told[1]);
  EXPECT_EQ(Listed("Casino 1"), 0);
  EXPECT_EQ(Listed("Casino 2"), 0);
  EXPECT_EQ(gameList.Count(), 3000 - 1111 - 1111);
  ClearFileNameBans();
}

}  // namespace
