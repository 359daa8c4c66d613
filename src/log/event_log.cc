#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log_budget.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"

LogChannel logChannel;

namespace {

// Lines held back are summed up once their minute is out: by the next
// line logged, or by this timer when none comes.
void ServeSummaries(platform::Tick now);
platform::Timer summariesTimer{.serve = ServeSummaries};

// The log file stays open between lines; before each line one look at its
// name tells whether it was moved, removed or replaced, and then the line
// goes to a file at that name, created anew.
int logFd = -1;
platform::FileId logId;
std::string openName;

// Lines the file could not take since the last that it did.
long linesLost = 0;
long linesLostInAll = 0;

void CloseLogFile() {
  platform::CloseFile(logFd);
  logFd = -1;
}

void ReportOpenFailure(const std::string& name) { std::printf("ERROR: failed to open log file '%s'.", name.c_str()); }

bool OpenLogFile(const char* name) {
  if (logFd >= 0 && openName == name && platform::StillNamed(openName, logId)) return true;
  CloseLogFile();
  openName = name;
  logFd = platform::OpenForAppend(openName, &logId);
  return logFd >= 0;
}

// One write for the whole line, so that a reader never sees half of it and
// a killed master has lost nothing it logged.
void WriteLine(const std::string& line) {
  if (platform::WriteAll(logFd, line)) {
    if (linesLost > 0) {
      char note[160];
      std::snprintf(note, sizeof note, "%.9s%ld log lines were lost: the log file could not be written\n", line.c_str(),
                    linesLost);
      linesLost = 0;
      platform::WriteAll(logFd, note);
    }
    return;
  }
  // A full disk, most likely. Said once on standard error, which reaches
  // the journal, and counted until a line goes through again.
  if (linesLost == 0) {
    std::fprintf(stderr, "kalvorn: cannot write %s: %s; log lines are lost until it can\n", openName.c_str(),
                 platform::ErrorText(platform::LastFileError()).c_str());
  }
  ++linesLost;
  ++linesLostInAll;
}

}  // namespace

long LogLinesLost() { return linesLostInAll; }

void ResetLogForTesting() {
  ResetLogBudgetsForTesting();
  platform::Disarm(summariesTimer);
  CloseLogFile();
  openName.clear();
  linesLost = linesLostInAll = 0;
}

void OpenLog(LogChannel& channel, bool toFile, bool echo, const char* message, int number) {
  channel.echo = echo ? 1 : 0;
  channel.toFile = toFile ? 1 : 0;
  CloseLogFile();
  std::snprintf(channel.fileName, sizeof channel.fileName, "log%d.txt", number);
  if (channel.toFile != 0) {
    // The last run's log is kept, one generation: a crash is read after
    // the restart, not emptied by it.
    if (platform::IsRegularFile(channel.fileName)) {
      platform::RenameFile(channel.fileName, std::string(channel.fileName) + ".1");
    }
    if (!platform::TruncateFile(channel.fileName)) {
      std::printf("FATAL ERROR: failed to open %s", channel.fileName);
      channel.toFile = 0;
    }
  }
  if (message != nullptr) LogMessage(channel, "%s", message);
}

namespace {

// The sd-daemon priority of a line for the journal, by how it begins:
// failures of the master's own are errors, input it refused is a warning.
const char* JournalPrefix(const char* text) {
  static const char* const ERRORS[] = {"Unable", "ERROR", "Function recvfrom failure"};
  static const char* const WARNINGS[] = {"Error: Wrong verification key",
                                         "Ignoring",
                                         "Too many servers",
                                         "Verification of",
                                         "Reply to",
                                         "Received unsolicited",
                                         "Unknown",
                                         "Control client",
                                         "Control socket",
                                         "Config file",
                                         "METRICS_ADDRESS",
                                         "Suppressed",
                                         "Server 0.0.0.0"};
  for (const char* start : ERRORS) {
    if (std::strncmp(text, start, std::strlen(start)) == 0) return "<3>";
  }
  for (const char* start : WARNINGS) {
    if (std::strncmp(text, start, std::strlen(start)) == 0) return "<4>";
  }
  if (std::strstr(text, "out of range") != nullptr || std::strstr(text, "too long") != nullptr) return "<4>";
  return "<6>";
}

// Stamps one line (text with its line end) and records it: to the file,
// then the echo.
void Record(LogChannel& channel, const char* text) {
  platform::TimeOfDay now = platform::LocalTimeOfDay();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld ", static_cast<long>(now.hour), static_cast<long>(now.minute),
                static_cast<long>(now.second));

  // The file first, then the echo: a line is in the file before anyone
  // sees it, and before anything the master sends after it.
  if (channel.toFile != 0) {
    if (OpenLogFile(channel.fileName)) {
      WriteLine(std::string(stamp) + text);
    } else {
      // The line is lost to the file only; the console still gets it.
      ReportOpenFailure(openName);
    }
  }
  if (channel.capture != nullptr) channel.capture->append(stamp).append(text);
  if (channel.echo != 0) {
    if (platform::OutputToJournal()) std::fputs(JournalPrefix(text), stdout);
    std::fputs(stamp, stdout);
    std::fputs(text, stdout);
    if (channel.afterEcho != nullptr) channel.afterEcho();
  }
}

// Room for the stamp, and for the prompt an echoed line brings back.
constexpr size_t LINE_EXTRA = 9 + 9;

void ArmSummaries() {
  platform::Tick at = 0;
  if (NextSummaryAt(&at)) platform::Arm(summariesTimer, at);
}

// Called where a line was held back: the first one held arms the timer.
void HeldBack() {
  if (!summariesTimer.armed) ArmSummaries();
}

void RecordSummaries(LogChannel& channel, platform::Tick now) {
  if (!SummariesDue(now)) return;
  std::string due = TakeDueSummaries(now);
  for (size_t at = 0; at < due.size();) {
    size_t end = due.find('\n', at) + 1;
    Record(channel, due.substr(at, end - at).c_str());
    at = end;
  }
  ArmSummaries();
}

void ServeSummaries(platform::Tick now) {
  RecordSummaries(logChannel, now);
  ArmSummaries();
}

}  // namespace

void LogSummaries(LogChannel& channel) { RecordSummaries(channel, platform::Ticks()); }

bool ConsoleLineAllowed(const char* form, size_t bytes) {
  if (logChannel.unthrottled != 0) return true;
  if (AdmitLine(form, bytes + LINE_EXTRA, platform::Ticks())) return true;
  HeldBack();
  return false;
}

void LogMessage(LogChannel& channel, const char* format, ...) {
  // Nowhere to go: not worth the formatting or the clock.
  if (!LogWanted(channel)) return;
  platform::Tick now = 0;
  if (channel.unthrottled == 0) {
    now = platform::Ticks();
    RecordSummaries(channel, now);
    // A line its form has no room for is not worth writing out.
    if (!AdmitForm(format, now)) return HeldBack();
  }
  char text[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, 511, format, args);
  va_end(args);
  if (length < 0) length = 0;
  if (length > 510) length = 510;
  text[length] = '\n';
  text[length + 1] = '\0';
  if (channel.unthrottled == 0 && !AdmitBytes(format, static_cast<size_t>(length) + 1 + LINE_EXTRA, now)) {
    return HeldBack();
  }
  Record(channel, text);
}
