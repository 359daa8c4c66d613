#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/output.h"
#include "platform/watches.h"

namespace platform {
namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t reloadRequested = 0;
// The stop and reload signals are blocked except inside the wait, which
// unblocks them atomically: one arriving at any other moment is delivered
// as the next wait begins, so none is missed and none needs a descriptor.
sigset_t handledSignals;
sigset_t waitMask;
bool signalsBlocked = false;

bool haveSavedTerminal = false;
termios savedTerminal{};

void OnSignal(int signo) {
  int saved = errno;
  if (signo == SIGHUP) {
    reloadRequested = 1;
  } else {
    stopRequested = 1;
  }
  errno = saved;
}

class StdinConsole : public KeySource {
 public:
  bool KeyWaiting() override { return head_ < tail_; }

  int ReadKeyWithEcho() override {
    if (head_ >= tail_) return -1;
    unsigned char key = buffer_[head_++];
    if (isTerminal_) {
      // Enter is echoed as a bare carriage return: what follows starts with
      // its own line end.
      std::fputc(key == '\n' ? '\r' : key, stdout);
    }
    return key;
  }

  void Wait(int fd, int timeoutMs) override {
    timeoutMs = TakeWaitLimit(timeoutMs);
    if (KeyWaiting() || stopRequested || reloadRequested) return;
    if (timeoutMs == 0) {
      Poll(fd, 0);
      return;
    }
    if (OutputPending()) {
      // Written out only when nothing is ready, so a busy master writes
      // its output in large pieces.
      if (Poll(fd, 0)) return;
      FlushOutput();
    }
    Poll(fd, timeoutMs);
  }

  bool Closed() override { return closed_ && head_ >= tail_; }

  void SetTerminal(bool isTerminal) { isTerminal_ = isTerminal; }

 private:
  // True when something was ready or a signal arrived.
  bool Poll(int fd, int timeoutMs) {
    constexpr int ROOM = 64;
    pollfd fds[ROOM];
    int count = 0;
    int consoleSlot = -1;
    if (!closed_) {
      consoleSlot = count;
      fds[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
    }
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    // Output waiting for a slow reader goes out as soon as there is room.
    int outputSlot = -1;
    if (int out = OutputWaitFd(); out >= 0) {
      outputSlot = count;
      fds[count++] = pollfd{out, POLLOUT, 0};
    }
    int firstWatch = count;
    AppendWatches(fds, &count, ROOM, true);
    timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int ready =
        ppoll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &limit, signalsBlocked ? &waitMask : nullptr);
    TakeSignalWakes();
    // A signal counts as something ready: the caller must see its flag
    // before it waits again.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    MarkReady(fds, firstWatch, count);
    if (consoleSlot >= 0 && fds[consoleSlot].revents != 0) Fill();
    if (outputSlot >= 0 && fds[outputSlot].revents != 0) FlushOutput();
    return true;
  }

  void Fill() {
    ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
    if (n > 0) {
      head_ = 0;
      tail_ = static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of input, or a terminal that went away.
      closed_ = true;
    }
  }

  unsigned char buffer_[256];
  size_t head_ = 0;
  size_t tail_ = 0;
  bool closed_ = false;
  bool isTerminal_ = false;
};

StdinConsole stdinConsole;
KeySource* testSource = nullptr;

}  // namespace

void OpenConsole() {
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

  bool isTerminal = isatty(STDIN_FILENO) == 1;
  stdinConsole.SetTerminal(isTerminal);
  if (isTerminal && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    haveSavedTerminal = true;
    std::atexit(RestoreConsole);
    termios raw = savedTerminal;
    // Single keys without the terminal's own echo; Ctrl-C still signals.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
}

void RestoreConsole() {
  std::fflush(stdout);
  if (haveSavedTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

KeySource& Console() { return testSource != nullptr ? *testSource : stdinConsole; }

void SetKeySourceForTesting(KeySource* source) { testSource = source; }

bool StopRequested() { return stopRequested != 0; }

void AllowSignalsAnywhere() {
  if (!signalsBlocked) return;
  sigprocmask(SIG_UNBLOCK, &handledSignals, nullptr);
  signalsBlocked = false;
}

bool TakeReloadRequest() {
  if (reloadRequested == 0) return false;
  reloadRequested = 0;
  return true;
}

}  // namespace platform
