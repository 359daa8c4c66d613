// The options of the configuration file: one row each, saying what kind of
// value it takes, the range it accepts, where the value goes and what is
// logged. A new option is a new row.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_values.h"
#include "log/event_log.h"

// What a reading hands to the layers above configuration, which install
// these before the first reading, and what it asks of them: address
// patterns are theirs to read (registry/ban_pattern.h). Each may be left
// empty. Those given `log` write their lines to it: the reading's channel,
// not the one in force.
struct ConfigReceivers {
  // Before the first line: bans are rebuilt from the file on every reading.
  void (*clearBans)() = nullptr;
  // One BAN_ADDRESS line's value, from after the colon's white space to
  // the line end; false when the pattern it reads as was refused.
  bool (*addBan)(const char* value, LogChannel& log) = nullptr;
  // For the check: what such a value bans, as text, and in `*asWritten`
  // whether it was written as that pattern.
  std::string (*banAsRead)(const std::string& value, bool* asWritten) = nullptr;
  // One BAN_NAME line: a glob over server names.
  void (*addNameBan)(const std::string& pattern) = nullptr;
  // After a reading that found the file, once every ban is in.
  void (*bansRead)(LogChannel& log) = nullptr;
  // After every reading, the file found or not, once the log switches it
  // set are in force: the doors that follow the settings look at them again.
  void (*settingsRead)() = nullptr;
  // SERVER_LIMIT: the most listed servers from one IPv4 address.
  void (*setServerLimit)(int32_t limit) = nullptr;
};

extern ConfigReceivers configReceivers;

enum class ApplyResult {
  kUnknown,   // no option has this name
  kTaken,     // the value was taken as written
  kNotTaken,  // out of range, clamped, cut or refused
};

enum class OptionKind {
  kNumber,       // range-checked; out of range keeps the value in force
  kSwitch,       // 0 is off, anything else on
  kText,         // cut to `high` characters
  kClamped,      // the low 16 bits, held within the range
  kPattern,      // a ban pattern, handed to configReceivers
  kPath,         // a path to the line end; too long keeps the value in force
  kNamePattern,  // a name pattern to the line end, handed to configReceivers
};

// The kind of value option `name` takes; false when there is no such option.
bool FindOptionKind(const char* name, OptionKind* kind);

// Applies the value text of option `name`, logging to `log` as the
// option's row says; `value` starts after the colon and its leading blanks.
ApplyResult ApplyOption(const char* name, const char* value, LogChannel& log);
