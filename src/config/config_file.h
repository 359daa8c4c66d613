// The configuration file: one option a line, read at start-up, on the r
// command and when the reload interval has passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_values.h"
#include "config/options.h"

// The file read; "KALVORN.CFG" in the working directory unless the command
// line names another.
extern std::string configFileName;

// Far more than any real configuration; a file beyond it is read no further.
constexpr size_t CONFIG_READ_LIMIT = 1 << 20;

// When the file was last read, in seconds since the epoch; 0: never.
extern int64_t configReadAt;
// Grows with every reading, whether or not the file opened.
extern uint64_t configReadCount;
// Whether the last reading opened the file and took every line as written,
// and when the last such reading was, in seconds since the epoch (0: none).
extern bool configLastReadClean;
extern int64_t configLastCleanAt;

// The last reading's outcome as the doors show it: whether it opened the
// file, how many problems it found, and when it was tried.
extern bool configLastOpened;
extern int configLastProblems;
// Whether the last reading that opened the file named option `name`.
bool ConfigNamed(const char* name);
// The options an earlier reading set that the last one did not set (the
// file no longer names them, or its value was refused), in the order they
// were first set: each keeps its value until the file sets it again or the
// master restarts. Bans are rebuilt on every reading and are never kept.
std::vector<std::string> KeptOptions();
// Forgets every reading, for tests.
void ResetConfigReadingsForTesting();

// What the last reading found.
struct ConfigOutcome {
  bool opened = false;
  // Lines that were unknown, out of range, clamped or cut.
  int problems = 0;
  // "LINE: what was written, and what the master does with it", for each
  // value not taken as written (out of range, clamped, cut, a ban refused)
  // and each line too long for one read.
  std::vector<std::string> findings;
  // The file was larger than CONFIG_READ_LIMIT: the rest was not read.
  bool fileCut = false;
};

// Where a reading's lines go beside the console: the log file unless the
// reading is a check, which must not touch a running master's log, and
// `capture` too when set (a control client that asked for the reload gets
// its lines, stamped).
struct ReadingLog {
  bool toFile = true;
  std::string* capture = nullptr;
};

// Reads configFileName and applies each option in file order, reporting
// through the event log as `where` says. Bans are rebuilt from the file on
// every reading.
ConfigOutcome ReadConfig(const ReadingLog& where = {});
