/*
 * Keeps the list of watched descriptors and blocks until one of them, or the caller's own
 * descriptor, needs serving. A wait gathers the watches into a poll set, polls for the shorter of
 * the caller's time-out and the pending limit, then turns the results into `ready` flags. SIGIO
 * takes a second path: its handler only sets a flag, which is turned into `ready` marks after the
 * wait.
 */
#include "platform/watches.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

std::vector<Watch*> watches;
int waitLimitMs = -1;
volatile sig_atomic_t signalWake = 0;
bool handlerInstalled = false;

void OnSigio(int) { signalWake = 1; }

}  // namespace

void AddWatch(Watch* watch) {
  if (std::find(watches.begin(), watches.end(), watch) == watches.end()) watches.push_back(watch);
}

void RemoveWatch(Watch* watch) { std::erase(watches, watch); }

bool WatchesNeedPolling() {
  for (const Watch* watch : watches) {
    if (!watch->wakesBySignal && (watch->wantRead || watch->wantWrite)) return true;
  }
  return false;
}

void LimitNextWait(int ms) {
  if (ms < 0) ms = 0;
  if (waitLimitMs < 0 || ms < waitLimitMs) waitLimitMs = ms;
}

// With 500 pending, a time-out of -1 becomes 500, while one of 200 stays 200.
int TakeWaitLimit(int timeoutMs) {
  int limit = waitLimitMs;
  waitLimitMs = -1;
  if (limit < 0) return timeoutMs;
  return timeoutMs < 0 || limit < timeoutMs ? limit : timeoutMs;
}

bool WakeBySignal(int fd) {
  if (!handlerInstalled) {
    // Restarting: a connection arriving must not fail a write elsewhere.
    // A receive with a time limit is never restarted, so the wait ends.
    struct sigaction action {};
    action.sa_handler = OnSigio;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGIO, &action, nullptr) != 0) return false;
    handlerInstalled = true;
  }
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

void AppendWatches(pollfd* fds, int* count, int room, bool all) {
  for (const Watch* watch : watches) {
    if (*count >= room) return;
    if (!all && watch->wakesBySignal) continue;
    short events = static_cast<short>((watch->wantRead ? POLLIN : 0) | (watch->wantWrite ? POLLOUT : 0));
    if (events == 0 || watch->fd < 0) continue;
    fds[(*count)++] = pollfd{watch->fd, events, 0};
  }
}

void MarkReady(const pollfd* fds, int first, int count) {
  for (int i = first; i < count; ++i) {
    // poll reports errors and hang-ups unasked, so a failed descriptor is marked too and its owner
    // finds out.
    if (fds[i].revents == 0) continue;
    for (Watch* watch : watches) {
      if (watch->fd == fds[i].fd) watch->ready = true;
    }
  }
}

void TakeSignalWakes() {
  if (signalWake == 0) return;
  // Cleared before the marking, so a signal landing during the loop is kept for the next call. The
  // flag does not say which socket raised it, hence all signal-woken watches are marked.
  signalWake = 0;
  for (Watch* watch : watches) {
    if (watch->wakesBySignal) watch->ready = true;
  }
}

void WaitWithWatches(int fd, int timeoutMs) {
  constexpr int ROOM = 64;
  pollfd fds[ROOM];
  int count = 0;
  if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
  // Keeps the caller's own descriptor, when there is one, out of the marking.
  int first = count;
  AppendWatches(fds, &count, ROOM, true);
  int ready = poll(fds, static_cast<nfds_t>(count), TakeWaitLimit(timeoutMs));
  if (ready > 0) MarkReady(fds, first, count);
  TakeSignalWakes();
}

}  // namespace platform
