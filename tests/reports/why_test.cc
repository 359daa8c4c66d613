/*
 * Checks the answers to why a server is or is not listed. WhyText and WhyJson draw on the listed
 * servers, the pending challenges, the bans in force and a fixed-size table of past events, so the
 * tests put servers and events straight into these and then ask. Events come from NoteServerEvent
 * or as a side effect of expiring a challenge or giving a ban. All of this is global state, which
 * is why the fixture empties the events and bans before each test.
 */
#include "reports/why.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "registry/run_bans.h"
#include "registry/server_events.h"
#include "registry/server_list.h"

namespace {

// The text with every "HH:MM:SS" as "T".
std::string Clockless(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "T");
}

class WhyTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    ClearServerEventsForTesting();
    ResetRunBansForTesting();
  }
  // Builds the key that the lists and the event table share, with the port in network order.
  static ServerAddress At(const char* ip, uint16_t port) {
    ServerAddress address;
    platform::ParseAddress(ip, &address.ip);
    address.port = platform::HostToNet16(port);
    return address;
  }
};

TEST_F(WhyTest, EverySentenceNamesItsCauseAndTime) {
  // Times are the clock's; the sentences are compared with each as "T".
  const std::string now = "T";
  gameList.Add(At("10.0.0.1", 27960), platform::Ticks(), "Listed", STATUS_ONLINE);
  pendingList.Add(At("10.0.0.2", 27960), platform::Ticks(), nullptr, 1234);
  NoteServerEvent(At("10.0.0.3", 27960), EventKind::kRefusedServerLimit, 15);
  NoteServerEvent(At("10.0.0.4", 27960), EventKind::kRefusedNetworkLimit, 8);
  NoteServerEvent(At("10.0.0.5", 27960), EventKind::kRefusedName, 0, "*casino*");
  NoteServerEvent(At("10.0.0.6", 27960), EventKind::kAbandoned, 3);
  NoteServerEvent(At("10.0.0.7", 27960), EventKind::kWithheld);
  NoteServerEvent(At("10.0.0.8", 27960), EventKind::kExpired, 300);
  NoteServerEvent(At("10.0.0.9", 27960), EventKind::kRemoved);
  int dropped = 0;
  GiveBan("10.1.*.*", "spam wave", &dropped);
  clock.Advance(8000);
  struct Case {
    const char* where;
    std::string said;
  } const cases[] = {
      {"10.0.0.1", "10.0.0.1:27960: listed since " + now + ", last heard 8 s ago\n"},
      {"10.0.0.2:27960", "10.0.0.2:27960: challenged at " + now + ", no answer yet\n"},
      {"10.0.0.3",
       "10.0.0.3:27960: refused at " + now + ": 15 servers already listed from 10.0.0.3 (SERVER_LIMIT 15)\n"},
      {"10.0.0.4",
       "10.0.0.4:27960: refused at " + now + ": 8 servers already listed from 10.0.0.0/24 (NETWORK_LIMIT 8)\n"},
      {"10.0.0.5", "10.0.0.5:27960: refused at " + now + ": its name matches BAN_NAME *casino*\n"},
      {"10.0.0.6", "10.0.0.6:27960: verification abandoned after 3 wrong keys at " + now + "\n"},
      {"10.0.0.7", "10.0.0.7:27960: challenge withheld at " + now + ": this address's challenge budget was spent\n"},
      {"10.0.0.8", "10.0.0.8:27960: expired at " + now + " after 300 s without a heartbeat\n"},
      {"10.0.0.9", "10.0.0.9:27960: removed by an operator at " + now + "\n"},
      {"10.1.2.3:27960", "10.1.2.3:27960: banned by 10.1.*.* (reason spam wave)\n"},
      {"10.0.0.10", "10.0.0.10: never heard\n"},
      {"10.0.0.1:27961", "10.0.0.1:27961: never heard\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clockless(WhyText(c.where)), "OK\n" + c.said) << c.where;
  // A short address, an empty port, ports outside 1 to 65535, a host name and nothing at all: the
  // text answer starts with ERROR and the JSON answer is empty.
  for (const char* bad : {"10.0.0", "10.0.0.1:", "10.0.0.1:0", "10.0.0.1:70000", "host:1", ""}) {
    EXPECT_EQ(WhyText(bad).rfind("ERROR\n", 0), 0u) << bad;
    EXPECT_EQ(WhyJson(bad), "") << bad;
  }
  std::string json = WhyJson("10.0.0.9");
  // The value of "at" changes with the time of the run, so the JSON is compared in two parts, up
  // to it and from the sentence on.
  EXPECT_EQ(json.rfind("[{\"address\":\"10.0.0.9\",\"port\":27960,\"state\":\"removed\",\"at\":", 0), 0u) << json;
  EXPECT_EQ(Clockless(json.substr(json.find(",\"sentence\""))), ",\"sentence\":\"removed by an operator at T\"}]");
  // The ban on 10.1.*.* was never lifted in this test, so it is taken back here.
  ResetRunBansForTesting();
}

// What happened to a server is remembered after it left the lists: a
// challenge that went unanswered (voided at a later datagram), and a drop
// by a ban, still said after the ban is lifted.
TEST_F(WhyTest, AServerThatLeftTheListsIsStillAccountedFor) {
  pendingList.Add(At("10.0.0.2", 27960), platform::Ticks(), nullptr, 1234);
  gameList.Add(At("10.1.2.3", 27960), platform::Ticks(), "Plain", STATUS_ONLINE);
  gameList.Add(At("10.0.0.5", 27960), platform::Ticks(), "Casino royale", STATUS_ONLINE);
  // Past the time-out for all three, but gameList is not expired, so its two servers are still
  // there for the bans to drop.
  clock.Advance(Settings.timeoutMs + 1000);
  // What any later datagram does first.
  pendingList.Expire(platform::Ticks(), Settings.timeoutMs);
  int dropped = 0;
  EXPECT_EQ(GiveBan("10.1.*.*", "", &dropped), BanResult::kDone);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(GiveNameBan("*casino*", "", &dropped), BanResult::kDone);
  // Each call sets the count afresh; added to the 1 from the first ban it would be 2. "Casino
  // royale" also shows that the pattern ignores case.
  EXPECT_EQ(dropped, 1);
  // With both bans lifted, the answers below can only come from remembered events, not from a ban
  // in force.
  EXPECT_EQ(LiftBan("10.1.*.*"), BanResult::kDone);
  EXPECT_EQ(LiftNameBan("*casino*"), BanResult::kDone);
  EXPECT_EQ(Clockless(WhyText("10.0.0.2")), "OK\n10.0.0.2:27960: challenged at T, no answer within 301 s\n");
  EXPECT_EQ(Clockless(WhyText("10.1.2.3")), "OK\n10.1.2.3:27960: dropped at T by the ban 10.1.*.*\n");
  EXPECT_EQ(Clockless(WhyText("10.0.0.5")), "OK\n10.0.0.5:27960: dropped at T: its name matches BAN_NAME *casino*\n");
  std::string json = WhyJson("10.0.0.2");
  EXPECT_NE(json.find("\"state\":\"unanswered\""), std::string::npos) << json;
}

TEST_F(WhyTest, TheNewestEventOfAPortIsTheAnswerAndTheTableNeverGrows) {
  // Two events for one port and one for another: the answer has a line for each port, and for
  // 27960 the removal stands in place of the earlier withheld challenge.
  NoteServerEvent(At("10.0.0.1", 27960), EventKind::kWithheld);
  NoteServerEvent(At("10.0.0.1", 27960), EventKind::kRemoved);
  NoteServerEvent(At("10.0.0.1", 27961), EventKind::kAbandoned, 3);
  std::string answer = WhyText("10.0.0.1");
  EXPECT_NE(answer.find("10.0.0.1:27960: removed by an operator"), std::string::npos) << answer;
  EXPECT_NE(answer.find("10.0.0.1:27961: verification abandoned"), std::string::npos) << answer;
  // Forged traffic pushes the oldest out; the table stays at its size.
  for (size_t i = 0; i < SERVER_EVENTS; ++i) NoteServerEvent(At("10.9.9.9", 1), EventKind::kWithheld);
  EXPECT_EQ(WhyText("10.0.0.1"), "OK\n10.0.0.1: never heard\n");
  // Port 0 asks for every port of the address. Repeated events of one server are not merged: each
  // takes a place, so as many as the table holds fill it and push out all three from 10.0.0.1.
  EXPECT_EQ(ServerEventsOf(At("10.9.9.9", 1).ip, 0).size(), SERVER_EVENTS);
}

}  // namespace
