#include "config/config_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/files.h"
#include "platform/time_of_day.h"

std::string configFileName = "KALVORN.CFG";
int64_t configReadAt = 0;
uint64_t configReadCount = 0;
bool configLastReadClean = false;
int64_t configLastCleanAt = 0;
bool configLastOpened = false;
int configLastProblems = 0;

namespace {

// The option names the last reading that opened the file named, those any
// reading set a value of, and those the last one set: a few dozen names at
// most, from the option table. A value refused (out of range, a path too
// long) sets nothing: the value in force stays where it came from.
std::vector<std::string> namedLast;
std::vector<std::string> setEver;
std::vector<std::string> setLast;

void Note(std::vector<std::string>& names, const char* name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void NoteNamed(const char* name, ApplyResult result) {
  OptionKind kind = OptionKind::kNumber;
  if (!FindOptionKind(name, &kind) || kind == OptionKind::kPattern || kind == OptionKind::kNamePattern) return;
  Note(namedLast, name);
  // Clamped and cut values are set all the same.
  bool set = result == ApplyResult::kTaken || kind == OptionKind::kClamped || kind == OptionKind::kText;
  if (!set) return;
  Note(setEver, name);
  Note(setLast, name);
}

// A read holds 126 characters, the line end included; the rest of a longer
// line is read as the next one.
constexpr size_t READ_SIZE = 127;
constexpr size_t MAX_CONFIG_BYTES = CONFIG_READ_LIMIT;

// The next read of `text` from `at`, as a line-at-a-time reader with a
// buffer of READ_SIZE bytes would see it: up to and including a line feed,
// at most READ_SIZE - 1 bytes.
size_t NextRead(const std::string& text, size_t at, char (&line)[READ_SIZE]) {
  size_t length = 0;
  while (at + length < text.size() && length < READ_SIZE - 1) {
    char c = text[at + length];
    line[length++] = c;
    if (c == '\n') break;
  }
  line[length] = '\0';
  return length;
}

// What the master does with a value of `kind` it did not take as written.
const char* NotTaken(OptionKind kind) {
  switch (kind) {
    case OptionKind::kNumber:
      return "is out of range: the value in force stays";
    case OptionKind::kClamped:
      return "is out of range: it is clamped to the nearest end";
    case OptionKind::kText:
      return "is too long: it is cut";
    case OptionKind::kPattern:
      return "is refused: a ban read before covers it";
    case OptionKind::kPath:
      return "is too long: the path in force stays";
    case OptionKind::kNamePattern:
      return "is empty: no name is banned by it";
    case OptionKind::kSwitch:
      break;
  }
  return "is not taken";
}

// Applies one read; false when it was not taken as written, with what
// happened in `*finding` when the lines of the check do not say it.
bool ApplyLine(char* line, std::string* finding, LogChannel& log) {
  if (line[0] == '/') return true;
  char* colon = std::strchr(line, ':');
  if (colon == nullptr) return true;
  *colon = '\0';
  const char* value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  ApplyResult result = ApplyOption(line, value, log);
  NoteNamed(line, result);
  switch (result) {
    case ApplyResult::kUnknown:
      LogMessage(log, "Unknown option '%s' in config file", line);
      return false;
    case ApplyResult::kNotTaken: {
      OptionKind kind = OptionKind::kNumber;
      FindOptionKind(line, &kind);
      std::string shown = value;
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
      *finding = std::string(line) + ": '" + shown + "' " + NotTaken(kind);
      return false;
    }
    case ApplyResult::kTaken:
      break;
  }
  return true;
}

// A secret's line is never cut into pieces: the rest would be read as a
// line of its own, and shown.
bool IsSecret(const char* line) { return std::strncmp(line, "CLUSTER_PASSWORD:", 17) == 0; }

// Refuses a secret's line longer than one read as a whole: nothing of it
// is taken or shown. Returns the bytes of the line, its end included.
size_t SkipSecret(const std::string& text, size_t at, size_t lineNumber, ConfigOutcome* outcome, LogChannel& log) {
  size_t end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end + 1;
  LogMessage(log, "CLUSTER_PASSWORD longer than %ld characters: refused, the password in force stays",
             static_cast<long>(READ_SIZE - 2));
  ++outcome->problems;
  outcome->findings.push_back(std::to_string(lineNumber) +
                              ": CLUSTER_PASSWORD: the line is longer than 126 characters: refused as a whole, "
                              "the password in force stays");
  return end - at;
}

// Applies the file's lines one by one, noting what each one found.
void ApplyLines(const std::string& text, ConfigOutcome* outcome, LogChannel& log) {
  char line[READ_SIZE];
  size_t lineNumber = 1;
  for (size_t at = 0, taken; (taken = NextRead(text, at, line)) > 0; at += taken) {
    // What follows a zero byte in a read is not seen, as with any C string.
    size_t length = std::strlen(line);
    if (length == READ_SIZE - 1 && line[length - 1] != '\n' && IsSecret(line)) {
      taken = SkipSecret(text, at, lineNumber, outcome, log);
      ++lineNumber;
      continue;
    }
    if (length == READ_SIZE - 1 && line[length - 1] != '\n') {
      ++outcome->problems;
      outcome->findings.push_back(std::to_string(lineNumber) +
                                  ": the line is longer than 126 characters: the rest is read as a line of its own");
    }
    std::string finding;
    if (!ApplyLine(line, &finding, log)) ++outcome->problems;
    if (!finding.empty()) outcome->findings.push_back(std::to_string(lineNumber) + ": " + finding);
    if (taken > 0 && text[at + taken - 1] == '\n') ++lineNumber;
  }
}

// The reading's own channel: every line of the file written as `where`
// says and echoed, none held back however many there are, and no prompt
// between them. The channel in force is left as it is.
LogChannel ReadingChannel(const ReadingLog& where) {
  LogChannel channel = logChannel;
  channel.toFile = where.toFile ? 1 : 0;
  channel.echo = 1;
  channel.unthrottled = 1;
  channel.capture = where.capture;
  channel.afterEcho = nullptr;
  return channel;
}

}  // namespace

ConfigOutcome ReadConfig(const ReadingLog& where) {
  ConfigOutcome outcome;
  ++configReadCount;
  std::string text;
  bool cut = false;
  // A name that opens but cannot be read (a directory, a FIFO, a device) is
  // no configuration either: reading it must not clear the bans in force,
  // nor wait for a writer.
  if (!platform::ReadRegularFile(configFileName, MAX_CONFIG_BYTES, &text, &cut)) {
    std::printf("Unable to open '%s'... Using default options.\n\n", configFileName.c_str());
    if (Settings.port == 0) Settings.port = 2222;
    configLastReadClean = false;
    configLastOpened = false;
    configLastProblems = 1;
    if (configReceivers.settingsRead != nullptr) configReceivers.settingsRead();
    return outcome;
  }
  outcome.opened = true;
  namedLast.clear();
  setLast.clear();
  configReadAt = platform::WallClockSeconds();
  LogChannel log = ReadingChannel(where);
  if (configReceivers.clearBans != nullptr) configReceivers.clearBans();
  if (cut) {
    LogMessage(log, "Config file '%s' is larger than %ld bytes: the rest is ignored", configFileName.c_str(),
               static_cast<long>(MAX_CONFIG_BYTES));
    ++outcome.problems;
    outcome.fileCut = true;
  }

  ApplyLines(text, &outcome, log);
  if (configReceivers.bansRead != nullptr) configReceivers.bansRead(log);
  configLastReadClean = outcome.problems == 0;
  if (configLastReadClean) configLastCleanAt = configReadAt;
  configLastOpened = true;
  configLastProblems = outcome.problems;
  // The log switches the file set take effect from here on.
  logChannel.toFile = Settings.logFile;
  logChannel.echo = Settings.logEcho;
  if (configReceivers.settingsRead != nullptr) configReceivers.settingsRead();
  return outcome;
}

bool ConfigNamed(const char* name) { return std::find(namedLast.begin(), namedLast.end(), name) != namedLast.end(); }

std::vector<std::string> KeptOptions() {
  std::vector<std::string> kept;
  for (const std::string& name : setEver) {
    if (std::find(setLast.begin(), setLast.end(), name) == setLast.end()) kept.push_back(name);
  }
  return kept;
}

void ResetConfigReadingsForTesting() {
  namedLast.clear();
  setEver.clear();
  setLast.clear();
  configReadAt = 0;
  configReadCount = 0;
  configLastReadClean = false;
  configLastCleanAt = 0;
  configLastOpened = false;
  configLastProblems = 0;
}
