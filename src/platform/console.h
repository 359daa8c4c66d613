// The operator's console: single keys from standard input. A terminal is put into single-key mode and restored on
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
  // Reads one waiting key and echoes it (Backspace and Delete excepted);
  // -1 when none is waiting.
  virtual int ReadKeyWithEcho() = 0;
  // Takes the last key echoed off the screen.
  virtual void EraseLastKey() {}
  // The descriptor the event loop watches for keys; -1 when there is none
  // to watch (the input ended, or the keys come from a test).
  virtual int Fd() { return -1; }
  // The descriptor is readable: take what it holds.
  virtual void Fill() {}
  // Called once for every wait of the loop (a test acts between passes).
  virtual void Waited() {}
  // True once the input has ended for good; the program then serves the
  // network without a console.
  virtual bool Closed() = 0;
};

// Prepares standard input and the signal handlers (signals.h). Safe to
// call once.
void OpenConsole();

// Puts the terminal back as it was found. Safe to call more than once and
// from any exit path.
void RestoreConsole();

// The key source in use: the real console unless a test installed another.
KeySource& Console();

// For tests: Console() returns *source until called with nullptr.
void SetKeySourceForTesting(KeySource* source);

}  // namespace platform
