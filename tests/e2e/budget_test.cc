// No pass of the loop may take long enough to starve the datagrams: the
// master measures its passes and shows the longest, and the answers that
// could grow with a list are found through indexes or bounded.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

Finished Ctl(Master& master, const std::vector<std::string>& args) {
  return RunProgram(KALVORN_CTL_BINARY, args, master.Folder(), PATIENCE_MS);
}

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

}  // namespace
