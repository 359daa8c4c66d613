// Descriptors the master's wait watches beside the console and its UDP
// socket: the control socket, its clients and the HTTP listener. Each is
// served inside the one wait, without threads, so none of them can hold up
// a datagram.
#pragma once

struct pollfd;

namespace platform {

struct Watch {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  // Set by the wait when the descriptor became ready (or failed); cleared
  // by whoever serves it.
  bool ready = false;
  // A listening socket that raises SIGIO when a connection comes: the
  // master without a console may then keep waiting in its one receive call,
  // which the signal interrupts, instead of polling it.
  bool wakesBySignal = false;
};

// Adds or removes a watch; the caller owns it and keeps it alive between.
void AddWatch(Watch* watch);
void RemoveWatch(Watch* watch);

// True when some watch must be polled: one that is not woken by a signal.
bool WatchesNeedPolling();

// The next wait blocks for at most `ms` (a client's time limit, say); the
// limit is forgotten once a wait has begun.
void LimitNextWait(int ms);
// `timeoutMs` shortened to the limit asked for; -1 means no limit.
int TakeWaitLimit(int timeoutMs);

// Makes a listening socket raise SIGIO on a new connection (see Watch).
bool WakeBySignal(int fd);

// For the console's wait: appends the watches to poll (signal-woken ones
// only when `all`) to `fds`, which has room for `room`.
void AppendWatches(::pollfd* fds, int* count, int room, bool all);
// Marks the watches that fds[first..count) found ready.
void MarkReady(const ::pollfd* fds, int first, int count);
// A SIGIO came: marks every signal-woken watch ready. Call after a wait.
void TakeSignalWakes();

// Without a console: waits until `fd` is readable, a watch is ready, a
// signal comes or `timeoutMs` passes (-1: no limit).
void WaitWithWatches(int fd, int timeoutMs);

}  // namespace platform
