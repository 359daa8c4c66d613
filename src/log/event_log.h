// The event log: time-stamped lines appended to the log file and echoed to
// the console, each as its switch says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ticks.h"

struct LogChannel {
  uint8_t toFile = 0;
  uint8_t echo = 0;
  char fileName[26] = "";
  // Called after each echoed line; the console installs the prompt here.
  void (*afterEcho)() = nullptr;
  // Set while the operator's own configuration is read: its lines are not
  // held back however many there are.
  uint8_t unthrottled = 0;
  // While set, every line is also appended here, stamped, whatever the
  // switches say: a control client that asked for a reload gets its lines.
  std::string* capture = nullptr;
};

extern LogChannel logChannel;

// Prepares the channel: sets its switches, names its file "log<number>.txt"
// and starts that file empty, the last run's kept as "log<number>.txt.1".
// `message` may be null.
void OpenLog(LogChannel& channel, bool toFile, bool echo, const char* message, int number);

// True when a line would go anywhere: callers may skip building its text.
inline bool LogWanted(const LogChannel& channel) {
  return channel.toFile != 0 || channel.echo != 0 || channel.capture != nullptr;
}

// Formats one line printf-style, stamps it "HH:MM:SS " and records it.
void LogMessage(LogChannel& channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Every line's form (its format) has a budget, and all lines together one
// of 16 KiB in any second, so that no flood of datagrams fills the disk or the
// journal (log_budget.h). Lines held back are summed up per form at most
// once a minute: by the next line logged, by a timer of the loop's that
// the first line held back arms (written to logChannel), or by
// LogSummaries.
void LogSummaries(LogChannel& channel);

// For a line printed to the console that is not a log line: true when one
// of `form` and `bytes` may be printed now, under the same budgets.
bool ConsoleLineAllowed(const char* form, size_t bytes);

// Lines the log file could not take (a full disk, say) since start-up.
long LogLinesLost();

// For tests: closes the file and forgets pending lines.
void ResetLogForTesting();
