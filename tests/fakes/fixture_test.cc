// The fixture's promise: whatever a test leaves in any layer, the next one
// starts as the master does.
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/settings.h"
#include "fakes/fakes.h"
#include "platform/ticks.h"
#include "protocol/stats.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_address.h"
#include "registry/server_events.h"
#include "registry/server_list.h"
#include "reports/history.h"

namespace {

// Leaves state behind in several layers, then runs the fixture's two halves by hand, so the checks
// see what a following test would see. The framework still calls TearDown once more at the end.
TEST_F(MasterTest, EveryLayerIsAsAtStartForTheNextTest) {
  int dropped = 0;
  GiveBan("10.1.1.1", "left behind", &dropped);
  GiveNameBan("*cheat*", "left behind", &dropped);
  AddFileNameBan("*spam*");
  const ServerAddress address{0, 27910, MakeIp(10, 2, 2, 2)};
  NoteServerEvent(address, EventKind::kExpired);
  stats.received = 5;
  SampleHistoryIfDue(platform::Ticks());
  gameList.limit = 3;
  Settings.port = 1234;
  configFileName = "elsewhere.cfg";
  TearDown();
  SetUp();
  EXPECT_TRUE(RunBans().empty());
  // Both names match a glob given above, one as a run-time ban and one as a file ban, so null
  // shows that each kind was dropped.
  EXPECT_EQ(MatchingNameBan("a cheat server"), nullptr);
  EXPECT_EQ(MatchingNameBan("spam here"), nullptr);
  EXPECT_TRUE(ServerEventsOf(address.ip, address.port).empty());
  EXPECT_EQ(stats.received, 0u);
  // An empty array shows that the sample asked for above did not survive.
  EXPECT_NE(HistoryJson().find("\"samples\":[]"), std::string::npos) << HistoryJson();
  EXPECT_EQ(gameList.limit, ServerList::DEFAULT_LIMIT);
  EXPECT_EQ(Settings.port, 0);
  EXPECT_EQ(configFileName, "KALVORN.CFG");
}

}  // namespace
