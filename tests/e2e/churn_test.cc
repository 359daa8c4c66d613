// The HTTP listener under connection churn: hundreds of addresses opening
// connections faster than the table turns over, and a scraper from an
// address of its own that opens a fresh connection for every scrape.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

// A non-blocking connection begun from `source` to the HTTP port, or -1.
int BeginConnect(const sockaddr_in& source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens `rate` connections a second from `addresses` addresses in turn,
// sending nothing, each address holding its 16 newest, until `stop` or
// `most` connections.
struct Churn {
  Churn(uint16_t port, int addresses, long rate, long most)
      : thread([this, port, addresses, rate, most] {
          std::vector<std::deque<int>> held(static_cast<size_t>(addresses));
          auto start = std::chrono::steady_clock::now();
          auto end = start + std::chrono::milliseconds(2 * PATIENCE_MS);
          for (long n = 0; n < most && !stop && std::chrono::steady_clock::now() < end; ++n) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / rate));
            auto a = static_cast<size_t>(n % addresses);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<uint32_t>(a + 1));
            int fd = BeginConnect(source, port);
            if (fd < 0) continue;
            ++opened;
            held[a].push_back(fd);
            if (held[a].size() > 16) {
              close(held[a].front());
              held[a].pop_front();
            }
          }
          for (auto& fds : held) {
            for (int fd : fds) close(fd);
          }
        }) {}
  ~Churn() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread thread;
};

// One scrape on a fresh connection from `source`: the answer's first bytes,
// "" when the connection was refused, reset or closed unanswered.
std::string ScrapeFrom(const char* source, uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  int fd = BeginConnect(from, port);
  if (fd < 0) return "";
  static const char REQUEST[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, static_cast<short>(sent < sizeof REQUEST - 1 ? POLLOUT : POLLIN), 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if (sent < sizeof REQUEST - 1) {
      ssize_t n = send(fd, REQUEST + sent, sizeof REQUEST - 1 - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
      continue;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

TEST(Churn, AScraperFromItsOwnAddressIsAnsweredWhileHundredsOfAddressesChurn) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  const int scrapes = 20;
  int answered = 0;
  long evicted = 0;
  long opened = 0;
  {
    Churn churn(httpPort, 300, 6000, 200000);
    // The table is full, and evictions are under way, before the first
    // scrape.
    for (int waited = 0; churn.opened < 2000 && waited < PATIENCE_MS; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < scrapes; ++i) {
      std::string answer = ScrapeFrom("127.0.20.1", httpPort);
      if (answer.rfind("HTTP/1.1 200", 0) != 0) continue;
      ++answered;
      evicted = Metric(answer.substr(answer.find("\r\n\r\n") + 4), "kalvorn_http_connections_evicted_total");
    }
    opened = churn.opened;
  }
  EXPECT_EQ(answered, scrapes) << "a scraper from its own address was answered " << answered << " times of " << scrapes
                               << " while 300 addresses opened " << opened << " connections";
  EXPECT_GT(evicted, 0) << "the churn never filled the table";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

}  // namespace
