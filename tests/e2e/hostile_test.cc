// The hostile scenarios of the load tool, small enough for every run: each
// passes only when the master held (the tool's exit status).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const char* const CONFIG = "DEFAULT_PORT: {port}\n";

// Runs kalvorn-bench against `master`; its exit status and what it printed.
Finished Bench(Master& master, std::vector<std::string> args) {
  args.insert(args.begin(), {"127.0.0.1", std::to_string(master.port())});
  args.insert(args.end(), {"--source-port", std::to_string(Master::FreePort())});
  return RunProgram(KALVORN_BENCH_BINARY, args, "", 60000);
}

TEST(Hostile, NoRotationOfForgedSourcesRenewsAVictimsBudget) {
  for (const char* prefix : {"24", "32"}) {
    Master master(std::string(CONFIG) + "REPLY_BURST: 65536\nREPLY_RATE: 1024\nREPLY_PREFIX: " + prefix + "\n", {},
                  Input::DevNull);
    ASSERT_TRUE(master.WaitForFile("log2.txt", "Reply prefix set to"));
    ASSERT_EQ(Bench(master, {"admit", "-n", "10"}).status, 0);
    // Three rounds over more sources than the table of budgets holds.
    Finished run = Bench(master, {"rotate", "--count", "70000", "--budget-burst", "65536", "--budget-rate", "1024"});
    EXPECT_EQ(run.status, 0) << "/" << prefix << ": " << run.output;
  }
}

TEST(Hostile, ABlindGuesserListsNothing) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  Finished run = Bench(master, {"guess", "--seconds", "3"});
  EXPECT_EQ(run.status, 0) << run.output;
  // A handful of guesses checked, not hundreds of thousands.
  std::string log = master.File("log2.txt");
  size_t checked = 0;
  for (size_t at = log.find("Wrong verification key"); at != std::string::npos;
       at = log.find("Wrong verification key", at + 1)) {
    ++checked;
  }
  EXPECT_LE(checked, 20u) << run.output;
}

TEST(Hostile, GenuineServersAreListedAmongForgedHeartbeats) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  Finished run =
      Bench(master, {"crowd", "--count", "100000", "--rate", "10000", "--genuine", "300", "--delay", "1000"});
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(Hostile, QueriesThatAreSentNothingCrowdOutNoServer) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  ASSERT_EQ(Bench(master, {"admit", "-n", "2000"}).status, 0);
  Finished run = Bench(master, {"silent", "--count", "20000", "--rate", "10000", "--genuine", "50"});
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
