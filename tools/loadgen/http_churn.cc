/*
 * Puts connection load on a loopback HTTP port. Churn and Scrape both start from BeginConnect,
 * whose non-blocking socket may still be mid-handshake when it is returned. Churn keeps a queue of
 * descriptors per source address and closes the oldest as new ones come, while Scrape drives one
 * socket with poll, first sending the request, then reading until the server closes or time runs
 * out.
 */
#include "loadgen/http_churn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

namespace loadgen {
namespace {

// sizeof counts the closing NUL, hence the - 1 at each send. "Connection: close" lets Scrape take
// end of stream as the end of the answer.
const char REQUEST[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A non-blocking connection begun from `sourceHost` to the HTTP port, or -1.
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

}  // namespace

void Churn(const ChurnLoad& load, const std::atomic<bool>& stop, std::atomic<long>& opened) {
  std::vector<std::deque<int>> held(static_cast<size_t>(load.addresses));
  auto start = ChurnClock::now();
  // A failed attempt also advances n, so `most` bounds attempts while `opened` counts only
  // connections begun.
  for (long n = 0; (load.most < 0 || n < load.most) && !stop && ChurnClock::now() < load.end; ++n) {
    // Paced: the n-th connection is due n/rate seconds after the start.
    auto dueAt = start + std::chrono::microseconds(n * 1000000 / load.rate);
    if (dueAt > ChurnClock::now()) std::this_thread::sleep_until(dueAt);
    auto a = static_cast<size_t>(n % load.addresses);
    int fd = BeginConnect((127u << 24) | (1u << 16) | static_cast<uint32_t>(a + 1), load.port);
    if (fd < 0) continue;
    ++opened;
    if (load.ask) (void)!send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL);
    held[a].push_back(fd);
    if (held[a].size() > 16) {
      close(held[a].front());
      held[a].pop_front();
    }
  }
  for (auto& fds : held) {
    for (int fd : fds) close(fd);
  }
}

std::string Scrape(uint32_t sourceHost, uint16_t port, int patienceMs) {
  int fd = BeginConnect(sourceHost, port);
  if (fd < 0) return "";
  auto end = ChurnClock::now() + std::chrono::milliseconds(patienceMs);
  size_t sent = 0;
  std::string answer;
  while (ChurnClock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - ChurnClock::now()).count();
    pollfd ready{fd, static_cast<short>(sent < sizeof REQUEST - 1 ? POLLOUT : POLLIN), 0};
    // The cast rounds down: with 0.4 ms left, the extra 1 keeps poll from returning at once and
    // spinning.
    if (poll(&ready, 1, static_cast<int>(left) + 1) <= 0) continue;
    if (sent < sizeof REQUEST - 1) {
      ssize_t n = send(fd, REQUEST + sent, sizeof REQUEST - 1 - sent, MSG_NOSIGNAL);
      // A refused handshake can surface here, leaving the answer empty.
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
  return answer;
}

}  // namespace loadgen
