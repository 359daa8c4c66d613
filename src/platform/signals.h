// The signals the master answers: SIGINT and SIGTERM ask for an orderly
// stop, SIGHUP for a reload, SIGIO says an idle listener has a connection.
// Each handler only notes its signal and wakes the event loop.
#pragma once

#include <signal.h>

namespace platform {

// Installs the handlers, ignores SIGPIPE and SIGXFSZ, and blocks the stop
// and reload signals everywhere but inside the loop's wait. Safe to call
// once.
void InstallSignalHandlers();

bool StopRequested();
// True once per SIGHUP received.
bool TakeReloadRequest();
// True while a SIGHUP waits to be taken.
bool ReloadRequested();

// Makes SIGIO note a wake (see TakeSigioWake); false when it cannot.
bool HandleSigio();
// True once after each SIGIO.
bool TakeSigioWake();

// The mask a wait unblocks the stop and reload signals with; null when
// they are not blocked (then they interrupt any call).
const sigset_t* WaitSignalMask();
// Lets the stop and reload signals interrupt any system call from now on,
// for a loop that waits in calls that take no mask.
void AllowSignalsAnywhere();

// Every handler sends an empty datagram through `fd`, a socket connected
// to the master's own UDP socket `wokenFd`, so that a wait in the receive
// ends even when the signal came just before it began; -1 for none. While
// `wokenFd` already holds a datagram none is sent: that one ends the wait,
// and a wake sent into a full buffer would be counted as a datagram the
// kernel dropped.
void SetWakerFd(int fd, int wokenFd);
// What every handler does after noting its signal. Async-signal-safe.
void SendWake();

}  // namespace platform
