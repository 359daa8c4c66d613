// Bans an operator gives a running master, and servers removed by hand:
// at once, across a reload and a restart, and said where they came from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

const char* const BANNED_DROPS = "kalvorn_datagrams_dropped_total{reason=\"banned\"}";

// Heartbeats from `server` until the master counts one more datagram
// dropped as banned.
bool DroppedAsBanned(Master& master, UdpPeer& server) {
  long before = Metric(Ctl(master, {"stats", "--prometheus"}).output, BANNED_DROPS);
  for (int waited = 0; waited < PATIENCE_MS; waited += 100) {
    server.Send(master.port(), Datagram(5));
    if (Metric(Ctl(master, {"stats", "--prometheus"}).output, BANNED_DROPS) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Moderation, ARunTimeBanHoldsAtOnceAcrossAReloadAndARestart) {
  std::string folder = TempFolder("moderation");
  const std::string config = "DEFAULT_PORT: {port}\nBAN_ADDRESS: 10.9.9.9\n";
  {
    Master master(config, {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    UdpPeer one("127.0.0.1"), two("127.0.0.1");
    ASSERT_TRUE(Announce(master, one, "One"));
    ASSERT_TRUE(Announce(master, two, "Two"));
    Finished ban = Ctl(master, {"ban", "127.0.0.*", "--reason", "spam wave"});
    EXPECT_EQ(ban.status, 0);
    EXPECT_EQ(ban.output, "Banned 127.0.0.*: 2 servers dropped.\n");
    EXPECT_EQ(Ctl(master, {"list"}).output.find("One"), std::string::npos);
    EXPECT_TRUE(DroppedAsBanned(master, one));
    std::string bans = Ctl(master, {"bans"}).output;
    EXPECT_NE(bans.find("10.9.9.9\n"), std::string::npos) << bans;
    EXPECT_NE(bans.find("127.0.0.*  run time, since "), std::string::npos) << bans;
    EXPECT_NE(bans.find(": spam wave\n"), std::string::npos) << bans;
    EXPECT_NE(master.File("log2.txt").find("Control command 'ban 127.0.0.* --reason spam wave' from uid "),
              std::string::npos);
    // A reading of the file leaves it in force.
    EXPECT_EQ(Ctl(master, {"reload"}).status, 0);
    EXPECT_NE(Ctl(master, {"bans"}).output.find("127.0.0.*  run time"), std::string::npos);
    EXPECT_TRUE(DroppedAsBanned(master, two));
    master.Signal(SIGTERM);
    ASSERT_EQ(master.WaitExit(), 0);
  }
  {
    // And so does a restart.
    Master master(config, {}, Input::DevNull, folder);
    ASSERT_TRUE(master.WaitForFile("log2.txt", "1 run-time bans read from 'kalvorn.bans'"));
    std::string bans = Ctl(master, {"bans"}).output;
    EXPECT_NE(bans.find("127.0.0.*  run time, since "), std::string::npos) << bans;
    UdpPeer one("127.0.0.1");
    EXPECT_TRUE(DroppedAsBanned(master, one));
    Finished unban = Ctl(master, {"unban", "127.0.0.*"});
    EXPECT_EQ(unban.output, "Unbanned 127.0.0.*.\n");
    EXPECT_EQ(Ctl(master, {"bans"}).output, "10.9.9.9\n");
    EXPECT_TRUE(Announce(master, one, "One again"));
  }
  std::filesystem::remove_all(folder);
}

// A run-time ban of a pattern the configuration bans too marks the file's
// entry; lifting the run-time ban must leave the file's ban in force.
TEST(Moderation, LiftingARunTimeBanLeavesTheFilesBanOfThePattern) {
  Master master("DEFAULT_PORT: {port}\nBAN_ADDRESS: 127.0.7.*\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server("127.0.7.1");
  ASSERT_TRUE(DroppedAsBanned(master, server));
  EXPECT_EQ(Ctl(master, {"ban", "127.0.7.*", "--reason", "twice"}).status, 0);
  EXPECT_EQ(Ctl(master, {"unban", "127.0.7.*"}).output, "Unbanned 127.0.7.*.\n");
  EXPECT_EQ(Ctl(master, {"bans"}).output, "127.0.7.*\n");
  EXPECT_TRUE(DroppedAsBanned(master, server));
  EXPECT_EQ(Ctl(master, {"list"}).output.find("127.0.7.1"), std::string::npos);
}

// The bans file is written off the loop; each answer still says whether it
// was written, and the ban holds either way.
TEST(Moderation, EachBanAnswerSaysWhetherItsFileWasWritten) {
  const struct {
    const char* what;
    bool folderInThePlace;
    int status;
    const char* said;
  } cases[] = {
      {"written", false, 0, "Banned 127.0.0.*: 1 servers dropped.\n"},
      {"not written", true, 1,
       "Banned 127.0.0.*: 1 servers dropped.\nBut 'kalvorn.bans' could not be written: this holds only until the "
       "master stops.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = TempFolder("moderation");
    if (c.folderInThePlace) std::filesystem::create_directory(folder + "/kalvorn.bans");
    Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    UdpPeer one("127.0.0.1");
    ASSERT_TRUE(Announce(master, one, "One"));
    Finished ban = Ctl(master, {"ban", "127.0.0.*"});
    EXPECT_EQ(ban.status, c.status);
    EXPECT_NE(ban.output.find(c.said), std::string::npos) << ban.output;
    EXPECT_TRUE(DroppedAsBanned(master, one));
    if (!c.folderInThePlace) {
      EXPECT_NE(master.File("kalvorn.bans").find("address\t127.0.0.*\t"), std::string::npos);
    }
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
    std::filesystem::remove_all(folder);
  }
}

TEST(Moderation, ARemovedServerComesBackWhenItHeartbeats) {
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(master, server, "Removable"));
  Finished removed = Ctl(master, {"remove", server.Text()});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.output, "Removed " + server.Text() + ".\n");
  EXPECT_EQ(Ctl(master, {"list"}).output.find("Removable"), std::string::npos);
  EXPECT_NE(master.File("log2.txt").find("Server " + server.Text() + " removed by an operator"), std::string::npos);
  EXPECT_TRUE(Announce(master, server, "Removable"));
}

TEST(Moderation, NameBansFromTheFileAndAtRunTimeRefuseAndDrop) {
  Master master("DEFAULT_PORT: {port}\nBAN_NAME: *Casino*\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer casino("127.0.0.1");
  ASSERT_TRUE(Announce(master, casino, "Best CASINO deals", false));
  EXPECT_TRUE(
      master.WaitForFile("log2.txt", "Server " + casino.Text() + " refused: its name matches BAN_NAME *Casino*\n"));
  EXPECT_EQ(Ctl(master, {"list"}).output.find("deals"), std::string::npos);
  EXPECT_EQ(Ctl(master, {"bans"}).output, "name *Casino*\n");

  // A reading that adds a pattern drops the servers it matches.
  UdpPeer honest("127.0.0.1"), good("127.0.0.1");
  ASSERT_TRUE(Announce(master, honest, "Honest server"));
  ASSERT_TRUE(Announce(master, good, "Good server"));
  master.WriteFile("KALVORN.CFG",
                   "DEFAULT_PORT: " + std::to_string(master.port()) + "\nBAN_NAME: *Casino*\nBAN_NAME: hon?st*\n");
  EXPECT_EQ(Ctl(master, {"reload"}).status, 0);
  EXPECT_TRUE(master.WaitForFile("log2.txt", "dropped: its name matches BAN_NAME hon?st*\n"));
  EXPECT_EQ(Ctl(master, {"list"}).output.find("Honest"), std::string::npos);

  // And one given at run time, which a reload leaves in force.
  Finished ban = Ctl(master, {"ban", "--name", "good *", "--reason", "impostor"});
  EXPECT_EQ(ban.output, "Banned the name good *: 1 servers dropped.\n");
  EXPECT_EQ(Ctl(master, {"reload"}).status, 0);
  std::string bans = Ctl(master, {"bans"}).output;
  EXPECT_NE(bans.find("name good *  run time, since "), std::string::npos) << bans;
  EXPECT_NE(bans.find(": impostor\n"), std::string::npos) << bans;
  EXPECT_EQ(Ctl(master, {"unban", "--name", "good *"}).output, "Unbanned the name good *.\n");
  EXPECT_TRUE(Announce(master, good, "Good server"));
}

TEST(Moderation, ANetworkLimitCapsOneSlash24AndTheBusiestNetworksAreShown) {
  Master master("DEFAULT_PORT: {port}\nSERVER_LIMIT: 100\nNETWORK_LIMIT: 2\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer first("127.0.0.1"), second("127.0.0.2"), third("127.0.0.3"), elsewhere("127.0.1.1");
  ASSERT_TRUE(Announce(master, first, "First"));
  ASSERT_TRUE(Announce(master, second, "Second"));
  // The third of 127.0.0.0/24 is not challenged; another /24 is.
  third.Send(master.port(), Datagram(5));
  EXPECT_TRUE(master.WaitForFile(
      "log2.txt", "Too many servers from network 127.0.0.0/24 for " + third.Text() + ": 2 listed (NETWORK_LIMIT 2)\n"));
  ASSERT_TRUE(Announce(master, elsewhere, "Elsewhere"));
  std::string metrics = Ctl(master, {"stats", "--prometheus"}).output;
  EXPECT_EQ(Metric(metrics, "kalvorn_network_limit_refusals_total"), 1) << metrics;
  EXPECT_NE(metrics.find("kalvorn_network_servers_listed{network=\"127.0.0.0\"} 2\n"
                         "kalvorn_network_servers_listed{network=\"127.0.1.0\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(Ctl(master, {"stats"}).output.find("Networks with the most servers: 127.0.0.0/24 2, 127.0.1.0/24 1\n"),
            std::string::npos);
  EXPECT_NE(Ctl(master, {"stats", "--json"})
                .output.find("\"networks\":[{\"network\":\"127.0.0.0/24\",\"listed\":2},{\"network\":\"127.0.1.0/"
                             "24\",\"listed\":1}]}"),
            std::string::npos);
}

TEST(Moderation, WhyAnswersForEveryKindOfServer) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nSERVER_LIMIT: 1\nTIMEOUT: 5\nMETRICS_PORT: " + std::to_string(httpPort) + "\n",
                {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer listed("127.0.0.11"), refused("127.0.0.11"), pending("127.0.0.12"), guesser("127.0.0.13"),
      removed("127.0.0.14"), banned("127.0.0.15"), expiring("127.0.0.16");
  ASSERT_TRUE(Announce(master, expiring, "Expiring"));
  ASSERT_TRUE(Announce(master, listed, "Listed"));
  refused.Send(master.port(), Datagram(5));
  ASSERT_TRUE(master.WaitForFile("log2.txt", "Too many servers from " + refused.Text()));
  pending.Send(master.port(), Datagram(5));
  ASSERT_EQ(pending.Receive().size(), 17u);
  guesser.Send(master.port(), Datagram(5));
  ASSERT_EQ(guesser.Receive().size(), 17u);
  for (int i = 0; i < 3; ++i) guesser.Send(master.port(), Datagram(4, 1, 0, std::string("\0\0x\0", 4)));
  ASSERT_TRUE(master.WaitForFile("log2.txt", "Verification of " + guesser.Text() + " abandoned"));
  ASSERT_TRUE(Announce(master, removed, "Removed"));
  ASSERT_EQ(Ctl(master, {"remove", removed.Text()}).status, 0);
  ASSERT_TRUE(Announce(master, banned, "Banned"));
  ASSERT_EQ(Ctl(master, {"ban", "127.0.0.15", "--reason", "cheats"}).status, 0);
  const std::string clock = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
  const struct {
    std::string where;
    std::string said;  // a regular expression
  } cases[] = {
      {listed.Text(), listed.Text() + ": listed since " + clock + ", last heard [0-9]+ s ago"},
      {refused.Text(), refused.Text() + ": refused at " + clock +
                           ": 1 servers already listed from 127\\.0\\.0\\.11 \\(SERVER_LIMIT 1\\)"},
      {pending.Text(), pending.Text() + ": challenged at " + clock + ", no answer yet"},
      {guesser.Text(), guesser.Text() + ": verification abandoned after 3 wrong keys at " + clock},
      {removed.Text(), removed.Text() + ": removed by an operator at " + clock},
      {"127.0.0.15", "127\\.0\\.0\\.15: banned by 127\\.0\\.0\\.15 \\(reason cheats\\)"},
      {"127.0.0.99", "127\\.0\\.0\\.99: never heard"},
  };
  for (const auto& c : cases) {
    Finished why = Ctl(master, {"why", c.where});
    EXPECT_EQ(why.status, 0);
    EXPECT_TRUE(std::regex_match(why.output, std::regex(c.said + "\n"))) << c.where << ": " << why.output;
  }
  // Expired: a query after its time-out drops it, and says when.
  bool expired = false;
  for (int waited = 0; waited < PATIENCE_MS && !expired; waited += 200) {
    WaitServing(master);
    expired = Ctl(master, {"why", expiring.Text()}).output.find("expired at") != std::string::npos;
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(expired) << Ctl(master, {"why", expiring.Text()}).output;
  EXPECT_NE(Ctl(master, {"why", "--json", pending.Text()}).output.find("\"state\":\"challenged\""), std::string::npos);
  std::string http = HttpGet(httpPort, "/why?address=" + removed.Text());
  EXPECT_NE(http.find("\"state\":\"removed\""), std::string::npos) << http;
  // The page reads the bans, each with where it came from.
  std::string status = HttpGet(httpPort, "/status.json");
  EXPECT_NE(
      status.find("\"bans\":[{\"kind\":\"address\",\"pattern\":\"127.0.0.15\",\"source\":\"run time\",\"since\":"),
      std::string::npos)
      << status;
  EXPECT_NE(status.find("\"reason\":\"cheats\"}]"), std::string::npos) << status;
}

TEST(Moderation, WrongArgumentsAreRefusedWithTheirReason) {
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"ban", "1.2.3"}, 1, "kalvorn-ctl: '1.2.3' is not an address pattern (four parts, each 0-255 or *).\n"},
      {{"ban", "1.2.3.256"}, 1, "kalvorn-ctl: '1.2.3.256' is not an address pattern (four parts, each 0-255 or *).\n"},
      {{"unban", "9.9.9.9"}, 1, "kalvorn-ctl: 9.9.9.9 is not a ban given at run time.\n"},
      {{"remove", "1.2.3.4"}, 1, "kalvorn-ctl: '1.2.3.4' is not ADDRESS:PORT.\n"},
      {{"remove", "1.2.3.4:5"}, 1, "kalvorn-ctl: 1.2.3.4:5 is not listed.\n"},
      {{"ban"}, 2, "kalvorn-ctl: 'ban' needs what it acts on\n"},
      {{"ban", "1.2.3.4", "--reason"}, 2, "kalvorn-ctl: --reason needs a text\n"},
      {{"ban", "1.2.3.4", "--reason", "two\nlines"}, 2, "kalvorn-ctl: a line end in an argument\n"},
      {{"remove", "1.2.3.4:5", "6"}, 2, "kalvorn-ctl: unexpected '6'\n"},
  };
  for (const auto& c : cases) {
    Finished run = Ctl(master, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
  }
  Finished twice = Ctl(master, {"ban", "10.1.*.*"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(Ctl(master, {"ban", "10.1.*.*"}).output, "kalvorn-ctl: 10.1.*.* is banned already.\n");
}

}  // namespace
