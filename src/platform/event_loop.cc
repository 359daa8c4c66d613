#include "platform/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/background_writer.h"
#include "platform/fatal.h"
#include "platform/output.h"
#include "platform/pass_clock.h"
#include "platform/signals.h"

namespace platform {
namespace {

std::vector<Watch*> watches;
std::vector<Timer*> timers;
DatagramBatch* datagrams = nullptr;
Timer* reloadSignalTimer = nullptr;

// The waker: a socket connected to the master's UDP socket, through which
// signal handlers send an empty datagram.
int wakerFd = -1;
Ipv4Address wakerAddress;

// The receive's time limit as last set, in ms; 0 while the socket never
// blocks.
int receiveLimitMs = 0;
constexpr int LONGEST_RECEIVE_MS = 1000;

int passesWithoutLooking = 0;

void OpenWaker(int udpFd) {
  uint16_t port = BoundPortHost(udpFd);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || port == 0) {
    if (fd >= 0) close(fd);
    return;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in master = self;
  master.sin_port = htons(port);
  socklen_t length = sizeof self;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&master), sizeof master) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    close(fd);
    return;
  }
  wakerFd = fd;
  wakerAddress = Ipv4Address{self.sin_addr.s_addr, self.sin_port};
  SetWakerFd(fd, udpFd);
}

}  // namespace

void DropWakes(DatagramBatch& batch, const Ipv4Address& waker) {
  int kept = 0;
  for (int i = 0; i < batch.count; ++i) {
    if (batch.from[i].ip == waker.ip && batch.from[i].port == waker.port) continue;
    if (kept != i) {
      std::copy_n(batch.buffers + static_cast<size_t>(i) * batch.stride, batch.lengths[i],
                  batch.buffers + static_cast<size_t>(kept) * batch.stride);
      batch.from[kept] = batch.from[i];
      batch.lengths[kept] = batch.lengths[i];
    }
    ++kept;
  }
  batch.count = kept;
}

int UntilNextTimer(const Timer* const* armedOrNot, size_t count, Tick now) {
  int shortest = -1;
  for (size_t i = 0; i < count; ++i) {
    if (!armedOrNot[i]->armed) continue;
    auto left = static_cast<int32_t>(armedOrNot[i]->due - now);
    int ms = left < 0 ? 0 : left;
    if (shortest < 0 || ms < shortest) shortest = ms;
  }
  return shortest;
}

int ReceiveLimitFor(int timeoutMs) {
  int limit = LONGEST_RECEIVE_MS;
  while (limit > 1 && limit > timeoutMs) limit /= 2;
  return limit;
}

namespace {

bool WatchesNeedPolling() {
  for (const Watch* watch : watches) {
    if (!watch->wakesBySignal && (watch->wantRead || watch->wantWrite)) return true;
  }
  return false;
}

void MarkSignalWatches() {
  if (!TakeSigioWake()) return;
  for (Watch* watch : watches) {
    if (watch->wakesBySignal) watch->ready = true;
  }
}

// One ppoll over everything that can be ready; true when something was,
// or a signal came.
bool Poll(KeySource& console, int timeoutMs) {
  constexpr size_t ROOM = MAX_WATCHES + 3;
  pollfd fds[ROOM];
  int count = 0;
  int consoleSlot = -1;
  if (console.Fd() >= 0) {
    consoleSlot = count;
    fds[count++] = pollfd{console.Fd(), POLLIN, 0};
  }
  if (datagrams != nullptr && datagrams->fd >= 0) fds[count++] = pollfd{datagrams->fd, POLLIN, 0};
  // Output waiting for a slow reader goes out as soon as there is room.
  int outputSlot = -1;
  if (int out = OutputWaitFd(); out >= 0) {
    outputSlot = count;
    fds[count++] = pollfd{out, POLLOUT, 0};
  }
  int firstWatch = count;
  for (const Watch* watch : watches) {
    auto events = static_cast<short>((watch->wantRead ? POLLIN : 0) | (watch->wantWrite ? POLLOUT : 0));
    if (events == 0 || watch->fd < 0) continue;
    fds[count++] = pollfd{watch->fd, events, 0};
  }
  timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int ready = ppoll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &limit, WaitSignalMask());
  MarkSignalWatches();
  // A signal counts as something ready: the pass must see its flag before
  // the loop waits again.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  for (int i = firstWatch; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    for (Watch* watch : watches) {
      if (watch->fd == fds[i].fd) watch->ready = true;
    }
  }
  if (consoleSlot >= 0 && fds[consoleSlot].revents != 0) console.Fill();
  if (outputSlot >= 0 && fds[outputSlot].revents != 0) FlushOutput();
  return true;
}

// The receive's headers are laid out once for a batch's buffers and kept:
// the kernel writes back only each received message's length and sender
// length, so a wakeup that takes one datagram does not rebuild 64 headers.
constexpr int MOST_RECEIVED = 64;
mmsghdr messages[MOST_RECEIVED];
iovec parts[MOST_RECEIVED];
sockaddr_in senders[MOST_RECEIVED];
const uint8_t* laidOutFor = nullptr;
size_t laidOutStride = 0;
size_t laidOutSize = 0;
int laidOutCount = 0;

void LayOutHeaders(DatagramBatch& batch, int count) {
  if (laidOutFor == batch.buffers && laidOutStride == batch.stride && laidOutSize == batch.size &&
      laidOutCount >= count) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    parts[i] = iovec{batch.buffers + static_cast<size_t>(i) * batch.stride, batch.size};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  laidOutFor = batch.buffers;
  laidOutStride = batch.stride;
  laidOutSize = batch.size;
  laidOutCount = count;
}

int Receive(DatagramBatch& batch, int flags) {
  int count = std::min(batch.capacity, MOST_RECEIVED);
  LayOutHeaders(batch, count);
  batch.next = batch.count = 0;
  batch.error = 0;
  int received = recvmmsg(batch.fd, messages, static_cast<unsigned>(count), flags, nullptr);
  if (received < 0) return errno;
  for (int i = 0; i < received; ++i) {
    batch.from[i] = Ipv4Address{senders[i].sin_addr.s_addr, senders[i].sin_port};
    batch.lengths[i] = messages[i].msg_len;
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  batch.count = received;
  if (wakerFd >= 0) DropWakes(batch, wakerAddress);
  return 0;
}

// Without a console, and with nothing that must be polled: the wait is
// the receive itself.
void WaitInReceive(DatagramBatch& batch, int timeoutMs) {
  if (receiveLimitMs == 0) {
    int flags = fcntl(batch.fd, F_GETFL);
    if (flags < 0 || fcntl(batch.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
    AllowSignalsAnywhere();
    receiveLimitMs = -1;
  }
  int limit = ReceiveLimitFor(timeoutMs < 0 ? LONGEST_RECEIVE_MS : timeoutMs);
  if (limit != receiveLimitMs) {
    timeval value{limit / 1000, (limit % 1000) * 1000};
    if (setsockopt(batch.fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0) receiveLimitMs = limit;
  }
  int error = Receive(batch, MSG_WAITFORONE);
  // A wait that ended in a signal or at its limit is no error.
  if (error != 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) batch.error = error;
  MarkSignalWatches();
}

// The one way a timer becomes known: its first arming (Arm).
void AddTimer(Timer* timer) {
  if (timer->known) return;
  if (timers.size() >= MAX_TIMERS)
    ExitFatally("The loop holds %zu timers already: no more can be added.\n", timers.size());
  timers.push_back(timer);
  timer->known = true;
}

}  // namespace

void AddWatch(Watch* watch) {
  if (std::find(watches.begin(), watches.end(), watch) != watches.end()) return;
  if (watches.size() >= MAX_WATCHES)
    ExitFatally("The loop watches %zu descriptors already: no more can be added.\n", watches.size());
  watches.push_back(watch);
}

void RemoveWatch(Watch* watch) { std::erase(watches, watch); }

bool WakeBySignal(int fd) {
  if (!HandleSigio()) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

void Arm(Timer& timer, Tick due) {
  AddTimer(&timer);
  timer.due = due;
  timer.armed = true;
}

void RemoveTimer(Timer* timer) {
  std::erase(timers, timer);
  timer->known = false;
  timer->armed = false;
}

void ServeDueTimers(Tick now) {
  // By place, not by iterator: a timer served may arm one not yet known.
  for (size_t i = 0; i < timers.size(); ++i) {
    Timer& timer = *timers[i];
    if (timer.serve == nullptr || !IsDue(timer, now)) continue;
    timer.armed = false;
    timer.serve(now);
  }
}

void ArmOnReloadSignal(Timer* timer) { reloadSignalTimer = timer; }

void ServeReady(Tick now) {
  // Before anyone answers: a client waiting for a save hears of it now.
  TakeFinishedWrites();
  if (reloadSignalTimer != nullptr && TakeReloadRequest()) Arm(*reloadSignalTimer, now);
  ServeDueTimers(now);
  // Gathered first: serving one may add or remove others.
  Watch* ready[MAX_WATCHES];
  size_t count = 0;
  for (Watch* watch : watches) {
    if (watch->serve != nullptr && watch->ready) ready[count++] = watch;
  }
  for (size_t i = 0; i < count; ++i) {
    Watch* watch = ready[i];
    if (!watch->ready || std::find(watches.begin(), watches.end(), watch) == watches.end()) continue;
    watch->ready = false;
    watch->serve(*watch);
  }
}

void SetDatagramBatch(DatagramBatch* batch) {
  datagrams = batch;
  if (batch != nullptr && batch->fd >= 0 && wakerFd < 0) OpenWaker(batch->fd);
}

void Refill(DatagramBatch& batch) {
  if (batch.fd < 0 || batch.Queued()) return;
  int error = Receive(batch, MSG_DONTWAIT);
  if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) batch.error = error;
}

namespace {

// The wait proper; WaitForWork times the passes around it.
void Wait(KeySource& console) {
  console.Waited();
  if (StopRequested() || ReloadRequested()) return;
  bool consoleOpen = !console.Closed();
  // Keys from a test come without a descriptor: nothing to wait for.
  if (consoleOpen && console.Fd() < 0) return;
  if (console.KeyWaiting()) return;
  if (datagrams != nullptr && datagrams->Queued()) {
    // Work in hand. While datagrams wait, the console and the watches are
    // glanced at only every 16th pass: a key waits a few microseconds, a
    // datagram saves a call.
    if (!consoleOpen || ++passesWithoutLooking < 16) return;
    passesWithoutLooking = 0;
    Poll(console, 0);
    return;
  }
  passesWithoutLooking = 0;
  int timeoutMs = UntilNextTimer(timers.data(), timers.size(), Ticks());
  if (OutputPending()) {
    // Written out only when nothing else is ready, so a busy master writes
    // its output in large pieces.
    if (Poll(console, 0)) return;
    FlushOutput();
  }
  if (timeoutMs == 0) {
    // Work due at once, taken a slice a pass (a list answer, a save): the
    // watches are glanced at between slices, so that a new client is taken
    // meanwhile rather than after the whole of it.
    if (consoleOpen || WatchesNeedPolling()) {
      Poll(console, 0);
    } else {
      MarkSignalWatches();
    }
    return;
  }
  bool receiveAlone = !consoleOpen && !WatchesNeedPolling() && datagrams != nullptr && datagrams->fd >= 0;
  if (receiveAlone) {
    WaitInReceive(*datagrams, timeoutMs);
  } else {
    Poll(console, timeoutMs);
  }
}

}  // namespace

void WaitForWork(KeySource& console) {
  EndPass();
  Wait(console);
  BeginPass();
}

bool DatagramsInHand() { return datagrams != nullptr && datagrams->Queued(); }

bool TakeTurn(Turn& turn) {
  if (DatagramsInHand() && ++turn.yielded < PASSES_PER_TURN_UNDER_LOAD) return false;
  turn.yielded = 0;
  return true;
}

bool IsWakeDatagram(const Ipv4Address& from) {
  return wakerFd >= 0 && from.ip == wakerAddress.ip && from.port == wakerAddress.port;
}

}  // namespace platform
