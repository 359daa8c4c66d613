// No pass of the loop may take long enough to starve the datagrams: the
// master measures its passes and shows the longest, and the answers that
// could grow with a list are found through indexes or bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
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
// kalvorn-ctl bans and /bans.json.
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
    std::string folder = TempFolder("budget");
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
    // The whole list is its own answer.
    std::string all = HttpGet(httpPort, "/bans.json");
    EXPECT_EQ(Count(all, "\"kind\":\"address\""), c.bans) << all.substr(0, 300);
    EXPECT_NE(all.find("\r\n\r\n[" + std::string(c.bans == 0 ? "]" : "{\"kind\"")), std::string::npos);
    std::filesystem::remove_all(folder);
  }
}

// A saved list of `servers` servers, 10.x.y.z named "server N", that the
// master started in `folder` lists again.
void WriteState(const std::string& folder, int servers) {
  std::ofstream state(folder + "/kalvorn.state");
  long now = static_cast<long>(std::time(nullptr));
  state << "kalvorn-state 1\n" << servers << "\n";
  for (int i = 0; i < servers; ++i) {
    state << "10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << " 27960 " << now << ' ' << now
          << " server " << i << "\n";
  }
  state << "end\n";
}

// Waits until the master has read all that was sent on the Unix socket
// `fd`: the master then works on the request.
bool ReadByTheMaster(int fd) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(PATIENCE_MS)) {
    int unread = -1;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

bool Readable(int fd, int timeoutMs) {
  pollfd one{fd, POLLIN, 0};
  return poll(&one, 1, timeoutMs) == 1;
}

// While a list of 74,000 servers is written a slice a pass, a new control
// or HTTP client is taken and answered between the slices, not after the
// whole list. An attempt where the list was done first proves nothing: a
// server announced makes the next list a new one, and it is tried again.
TEST(Budget, NewClientsAreTakenWhileAListIsWritten) {
  std::string folder = TempFolder("budget");
  const int servers = 74000;
  WriteState(folder, servers);
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\nTIMEOUT: 3600\n", {},
                Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(master));
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  const std::string control = folder + "/kalvorn.ctl";
  const struct {
    const char* what;
    uint16_t port;
    const char* request;
  } cases[] = {
      {"control status", 0, "status\n"},
      {"HTTP metrics", httpPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
  };
  int announced = 0;
  for (const auto& c : cases) {
    bool betweenSlices = false;
    for (int attempt = 0; attempt < 5 && !betweenSlices; ++attempt) {
      int lister = ConnectAndSend(0, control, "list\n");
      ASSERT_GE(lister, 0);
      // The list is being written from here on.
      ASSERT_TRUE(ReadByTheMaster(lister));
      int asker = ConnectAndSend(c.port, control, c.request);
      ASSERT_GE(asker, 0) << c.what;
      EXPECT_TRUE(Readable(asker, PATIENCE_MS)) << c.what;
      betweenSlices = !Readable(lister, 0);
      close(asker);
      close(lister);
      UdpPeer newcomer("127.0.0.1");
      ASSERT_TRUE(Announce(master, newcomer, "Newcomer " + std::to_string(++announced)));
    }
    EXPECT_TRUE(betweenSlices) << c.what << " was answered only after the whole list, 5 times";
  }
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

// What the loop says of its own passes.
struct LoopFigures {
  double longestSeconds = -1;  // -1: not shown
  long overBudget = -1;
};

LoopFigures Figures(Master& master) {
  std::string metrics = Ctl(master, {"stats", "--prometheus"}).output;
  LoopFigures figures;
  const std::string longest = "\nkalvorn_loop_longest_pass_seconds ";
  size_t at = metrics.find(longest);
  if (at != std::string::npos) figures.longestSeconds = std::atof(metrics.c_str() + at + longest.size());
  figures.overBudget = Metric(metrics, "kalvorn_loop_passes_over_budget_total");
  return figures;
}

// A client asking for the list's first packet every 20 ms from a thread
// of its own, keeping the longest it waited for an answer: how long the
// datagrams were held while the master worked.
class AnswerAges {
 public:
  explicit AnswerAges(uint16_t port) : thread_([this, port] { Ask(port); }) {}
  ~AnswerAges() { Longest(); }
  long Longest() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longestMs_;
  }

 private:
  void Ask(uint16_t port) {
    UdpPeer client("127.0.30.1");
    while (!stop_) {
      auto sent = std::chrono::steady_clock::now();
      client.Send(port, Datagram(3, 0, 1));
      bool answered = !client.Receive(PATIENCE_MS).empty();
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      longestMs_ = std::max(longestMs_, answered ? static_cast<long>(waited.count()) : long{PATIENCE_MS});
      client.ReceiveAll(20);
    }
  }

  std::atomic<bool> stop_{false};
  long longestMs_ = 0;
  std::thread thread_;
};

// A name pattern with no three-letter literal run that matches "server
// 1030N" for this N, and other listed names like it.
std::string NamePattern(int n) { return "*1?3?" + std::to_string(n); }

// `count` name patterns with no three-letter literal run that no listed
// name matches.
std::string NamePatterns(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += std::string("BAN_NAME: *") + static_cast<char>('a' + i % 26) + '?' + static_cast<char>('a' + i / 26 % 26) +
             '*' + static_cast<char>('A' + i / 676) + "?\n";
  }
  return lines;
}

void AskWhy(Master& master, uint16_t httpPort) {
  for (int k = 0; k < 40; ++k) {
    std::string address = "10.0." + std::to_string(k) + ".1";
    EXPECT_NE(Ctl(master, {"why", address}).output.find(address), std::string::npos);
    EXPECT_NE(HttpGet(httpPort, "/why?address=" + address).find("200 OK"), std::string::npos);
  }
}

// The file holds 65,533 bans; the three given fill the table.
void AskBans(Master& master, uint16_t httpPort) {
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(HttpGet(httpPort, "/status.json").find("\"ban_count\":" + std::to_string(65533 + k)), std::string::npos);
    Finished ban = Ctl(master, {"ban", "192.0.2." + std::to_string(k)});
    EXPECT_EQ(ban.status, 0) << ban.output;
  }
  EXPECT_EQ(Count(Ctl(master, {"bans"}).output, "  run time, since "), 65536);
}

// Each reading brings one more name pattern, so that the list is matched
// again; the server it covers is dropped once that is done.
void ReadAgain(Master& master, uint16_t) {
  for (int n = 1; n <= 3; ++n) {
    std::string config = master.File("KALVORN.CFG");
    master.WriteFile("KALVORN.CFG", config + "BAN_NAME: " + NamePattern(n) + "\n");
    master.Signal(SIGHUP);
    std::string address = "10.0.40." + std::to_string(60 + n);  // server 1030n
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (Ctl(master, {"why", address}).output.find("listed since") != std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "reading " << n << " never dropped " << address;
    }
  }
}

// Three list answers begun, each on a new list, and left once the first
// rows come.
void BeginLists(Master& master, uint16_t) {
  for (int k = 0; k < 3; ++k) {
    UdpPeer newcomer;
    ASSERT_TRUE(Announce(master, newcomer, "Newcomer " + std::to_string(k)));
    int lister = ConnectAndSend(0, master.Folder() + "/kalvorn.ctl", "list\n");
    ASSERT_GE(lister, 0);
    EXPECT_TRUE(Readable(lister, PATIENCE_MS));
    close(lister);
  }
}

// Each kind of work that grows with a list or a table, at or near the size
// it was found to hold the loop at. The master's own longest pass must stay
// within a margin far above the 1 ms budget, so that a loaded machine's
// scheduling cannot fail it, and far under what a walk of the whole list or
// table took; so must the longest a query waited meanwhile.
TEST(Budget, NoWorkOnTheLoopWalksAWholeListOrTable) {
  constexpr double LONGEST_PASS_MARGIN_S = 0.25;
  constexpr long ANSWER_MARGIN_MS = 500;
  const struct {
    const char* what;
    int listed;
    int bans;
    int namePatterns;
    long pending;  // heartbeats from as many sources, never answered
    void (*work)(Master&, uint16_t);
    int answers;  // answers whose passes are counted against the budget; 0: none
  } rows[] = {
      // Each why answer took 2 ms: every one was a pass over the budget.
      {"why, 74,000 listed and 200,000 pending", 74000, 0, 0, 200000, AskWhy, 80},
      // 3.8 s an answer, and as long for a ban's save.
      {"/status.json, ban and bans with 65,536 run-time bans", 0, 65533, 0, 0, AskBans, 0},
      // Queries were held 1.2-3.9 s by each reading's rematch at 74,000 on
      // a loaded machine; more servers make the stall plain on a fast one.
      {"readings with 1,000 name patterns, 262,144 listed", 262144, 0, 1000, 0, ReadAgain, 0},
      // 160 ms a snapshot at 1,000,000.
      {"list snapshots at 262,144 servers", 262144, 0, 0, 0, BeginLists, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string folder = TempFolder();
    if (row.listed > 0) WriteState(folder, row.listed);
    if (row.bans > 0) std::ofstream(folder + "/kalvorn.bans") << BansFile(row.bans);
    uint16_t httpPort = Master::FreePort();
    Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\nTIMEOUT: 3600\n" +
                      NamePatterns(row.namePatterns),
                  {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
    if (row.pending > 0) {
      Finished flood = RunProgram(KALVORN_BENCH_BINARY,
                                  {"127.0.0.1", std::to_string(master.port()), "flood", "--count",
                                   std::to_string(row.pending), "--source-port", std::to_string(Master::FreePort())},
                                  folder, PATIENCE_MS);
      ASSERT_EQ(flood.status, 0) << flood.output;
    }
    LoopFigures before = Figures(master);
    AnswerAges ages(master.port());
    row.work(master, httpPort);
    long waitedMs = ages.Longest();
    LoopFigures after = Figures(master);
    EXPECT_GE(after.longestSeconds, 0) << "the master shows no longest pass";
    EXPECT_LT(after.longestSeconds, LONGEST_PASS_MARGIN_S);
    EXPECT_LT(waitedMs, ANSWER_MARGIN_MS) << "a query waited " << waitedMs << " ms for its answer";
    // A pass a loaded machine stretched past the budget is rare; a walk
    // stretches every one.
    if (row.answers > 0) {
      EXPECT_LT(after.overBudget - before.overBudget, row.answers / 2)
          << "passes over the budget while " << row.answers << " answers were written";
    }
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
