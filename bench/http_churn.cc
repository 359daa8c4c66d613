// http-churn: leans on a master's HTTP listener with connection churn, and
// says how a scraper from an address of its own fared meanwhile.
//
//   http-churn HTTP_PORT SECONDS [--rate R] [--addresses N] [--ask]
//
// ADDRESSES source addresses (default 300, from 127.1.0.1) open R
// connections a second between them (default 18000), each address keeping
// its 16 newest open; with --ask each sends a whole GET /metrics and never
// reads, without it nothing. Meanwhile a scraper from 127.0.20.1 opens a
// fresh connection for GET /metrics ten times a second, and gives each one
// second, as a Prometheus scrape with a short time-out would. Loopback
// only; bounded by SECONDS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char REQUEST[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

int BeginConnect(uint32_t sourceHost, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(sourceHost);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens `rate` connections a second from `addresses` addresses until `end`;
// the count opened.
long Churn(uint16_t port, long rate, int addresses, bool ask, Clock::time_point end) {
  std::vector<std::deque<int>> held(static_cast<size_t>(addresses));
  auto start = Clock::now();
  long opened = 0;
  for (long n = 0; Clock::now() < end; ++n) {
    // Paced: the n-th connection is due n/rate seconds after the start.
    auto dueAt = start + std::chrono::microseconds(n * 1000000 / rate);
    if (dueAt > Clock::now()) std::this_thread::sleep_until(dueAt);
    auto a = static_cast<size_t>(n % addresses);
    int fd = BeginConnect((127u << 24) | (1u << 16) | static_cast<uint32_t>(a + 1), port);
    if (fd < 0) continue;
    ++opened;
    if (ask) (void)!send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL);
    held[a].push_back(fd);
    if (held[a].size() > 16) {
      close(held[a].front());
      held[a].pop_front();
    }
  }
  for (auto& fds : held) {
    for (int fd : fds) close(fd);
  }
  return opened;
}

// One scrape on a fresh connection, given one second: true when answered.
bool Scrape(uint16_t port) {
  int fd = BeginConnect((127u << 24) | (20u << 8) | 1u, port);
  if (fd < 0) return false;
  auto end = Clock::now() + std::chrono::seconds(1);
  size_t sent = 0;
  std::string answer;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd ready{fd, static_cast<short>(sent < sizeof REQUEST - 1 ? POLLOUT : POLLIN), 0};
    if (poll(&ready, 1, static_cast<int>(left) + 1) <= 0) continue;
    if (sent < sizeof REQUEST - 1) {
      ssize_t n = send(fd, REQUEST + sent, sizeof REQUEST - 1 - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
      continue;
    }
    char buffer[8192];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  bool ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("kalvorn_uptime_seconds") != std::string::npos;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: http-churn HTTP_PORT SECONDS [--rate R] [--addresses N] [--ask]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  double seconds = std::atof(argv[2]);
  long rate = 18000;
  int addresses = 300;
  bool ask = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--addresses") == 0 && i + 1 < argc) addresses = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--ask") == 0) ask = true;
  }
  if (port == 0 || seconds <= 0 || rate <= 0 || addresses <= 0 || addresses > 65000) return 2;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::atomic<long> opened{0};
  std::thread churn([&] { opened = Churn(port, rate, addresses, ask, end); });
  int asked = 0;
  int answered = 0;
  // The churn has a second to fill the table first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  while (Clock::now() + std::chrono::seconds(1) < end) {
    auto next = Clock::now() + std::chrono::milliseconds(100);
    ++asked;
    answered += Scrape(port);
    std::this_thread::sleep_until(next);
  }
  churn.join();
  double spent = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "churn: %ld connections from %d addresses in %.1f s (%.0f a second%s); scraper answered %d of %d (%.1f%%)\n",
      opened.load(), addresses, spent, static_cast<double>(opened.load()) / spent, ask ? ", each asking" : "", answered,
      asked, asked > 0 ? 100.0 * answered / asked : 0.0);
  return 0;
}
