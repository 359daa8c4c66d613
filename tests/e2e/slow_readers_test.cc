// Slow readers of the shared list answers: however long they take, a
// newcomer gets a list at most a second behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace {

// A reader of /servers.json (or, given a control socket's path, of `list
// --json`) that takes a few hundred bytes at a time, often enough that no
// idle time-out ends it, and far too slowly to finish.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port)
      : fd_(ConnectAndSend(port, "", "GET /servers.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                           4096)) {}
  explicit SlowReader(const std::string& controlPath) : fd_(ConnectAndSend(0, controlPath, "list --json\n", 4096)) {}
  ~SlowReader() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads what a trickle reads; false once the master has closed.
  bool Trickle() {
    if (fd_ < 0 || closed_) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return true;
    char buffer[1024];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) received_ += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN)) closed_ = true;
    return !closed_;
  }
  // Reads all that comes, as fast as it comes, until the master closes.
  void Drain() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n > 0) received_ += static_cast<size_t>(n);
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed_ = true;
    }
  }
  bool Started() const { return received_ > 0; }
  bool Closed() const { return closed_; }
  size_t Received() const { return received_; }

 private:
  int fd_ = -1;
  size_t received_ = 0;
  bool closed_ = false;
};

// Waits until `done` holds, trickling from the slow readers meanwhile.
template <typename Done>
bool WaitTrickling(SlowReader& a, SlowReader* b, Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  while (std::chrono::steady_clock::now() < end) {
    a.Trickle();
    if (b != nullptr) b->Trickle();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A saved list of `servers` servers named "listedN", which the master
// started in `folder` lists again.
void WriteListed(const std::string& folder, int servers) {
  std::ofstream state(folder + "/kalvorn.state");
  long now = static_cast<long>(std::time(nullptr));
  state << "kalvorn-state 1\n" << servers << "\n";
  for (int i = 0; i < servers; ++i) {
    state << "10.1." << (i >> 8) << '.' << (i & 255) << " 27960 " << now << ' ' << now << " listed" << i << "\n";
  }
  state << "end\n";
}

TEST(SlowReaders, AVerifiedServerReachesEveryListAnswerWhileSlowReadersHoldOlderOnes) {
  std::string folder = TempFolder();
  const int servers = 5000;
  WriteListed(folder, servers);
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) +
                    "\nCONTROL_SOCKET: kalvorn.ctl\nTIMEOUT: 3600\n",
                {}, Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(master));
  auto listed = [&](const std::string& name) {
    return HttpGet(httpPort, "/servers.json").find("\"name\":\"" + name + "\"") != std::string::npos;
  };

  // The first slow reader holds a list; a server comes, and the second
  // holds a list with it: readers hold two lists, neither of them new.
  SlowReader first(httpPort);
  ASSERT_TRUE(WaitTrickling(first, nullptr, [&] { return first.Started(); }));
  UdpPeer one;
  ASSERT_TRUE(Announce(master, one, "fresh-one"));
  ASSERT_TRUE(WaitTrickling(first, nullptr, [&] { return listed("fresh-one"); }));
  SlowReader second(httpPort);
  ASSERT_TRUE(WaitTrickling(first, &second, [&] { return second.Started(); }));

  UdpPeer two;
  ASSERT_TRUE(Announce(master, two, "fresh-two"));
  // It is in every list answer, HTTP and control alike, about a second on.
  bool inHttp = false;
  bool inControl = false;
  WaitTrickling(first, &second, [&] {
    inHttp = inHttp || listed("fresh-two");
    inControl = inControl || Ctl(master, {"list", "--json"}).output.find("\"name\":\"fresh-two\"") != std::string::npos;
    return inHttp && inControl;
  });
  EXPECT_TRUE(inHttp) << "a verified server missing from /servers.json while two slow readers held older lists";
  EXPECT_TRUE(inControl) << "a verified server missing from list --json while two slow readers held older lists";
  // The reader of the oldest list was the one let go, before its end.
  size_t whole = HttpGet(httpPort, "/servers.json").size();
  first.Drain();
  EXPECT_TRUE(first.Closed());
  EXPECT_LT(first.Received(), whole / 2) << "the oldest list's reader was served " << first.Received() << " bytes of "
                                         << whole;
  EXPECT_GE(Metric(HttpGet(httpPort, "/metrics"), "kalvorn_http_answers_cut_total"), 1);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

// A control client reading the oldest list is let go as soon as a newcomer
// needs a third, as an HTTP reader is: by the retirement, not by its own
// time limit, which would say it timed out.
TEST(SlowReaders, AControlClientReadingARetiredListIsLetGoAtOnce) {
  std::string folder = TempFolder();
  WriteListed(folder, 5000);
  Master master("DEFAULT_PORT: {port}\nCONTROL_SOCKET: kalvorn.ctl\nTIMEOUT: 3600\n", {}, Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(master));
  auto listed = [&](const std::string& name) {
    return Ctl(master, {"list", "--json"}).output.find("\"name\":\"" + name + "\"") != std::string::npos;
  };
  const std::string path = folder + "/kalvorn.ctl";
  auto start = std::chrono::steady_clock::now();
  // The first reader stops reading once its answer has begun: its socket
  // full, nothing of its own brings the master back to it.
  SlowReader first(path);
  ASSERT_TRUE(WaitTrickling(first, nullptr, [&] { return first.Started(); }));
  UdpPeer one;
  ASSERT_TRUE(Announce(master, one, "fresh-one"));
  SlowReader second(path);
  ASSERT_TRUE(WaitTrickling(second, nullptr, [&] { return listed("fresh-one") && second.Started(); }));
  UdpPeer two;
  ASSERT_TRUE(Announce(master, two, "fresh-two"));
  ASSERT_TRUE(WaitTrickling(second, nullptr, [&] { return listed("fresh-two"); }));
  // The first reader's 10 s limit is the margin: a machine that took most
  // of it to get here cannot tell the two ways of being let go apart.
  auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (taken.count() > 7000) GTEST_SKIP() << "getting to the third list took " << taken.count() << " ms of the 10 s";
  EXPECT_TRUE(master.WaitForFile("log2.txt", "closed: too slow for the list it was reading"));
  first.Drain();
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(master.File("log2.txt").find("timed out"), std::string::npos) << master.File("log2.txt");
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

// An answer may take 30 s at most, however steadily its reader reads: a
// reader that takes a little every 50 ms, often enough that no idle time-out
// ends it and far too slowly to finish, is cut once 30 s have passed. The
// limit is a lower bound here; the patience after it stands for a loaded
// machine.
TEST(SlowReaders, AnAnswerTakesThirtySecondsAtMost) {
  std::string folder = TempFolder();
  const int servers = 40000;
  WriteListed(folder, servers);
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\nTIMEOUT: 3600\n", {},
                Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(master));
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  const int limitS = 30;
  auto start = std::chrono::steady_clock::now();
  SlowReader reader(httpPort);
  auto end = start + std::chrono::seconds(limitS) + std::chrono::milliseconds(PATIENCE_MS);
  while (reader.Trickle() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(reader.Closed()) << "still answering after " << took << " ms";
  EXPECT_GE(took, limitS * 1000 - 1000) << "cut after " << reader.Received() << " bytes";
  EXPECT_GE(Metric(HttpGet(httpPort, "/metrics"), "kalvorn_http_answers_cut_total"), 1);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

// Control clients that connect and never send a line hold every slot; each
// is let go at its time limit, and the socket serves again.
TEST(SlowReaders, IdleControlClientsAreLetGoAtTheirTimeLimit) {
  Master master("LOG_FILE: 1\n", {"{port}"}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::string path = master.Folder() + "/kalvorn.ctl";
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(ConnectAndSend(0, path, ""));
  for (int fd : idle) ASSERT_GE(fd, 0);
  EXPECT_TRUE(master.WaitForFile("log2.txt", "timed out", 2 * PATIENCE_MS))
      << "four idle clients still held the socket";
  EXPECT_EQ(Ctl(master, {"status"}).status, 0);
  for (int fd : idle) close(fd);
}

}  // namespace
