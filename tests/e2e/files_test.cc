// What surrounds the socket: the files the master reads and writes, its
// standard output and a disk that fills. Each tried as an operator, or an
// attacker with a shell on the same host, would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// Starts a master process in a temporary folder, puts an obstacle in the way of its files or pipes
// in most cases, and checks its replies, output, files and exit status. Planted files and the file
// size limit have to be in place before the constructor runs, because it launches the process at
// once. Where a test makes its own folder, an inner scope ends the master before the folder is
// removed.
const char* const CONFIG = "DEFAULT_PORT: {port}\n";

// Asks once and does not retry, so a lost datagram counts as no answer. The peer lives for this
// call alone and cannot pick up a reply meant for an earlier one.
bool Answers(Master& master) {
  UdpPeer client;
  client.Send(master.port(), Datagram(3, 1, 255));
  return !client.Receive(2000).empty();
}

TEST(Files, ALineIsInTheFileBeforeAnythingSentAfterIt) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  for (int i = 0; i < 20; ++i) {
    UdpPeer server;
    server.Send(master.port(), Datagram(5));
    ASSERT_EQ(server.Receive(2000).size(), 17u);
    // Read at once, without waiting: the line came before the challenge.
    EXPECT_NE(master.File("log2.txt").find("Server " + server.Text() + " is being verified.\n"), std::string::npos);
    server.Send(master.port(), Datagram(3, 7, 255));
    ASSERT_FALSE(server.Receive(2000).empty());
    EXPECT_NE(master.File("log2.txt").find("Query from " + server.Text() + ", id = 7\n"), std::string::npos);
  }
}

TEST(Files, ALastLineWithoutALineEndIsTaken) {
  Master master(CONFIG, {}, Input::Pipe);
  // No line end follows the q, so closing the pipe is what completes the command. A master that
  // dropped the unfinished line would serve on, and WaitExit would give -1.
  master.Type("q");
  master.CloseInput();
  EXPECT_EQ(master.WaitExit(3000), 0);
}

TEST(Files, AConfigurationThatIsNoRegularFileReadsAsMissingAtOnce) {
  static const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {"fifo", [](const std::string& f) { mkfifo((f + "/KALVORN.CFG").c_str(), 0600); }, {"{port}"}, "KALVORN.CFG"},
      {"device",
       [](const std::string& f) { std::filesystem::create_symlink("/dev/zero", f + "/KALVORN.CFG"); },
       {"{port}"},
       "KALVORN.CFG"},
      {"directory",
       [](const std::string& f) { std::filesystem::create_directory(f + "/KALVORN.CFG"); },
       {"{port}"},
       "KALVORN.CFG"},
  };
  for (const auto& c : cases) {
    std::string folder = TempFolder();
    c.plant(folder);
    {
      // With no configuration text the constructor writes nothing over the planted file, so the
      // port has to come in as an argument.
      Master master(std::nullopt, c.args, Input::Terminal, folder);
      std::string message = std::string("Unable to open '") + c.name + "'... Using default options.";
      // The 3000 ms bound catches a blocked start: opening a FIFO for reading normally waits for a
      // writer, and /dev/zero never reaches an end.
      ASSERT_TRUE(master.WaitFor("command:", 3000)) << c.what;
      EXPECT_NE(master.Output().find(message), std::string::npos) << c.what;
      // Moves the mark past the start-up message, which would otherwise satisfy the wait after the
      // reload.
      master.Consume();
      master.Type("r\r");  // a reload does not block either
      EXPECT_TRUE(master.WaitFor(message, 3000)) << c.what;
      EXPECT_TRUE(Answers(master)) << c.what;
    }
    std::filesystem::remove_all(folder);
  }
  // Named with --config, it is an error: exit 2 at once.
  Finished named = RunProgram(KALVORN_BINARY, {"--config", "/dev/zero", std::to_string(Master::FreePort())}, "", 3000);
  EXPECT_EQ(named.status, 2) << named.output;
  EXPECT_NE(named.output.find("kalvorn: cannot read configuration file '/dev/zero'"), std::string::npos);
  // Checked alone, a special file is an unreadable one: exit 2 at once.
  std::string folder = TempFolder();
  ASSERT_EQ(mkfifo((folder + "/fifo.cfg").c_str(), 0600), 0);
  for (const std::string& name : {std::string("/dev/zero"), folder + "/fifo.cfg"}) {
    Finished check = RunProgram(KALVORN_BINARY, {"--check-config", name}, folder, 3000);
    EXPECT_EQ(check.status, 2) << name << ": " << check.output;
  }
  std::filesystem::remove_all(folder);
}

TEST(Files, NothingIsWrittenThroughALinkOrIntoAFifo) {
  static const struct {
    const char* what;
    const char* name;
    bool fifo;
  } cases[] = {
      {"log symlink", "log2.txt", false},
      {"log fifo", "log2.txt", true},
      {"state temporary symlink", "kalvorn.state.tmp", false},
  };
  for (const auto& c : cases) {
    std::string folder = TempFolder();
    std::string target = folder + "/precious";
    std::ofstream(target) << "keep me\n";
    if (c.fifo) {
      ASSERT_EQ(mkfifo((folder + "/" + c.name).c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, folder + "/" + c.name);
    }
    {
      Master master(CONFIG, {}, Input::Terminal, folder);
      ASSERT_TRUE(master.WaitFor("command:", 3000)) << c.what;
      EXPECT_TRUE(Answers(master)) << c.what;
      UdpPeer server;
      // In the log cases no online line can reach log2.txt, so waiting for one would only run out
      // the time.
      Announce(master, server, "kept", false);
      master.Type("q\r");
      EXPECT_EQ(master.WaitExit(), 0) << c.what;
      // A blocked log is reported and the exit status is still 0; with the link at the temporary
      // name, the state file itself must still be written.
      if (std::string(c.name) == "log2.txt") {
        EXPECT_NE(master.Output().find("FATAL ERROR: failed to open log2.txt"), std::string::npos) << c.what;
      } else {
        EXPECT_NE(master.File("kalvorn.state").find("kalvorn-state 1"), std::string::npos) << c.what;
      }
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep me\n") << c.what;
    std::filesystem::remove_all(folder);
  }
}

TEST(Files, AStalledReaderOfStandardOutputStopsNothing) {
  // Every query echoes two lines; nobody reads them.
  Master master(std::string(CONFIG) + "ECHO_FILE: 1\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "kept", false));
  UdpPeer client;
  // At two lines a query this makes 6000 lines. A Linux pipe holds 64 KiB by default, so lines
  // averaging 11 bytes already overfill it.
  for (int i = 0; i < 3000; ++i) {
    client.Send(master.port(), Datagram(3, 1, 255));
    client.Receive(500);
  }
  EXPECT_TRUE(Answers(master));
  auto start = std::chrono::steady_clock::now();
  master.Signal(SIGTERM);
  // WaitExit would drain the pipe through Pump and so release a master stuck in a write; this wait
  // leaves the pipe as it is.
  EXPECT_EQ(master.WaitExitWithoutReading(1000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(master.File("kalvorn.state").find(" kept\n"), std::string::npos);
}

TEST(Files, AFullDiskIsReportedCountedAndRecoveredFrom) {
  // Taken and reset to 0 by the next constructor, so it binds this one master. Past 4096 bytes a
  // write fails with "File too large", and SIGXFSZ, which by default ends a process, must not end
  // the master.
  Master::nextFileSizeLimit = 4096;
  Master master(CONFIG, {}, Input::Pipe);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer client;
  for (int i = 0; i < 100; ++i) {
    client.Send(master.port(), Datagram(3, 1, 255));
    client.Receive(500);
  }
  ASSERT_TRUE(master.WaitFor("kalvorn: cannot write log2.txt: File too large; log lines are lost until it can"));
  master.Type("s\n");
  ASSERT_TRUE(master.WaitFor("Lost: "));
  EXPECT_EQ(master.Output().find("Lost: 0 log lines"), std::string::npos);
  // Room again: the next line says how many were lost.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  // Only the soft limit was lowered, so it can go back up as far as the hard limit, which is read
  // first and handed back unchanged.
  rlimit old{};
  prlimit(master.pid(), RLIMIT_FSIZE, nullptr, &old);
  unlimited.rlim_max = old.rlim_max;
  unlimited.rlim_cur = old.rlim_max;
  ASSERT_EQ(prlimit(master.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  client.Send(master.port(), Datagram(3, 1, 255));
  EXPECT_TRUE(master.WaitForFile("log2.txt", "log lines were lost: the log file could not be written"));
  // Output returns the text from the start, whatever the mark, so a repeat at any point of the run
  // is counted.
  size_t said = 0;
  std::string out = master.Output();
  for (size_t at = out.find("cannot write log2.txt"); at != std::string::npos; at = out.find("cannot write", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u);  // said once, not once a line
}

}  // namespace
