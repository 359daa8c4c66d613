// An operator's first day: what a second master, a crash or a typing
// mistake must not cost.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"

namespace {

const char* const CONFIG = "DEFAULT_PORT: {port}\nECHO_FILE: 1\n";

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(FirstDay, ASecondMasterInTheFolderStopsBeforeTouchingAFile) {
  Master first(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(first));
  UdpPeer server;
  ASSERT_TRUE(Announce(first, server, "kept"));
  std::string log = first.File("log2.txt");
  ASSERT_GT(Lines(log), 3);

  // Another port, so that only the folder is shared.
  Finished second = RunProgram(KALVORN_BINARY, {std::to_string(Master::FreePort())}, first.Folder(), PATIENCE_MS);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Another master is running in this folder: pid " + std::to_string(first.pid()) +
                               " holds 'kalvorn.lock'."),
            std::string::npos)
      << second.output;
  EXPECT_EQ(first.File("log2.txt"), log) << "the running master's log is untouched";
  EXPECT_FALSE(std::filesystem::exists(first.Folder() + "/log2.txt.1"));
  EXPECT_TRUE(WaitServing(first));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST(FirstDay, ARestartAfterACrashKeepsTheCrashedRunsLog) {
  char pattern[] = "/tmp/kalvorn-crash-XXXXXX";
  std::string folder = mkdtemp(pattern);
  std::string crashedLog;
  {
    Master crashed(CONFIG, {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(crashed));
    UdpPeer server;
    ASSERT_TRUE(Announce(crashed, server, "before the crash"));
    crashed.Signal(SIGKILL);
    crashed.WaitExit();
    crashedLog = crashed.File("log2.txt");
  }
  ASSERT_NE(crashedLog.find("online"), std::string::npos);
  Master next(CONFIG, {}, Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(next));
  EXPECT_EQ(next.File("log2.txt.1"), crashedLog);
  EXPECT_EQ(next.File("log2.txt").find("online"), std::string::npos) << "the new log starts empty";
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

TEST(FirstDay, BackspaceTakesBackAKeyInsteadOfClearingTheList) {
  Master master(CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "still here"));
  master.Consume();
  // x, Backspace (as a terminal sends it), d, Enter: the list, not a clear.
  master.Type(
      "x\x7f"
      "d\r");
  ASSERT_TRUE(master.WaitFor("still here"));
  EXPECT_NE(master.Output().find("x\b \bd"), std::string::npos) << "the x is erased from the screen";
  master.Consume();
  master.Type("\bd\r");
  EXPECT_TRUE(master.WaitFor("still here"));
}

}  // namespace
