// The one place the master blocks. Every source of work registers here and
// the loop alone decides how long to wait, and on what:
//
//   - descriptors (Watch): the control socket and its clients, the HTTP
//     listener and its daemon's epoll set, the cluster's links; the
//     console and a slow standard output are its own;
//   - the UDP socket, through the batch the dispatcher reads from;
//   - timers (Timer): saving the list and the bans file, the watchdog,
//     history samples, log summaries, the timed reload, the slices of a
//     reading's bans and of a sweep, list and ban answers, clients'
//     deadlines, HTTP time-outs, the cluster's;
//   - signals: stop (console.h), reload (a timer armed by the signal),
//     SIGIO from idle listeners.
//
// One pass of the master's loop is: WaitForWork, then a key and the next
// datagram are taken, then ServeReady takes the finished writes and
// serves the due timers and ready watches, each of which carries the
// function that serves it and re-arms its timer.
// WaitForWork returns at once when work is already in hand; it never
// handles any itself, except writing out standard output when nothing else
// is ready.
//
// The contract, and what each wakeup costs in system calls:
//   - With a console, or a client being served: one ppoll over the console,
//     the UDP socket, standard output when it waits for room, and every
//     watch, with the stop and reload signals unblocked only inside it.
//   - With no console and only idle listeners: no poll at all. The loop
//     waits in the receive itself (recvmmsg with MSG_WAITFORONE): one call
//     a wakeup. A listener's new connection raises SIGIO, and every signal
//     handler also sends the UDP socket an empty datagram from the loop's
//     own waker socket, so a signal that comes just before the receive
//     still ends it at once (the datagram waits for it). The receive's time
//     limit is the next timer, in steps of halves below one second, so a
//     sub-second watchdog is honoured at the cost of a few extra calls.
//   - Work in hand (datagrams received, keys typed): no wait; while
//     datagrams wait, the console and watches are glanced at (ppoll with
//     no time-out) every 16th pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "platform/ticks.h"
#include "platform/udp.h"

namespace platform {

struct Watch {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  // Set by the wait when the descriptor became ready (or failed); cleared
  // by whoever serves it.
  bool ready = false;
  // A listening socket that raises SIGIO when a connection comes (see
  // WakeBySignal): it needs no poll.
  bool wakesBySignal = false;
  // When set, the loop serves the watch (ServeReady): it clears `ready` and
  // calls this with the watch, by which an owner of several tells which
  // one it is. Without it the owner looks at `ready` on its own pass.
  void (*serve)(Watch& watch) = nullptr;
};

// The most watches the loop takes: one ppoll holds them beside the console,
// the UDP socket and standard output. Every source's most is known (the
// control socket and its clients, the HTTP listener and its daemon, the
// cluster's store), so one more is a fault of the program: AddWatch ends
// the master with a message rather than leave a source unwatched.
constexpr size_t MAX_WATCHES = 61;

// The caller owns a watch or timer and keeps it alive until removed.
void AddWatch(Watch* watch);
void RemoveWatch(Watch* watch);
// Makes a listening socket raise SIGIO on a new connection.
bool WakeBySignal(int fd);

// A moment a source wants to be woken at: the loop blocks no longer than
// until the earliest armed timer. A timer that carries `serve` is served by
// the loop (ServeDueTimers): disarmed once due, then `serve` is called with
// the pass's tick, and arms it again if it wants another turn. One without
// is looked at by its owner, who disarms and re-arms it.
//
// Arming a timer the first time makes it known to the loop: there is no
// other way in. A timer is a global or lives as long as the program, unless
// its owner removes it (RemoveTimer) before it goes.
struct Timer {
  Tick due = 0;
  bool armed = false;
  void (*serve)(Tick now) = nullptr;
  bool known = false;  // set by the loop once it holds the timer
};
// As many as the program has sources that wait on time; one more is a
// fault of the program, and Arm ends the master with a message.
constexpr size_t MAX_TIMERS = 32;
void Arm(Timer& timer, Tick due);
inline void Disarm(Timer& timer) { timer.armed = false; }
void RemoveTimer(Timer* timer);
// True when the timer is armed and `now` is at or past it.
inline bool IsDue(const Timer& timer, Tick now) { return timer.armed && Reached(timer.due, now); }
// Serves every timer with a `serve` that is due at `now`, in the order the
// timers were first armed.
void ServeDueTimers(Tick now);
// The pass's first work, in this order: the writes the background writer
// finished (so that an answer waiting for a save goes out before anyone
// else is answered), a reload asked for by signal, the due timers, then
// every ready watch that carries a `serve`, in the order they were added.
void ServeReady(Tick now);
// The timer a reload signal (SIGHUP) arms, due at once; null for none.
void ArmOnReloadSignal(Timer* timer);

// The UDP socket's datagrams as the dispatcher takes them one by one.
struct DatagramBatch {
  int fd = -1;
  uint8_t* buffers = nullptr;  // datagram i at buffers + i * stride
  size_t stride = 0;
  size_t size = 0;  // a longer datagram is cut to this
  int capacity = 0;
  Ipv4Address* from = nullptr;
  size_t* lengths = nullptr;
  int count = 0;  // received
  int next = 0;   // handed out
  int error = 0;  // of the last receive that failed, else 0
  bool Queued() const { return next < count; }
};
// The batch the loop may wait in; null for none.
void SetDatagramBatch(DatagramBatch* batch);
// Refills an empty batch with what is waiting, without waiting. Sets
// `error` when the receive failed for another reason than nothing waiting.
void Refill(DatagramBatch& batch);

// True while received datagrams wait to be handled: a source with work of
// its own to go on with (a long answer being sent) yields to them on most
// passes, through TakeTurn.
bool DatagramsInHand();

// While datagrams wait, such a source goes on one pass in this many; the
// others are left to the datagrams.
constexpr unsigned PASSES_PER_TURN_UNDER_LOAD = 16;
// The passes a source has given way since it last went on.
struct Turn {
  unsigned yielded = 0;
};
// True when the source whose `turn` it is may go on this pass: always with
// no datagram waiting, else once in PASSES_PER_TURN_UNDER_LOAD calls.
bool TakeTurn(Turn& turn);

// Blocks until there is work for a pass (see above), or glances when work
// is in hand. `console` is the key source of the pass.
void WaitForWork(KeySource& console);

// Datagrams the loop's waker sent itself are no traffic: true for them.
bool IsWakeDatagram(const Ipv4Address& from);

// The loop's pure parts, for tests.
// Milliseconds from `now` until the earliest armed timer, 0 when one is
// due; -1 when none is armed.
int UntilNextTimer(const Timer* const* timers, size_t count, Tick now);
// The receive's time limit for a wait of `timeoutMs`: one second, or a
// half of it and so on down to the wait wanted.
int ReceiveLimitFor(int timeoutMs);
// Takes the datagrams `waker` sent out of the batch, keeping the others in
// order.
void DropWakes(DatagramBatch& batch, const Ipv4Address& waker);

}  // namespace platform
