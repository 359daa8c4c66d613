// An operator's first day: what a second master, a crash or a typing
// mistake must not cost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"

namespace {

// Puts masters through a second start, a crash, mistyped keys and listeners that cannot open, then
// checks what is left on disk and on screen. Log contents are copied into a string at a known
// moment and compared later. Folders created here are removed by the test, since a master deletes
// only a folder it made itself.
const char* const CONFIG = "DEFAULT_PORT: {port}\nECHO_FILE: 1\n";

// Counts line ends, so a last line without one is left out: "a\nb" gives 1.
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
  // Announce has already seen the online line, so this copy holds it. Nothing is sent to the first
  // master before the comparison, because a query would add to the log.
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
  // A starting master moves the previous log to this name, as the crash test shows, so its absence
  // means the second one never got that far.
  EXPECT_FALSE(std::filesystem::exists(first.Folder() + "/log2.txt.1"));
  EXPECT_TRUE(WaitServing(first));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST(FirstDay, ARestartAfterACrashKeepsTheCrashedRunsLog) {
  std::string folder = TempFolder("crash");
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

// The typed text is in two literals because d is a hexadecimal digit: "\x7fd" would be read as one
// escape. The second round sends the other code for Backspace, 0x08, on an empty line, where there
// is nothing to take back.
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
  // Backspace, blank, Backspace: the cursor steps back, the blank overwrites the x, and the cursor
  // steps back again.
  EXPECT_NE(master.Output().find("x\b \bd"), std::string::npos) << "the x is erased from the screen";
  master.Consume();
  master.Type("\bd\r");
  EXPECT_TRUE(master.WaitFor("still here"));
}

}  // namespace

namespace {

TEST(FirstDay, AListenerThatCouldNotOpenIsSaidAndShown) {
  // An HTTP port another holds, and a control socket path that is a folder.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string busy = std::to_string(ntohs(address.sin_port));
  {
    Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + busy + "\n", {}, Input::DevNull);
    ASSERT_TRUE(WaitServing(master));
    std::string said = "cannot listen for HTTP on 127.0.0.1:" + busy + ": Address already in use";
    EXPECT_NE(master.Output().find("kalvorn: " + said + "\n"), std::string::npos) << master.Output();
    Finished status = RunProgram(KALVORN_CTL_BINARY, {"status"}, master.Folder(), PATIENCE_MS);
    EXPECT_NE(status.output.find("http: not open: " + said + "\n"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("control socket: kalvorn.ctl\n"), std::string::npos) << status.output;
    Finished metrics = RunProgram(KALVORN_CTL_BINARY, {"stats", "--prometheus"}, master.Folder(), PATIENCE_MS);
    EXPECT_NE(metrics.output.find("kalvorn_listener_up{listener=\"http\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.output.find("kalvorn_listener_up{listener=\"control\"} 1\n"), std::string::npos);
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
  }
  close(holder);
  {
    std::string folder = TempFolder("doors");
    std::filesystem::create_directory(folder + "/folder");
    uint16_t httpPort = Master::FreePort();
    Master master("DEFAULT_PORT: {port}\nCONTROL_SOCKET: folder\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {},
                  Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    EXPECT_NE(master.Output().find("kalvorn: cannot open control socket 'folder': "), std::string::npos)
        << master.Output();
    EXPECT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace

namespace {

TEST(FirstDay, TheControlToolFindsTheSocketAndSaysWhenItMayNotUseIt) {
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::string socket = master.Folder() + "/kalvorn.ctl";
  // Named by the environment, from a folder with no socket of its own.
  setenv("KALVORN_CONTROL_SOCKET", socket.c_str(), 1);
  // The child inherits the variable from this process; it is unset straight after, so that the
  // later runs do not depend on it.
  Finished found = RunProgram(KALVORN_CTL_BINARY, {"status"}, "/", PATIENCE_MS);
  unsetenv("KALVORN_CONTROL_SOCKET");
  EXPECT_EQ(found.status, 0) << found.output;
  // In the master's folder, without a word.
  EXPECT_EQ(RunProgram(KALVORN_CTL_BINARY, {"status"}, master.Folder(), PATIENCE_MS).status, 0);

  // Another user, outside the socket's group, is refused by its mode.
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // mkdtemp creates the folder with mode 0700, which would stop the other user before the socket
  // is reached. With 0755 the refusal comes from the socket's own mode.
  chmod(master.Folder().c_str(), 0755);
  Finished refused =
      RunProgram("/usr/bin/setpriv",
                 {"--reuid=65534", "--regid=65534", "--clear-groups", KALVORN_CTL_BINARY, "--socket", socket, "status"},
                 "/", PATIENCE_MS);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("kalvorn-ctl: permission denied for '" + socket +
                                "': only its owner and group 'root' may ask\n"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("no master"), std::string::npos);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

}  // namespace
