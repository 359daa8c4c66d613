#include "platform/signals.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

namespace platform {
namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t reloadRequested = 0;
volatile sig_atomic_t sigioWake = 0;
volatile sig_atomic_t wakerFd = -1;
volatile sig_atomic_t wokenFd = -1;

// The stop and reload signals are blocked except inside the wait, which
// unblocks them atomically: one arriving at any other moment is delivered
// as the next wait begins, so none is missed and none needs a descriptor.
sigset_t handledSignals;
sigset_t waitMask;
bool signalsBlocked = false;

void OnSignal(int signo) {
  int saved = errno;
  if (signo == SIGHUP) {
    reloadRequested = 1;
  } else if (signo == SIGIO) {
    sigioWake = 1;
  } else {
    stopRequested = 1;
  }
  SendWake();
  errno = saved;
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file grown past the size limit fails its write instead of ending the
  // master: the log counts what it lost.
  signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGINT);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGHUP);
  signalsBlocked = sigprocmask(SIG_BLOCK, &handledSignals, &waitMask) == 0;
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGHUP);
}

bool StopRequested() { return stopRequested != 0; }

bool TakeReloadRequest() {
  if (reloadRequested == 0) return false;
  reloadRequested = 0;
  return true;
}

bool ReloadRequested() { return reloadRequested != 0; }

bool HandleSigio() {
  static bool installed = false;
  if (installed) return true;
  // Restarting: a connection arriving must not fail a write elsewhere. A
  // receive with a time limit is never restarted, so a wait there ends.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  installed = sigaction(SIGIO, &action, nullptr) == 0;
  return installed;
}

bool TakeSigioWake() {
  if (sigioWake == 0) return false;
  sigioWake = 0;
  return true;
}

const sigset_t* WaitSignalMask() { return signalsBlocked ? &waitMask : nullptr; }

void AllowSignalsAnywhere() {
  if (!signalsBlocked) return;
  sigprocmask(SIG_UNBLOCK, &handledSignals, nullptr);
  signalsBlocked = false;
}

void SetWakerFd(int fd, int woken) {
  wokenFd = woken;
  wakerFd = fd;
}

void SendWake() {
  int fd = wakerFd;
  if (fd < 0) return;
  // poll is async-signal-safe; a datagram already waiting wakes the loop.
  pollfd waiting{wokenFd, POLLIN, 0};
  if (waiting.fd >= 0 && poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) return;
  (void)send(fd, "", 0, MSG_DONTWAIT);
}

}  // namespace platform
