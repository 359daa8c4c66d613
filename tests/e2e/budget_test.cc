// No pass of the loop may take long enough to starve the datagrams: the
// master measures its passes and shows the longest, and the answers that
// could grow with a list are found through indexes or bounded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

TEST(Budget, TheLongestPassIsShownWhereverTheCountersAre) {
  Master master("DEFAULT_PORT: {port}\n");
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "Measured"));
  master.Consume();
  master.Type("s\r");
  ASSERT_TRUE(master.WaitFor("passes over the 1 ms budget")) << master.Output();
  EXPECT_TRUE(
      std::regex_search(master.Output(), std::regex("\nLoop: longest pass [0-9]+ us, [0-9]+ passes over the 1 ms "
                                                    "budget\r?\n")))
      << master.Output();

  const struct {
    std::vector<std::string> args;
    std::string shown;  // a regular expression
  } cases[] = {
      {{"stats"}, "\nLoop: longest pass [0-9]+ us, [0-9]+ passes over the 1 ms budget\n"},
      {{"stats", "--prometheus"}, "\nkalvorn_loop_longest_pass_seconds [0-9]+\\.[0-9]{6}\n"},
      {{"stats", "--prometheus"}, "\n# TYPE kalvorn_loop_passes_over_budget_total counter\n"},
      {{"stats", "--json"}, "\"loop\":\\{\"longest_pass_us\":[0-9]+,\"passes_over_budget\":[0-9]+\\}"},
  };
  for (const auto& c : cases) {
    Finished run = Ctl(master, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(c.shown))) << c.args.back() << ": " << run.output;
  }
  // A master that served traffic took some time for it.
  std::string metrics = Ctl(master, {"stats", "--prometheus"}).output;
  size_t at = metrics.find("\nkalvorn_loop_longest_pass_seconds ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stod(metrics.substr(at + 35)), 0.0);
}

// A bans file of `count` address bans, 10.0.x.y, oldest first.
std::string BansFile(int count) {
  std::string text = "kalvorn-bans 1\n";
  for (int i = 0; i < count; ++i) {
    text += "address\t10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\t1700000000\tspam\n";
  }
  return text + "end\n";
}

// However many bans there are, /status.json carries at most 100 of them,
// the newest first, and says how many there are; the whole list is
// kalvorn-ctl bans.
TEST(Budget, StatusCarriesABoundedNumberOfBansAndTheirCount) {
  const struct {
    int bans;
    int shown;
    const char* newest;
  } cases[] = {
      {0, 0, nullptr},
      {3, 3, "10.0.0.2"},
      {300, 100, "10.0.1.43"},
  };
  for (const auto& c : cases) {
    uint16_t httpPort = Master::FreePort();
    char pattern[] = "/tmp/kalvorn-budget-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::ofstream(folder + "/kalvorn.bans") << BansFile(c.bans);
    Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
    std::string status = HttpGet(httpPort, "/status.json");
    EXPECT_EQ(Count(status, "\"kind\":\"address\""), c.shown) << c.bans;
    if (c.newest == nullptr) {
      EXPECT_EQ(status.find("\"bans\""), std::string::npos);
      EXPECT_EQ(status.find("\"ban_count\""), std::string::npos);
    } else {
      EXPECT_NE(status.find("\"bans\":[{\"kind\":\"address\",\"pattern\":\"" + std::string(c.newest) + "\""),
                std::string::npos)
          << status.substr(0, 300);
      EXPECT_NE(status.find("\"ban_count\":" + std::to_string(c.bans) + ","), std::string::npos) << c.bans;
    }
    EXPECT_EQ(Count(Ctl(master, {"bans"}).output, "  run time, since "), c.bans);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
