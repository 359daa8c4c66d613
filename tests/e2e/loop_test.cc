// The event loop as a service sees it: a wakeup that comes just before the
// master begins to wait is not lost, and a service manager that never reads
// its notifications stops nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends `request` on a new stream connection and reads until the master
// closes it; the answer, empty on failure.
std::string Exchange(sockaddr* address, socklen_t length, const std::string& request) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, address, length) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  auto end = Clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  while (Clock::now() < end) {
    pollfd slot{fd, POLLIN, 0};
    if (poll(&slot, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

TEST(Loop, NoExchangeWaitsOutTheReceivesTimeLimit) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  sockaddr_un control{};
  control.sun_family = AF_UNIX;
  std::snprintf(control.sun_path, sizeof control.sun_path, "%s", (master.Folder() + "/kalvorn.ctl").c_str());
  sockaddr_in http{};
  http.sin_family = AF_INET;
  http.sin_port = htons(httpPort);
  http.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // A lost wakeup leaves the master in its receive until the receive's
  // one-second limit; an exchange otherwise takes milliseconds, loaded
  // machine or not, so 900 ms tells the two apart with a wide margin.
  constexpr long LOST_WAKEUP_MS = 900;
  long slowest = 0;
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    bool control_turn = i % 2 == 0;
    std::string answer = control_turn
                             ? Exchange(reinterpret_cast<sockaddr*>(&control), sizeof control, "status\n")
                             : Exchange(reinterpret_cast<sockaddr*>(&http), sizeof http,
                                        "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    slowest = std::max<long>(slowest, ms);
    if (answer.rfind(control_turn ? "OK\n" : "HTTP/1.1 200", 0) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, LOST_WAKEUP_MS) << "an exchange waited out the receive";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

TEST(Loop, AServiceManagerThatNeverReadsStopsNothing) {
  // A datagram socket standing in for a manager that reads nothing: it
  // holds ten notifications, and then has no room.
  FakeServiceManager manager;
  setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(WaitServing(master));

  // Each reload tells the manager twice; twenty of them overfill its
  // queue. Each is waited for, so that no two signals make one reload.
  std::string line = "Master Server running on port " + std::to_string(master.port());
  auto readings = [&] {
    std::string log = master.File("log2.txt");
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  for (int i = 1; i <= 20; ++i) {
    int before = readings();
    master.Signal(SIGHUP);
    auto end = Clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (readings() == before && Clock::now() < end) usleep(10000);
    ASSERT_GT(readings(), before) << "reload " << i;
    ASSERT_TRUE(WaitServing(master)) << "reload " << i;
  }
  std::string stats = RunProgram(KALVORN_CTL_BINARY, {"stats", "--json"}, master.Folder(), PATIENCE_MS).output;
  EXPECT_EQ(stats.find("\"notifications\":0"), std::string::npos) << "the dropped ones are counted: " << stats;
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0) << "SIGTERM obeyed";
}

}  // namespace
