// The operator's console: single keys from standard input, and the one place
// the program waits. A terminal is put into single-key mode and restored on
// every way out; any other standard input is read as typed command lines.
#pragma once

namespace platform {

// Where keys come from. The real console reads standard input; tests install
// their own so that keys arrive without a terminal.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // True when a key can be read without waiting.
  virtual bool KeyWaiting() = 0;
  // Reads one waiting key and echoes it; -1 when none is waiting.
  virtual int ReadKeyWithEcho() = 0;
  // Blocks until a key is waiting, `fd` (when >= 0) is readable, a stop or
  // reload was requested, or `timeoutMs` passed (-1: no limit).
  virtual void Wait(int fd, int timeoutMs) = 0;
  // True once the input has ended for good; the program then serves the
  // network without a console.
  virtual bool Closed() = 0;
};

// Prepares standard input and the signal handlers. Safe to call once.
void OpenConsole();

// Puts the terminal back as it was found. Safe to call more than once and
// from any exit path.
void RestoreConsole();

// The key source in use: the real console unless a test installed another.
KeySource& Console();

// For tests: Console() returns *source until called with nullptr.
void SetKeySourceForTesting(KeySource* source);

// Lets the stop and reload signals interrupt any system call from now on,
// for a program that waits in calls other than the console wait.
void AllowSignalsAnywhere();

// SIGINT and SIGTERM ask for an orderly stop; SIGHUP asks for a reload.
bool StopRequested();
// True once per SIGHUP received.
bool TakeReloadRequest();

}  // namespace platform
