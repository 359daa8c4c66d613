/*
 * Feeds the event loop keys from standard input, read a buffer at a time. The loop polls Fd() and
 * calls Fill() when it is readable; ReadKeyWithEcho() then hands out the buffered bytes one by
 * one. OpenConsole() saves a terminal's settings before changing them, for RestoreConsole() to put
 * back.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/signals.h"

namespace platform {
namespace {

bool haveSavedTerminal = false;
termios savedTerminal{};

class StdinConsole : public KeySource {
 public:
  bool KeyWaiting() override { return head_ < tail_; }

  int ReadKeyWithEcho() override {
    if (head_ >= tail_) return -1;
    unsigned char key = buffer_[head_++];
    if (isTerminal_ && key != '\b' && key != 0x7F) {
      // Enter is echoed as a bare carriage return: what follows starts with
      // its own line end.
      std::fputc(key == '\n' ? '\r' : key, stdout);
    }
    return key;
  }

  void EraseLastKey() override {
    if (isTerminal_) std::fputs("\b \b", stdout);
  }

  // After end of input the descriptor would poll as ready forever, so it is withdrawn.
  int Fd() override { return closed_ ? -1 : STDIN_FILENO; }

  // Keys buffered before the input ended are still handed out first.
  bool Closed() override { return closed_ && head_ >= tail_; }

  void SetTerminal(bool isTerminal) { isTerminal_ = isTerminal; }

  // Overwrites the buffer from its start, so unread keys would be lost; the loop does not poll
  // while KeyWaiting() is true.
  void Fill() override {
    ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
    if (n > 0) {
      head_ = 0;
      tail_ = static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of input, or a terminal that went away.
      closed_ = true;
    }
  }

 private:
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
  InstallSignalHandlers();
  bool isTerminal = isatty(STDIN_FILENO) == 1;
  stdinConsole.SetTerminal(isTerminal);
  if (isTerminal && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    haveSavedTerminal = true;
    std::atexit(RestoreConsole);
    termios raw = savedTerminal;
    // Single keys without the terminal's own echo; Ctrl-C still signals.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
}

void RestoreConsole() {
  std::fflush(stdout);
  // With piped input nothing was saved, so nothing is set.
  if (haveSavedTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

KeySource& Console() { return testSource != nullptr ? *testSource : stdinConsole; }

void SetKeySourceForTesting(KeySource* source) { testSource = source; }

}  // namespace platform
