/*
 * Blocking waits, writes and reads on one descriptor for a simple question and answer, with poll
 * setting the time limits.
 */
#include "platform/tool_waits.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ticks.h"

namespace platform {

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // Negative is turned into 0 because poll would take it as no limit at all.
  return poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) > 0;
}

bool WriteAllBlocking(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadToEnd(int fd, int timeoutMs, size_t limit, std::string* out) {
  Tick start = Ticks();
  char buffer[65536];
  // Checked between reads, so `out` can end up to 65,535 bytes past `limit`.
  while (out->size() < limit) {
    // Worked out anew each round, so interruptions and small reads do not extend the total time.
    int left = timeoutMs - static_cast<int>(Ticks() - start);
    if (left <= 0) return false;
    pollfd slot{fd, POLLIN, 0};
    int ready = poll(&slot, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace platform
