#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/time_of_day.h"

LogChannel logChannel;

namespace {

constexpr size_t FLUSH_BYTES = 64 * 1024;

int logFd = -1;
std::string openName;
std::string pending;

void CloseLogFile() {
  platform::CloseFile(logFd);
  logFd = -1;
}

void ReportOpenFailure(const std::string& name) { std::printf("ERROR: failed to open log file '%s'.", name.c_str()); }

}  // namespace

void FlushLog() {
  if (pending.empty()) return;
  if (logFd >= 0 && !platform::StillAt(logFd, openName)) CloseLogFile();
  if (logFd < 0) logFd = platform::OpenForAppend(openName);
  if (logFd < 0) {
    ReportOpenFailure(openName);
  } else if (!platform::WriteAll(logFd, pending)) {
    CloseLogFile();
  }
  pending.clear();
}

bool LogPending() { return !pending.empty(); }

void ResetLogForTesting() {
  CloseLogFile();
  pending.clear();
  openName.clear();
}

void OpenLog(LogChannel& channel, bool toFile, bool echo, const char* message, int number) {
  static bool flushAtExit = std::atexit(FlushLog) == 0;
  (void)flushAtExit;
  channel.echo = echo ? 1 : 0;
  channel.toFile = toFile ? 1 : 0;
  FlushLog();
  CloseLogFile();
  std::snprintf(channel.fileName, sizeof channel.fileName, "log%d.txt", number);
  if (channel.toFile != 0) {
    if (!platform::TruncateFile(channel.fileName)) {
      std::printf("FATAL ERROR: failed to open %s", channel.fileName);
      channel.toFile = 0;
    }
  }
  if (message != nullptr) LogMessage(channel, "%s", message);
}

void LogMessage(LogChannel& channel, const char* format, ...) {
  // Nowhere to go: not worth the formatting or the clock.
  if (!LogWanted(channel)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, 511, format, args);
  va_end(args);
  if (length < 0) length = 0;
  if (length > 510) length = 510;
  text[length] = '\n';
  text[length + 1] = '\0';

  platform::TimeOfDay now = platform::LocalTimeOfDay();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld ", static_cast<long>(now.hour), static_cast<long>(now.minute),
                static_cast<long>(now.second));

  if (channel.toFile != 0) {
    if (logFd < 0 || openName != channel.fileName) {
      FlushLog();
      CloseLogFile();
      openName = channel.fileName;
      logFd = platform::OpenForAppend(openName);
    }
    if (logFd < 0) {
      // The line is lost to the file only; the console still gets it.
      ReportOpenFailure(openName);
    } else {
      pending += stamp;
      pending += text;
      if (pending.size() >= FLUSH_BYTES) FlushLog();
    }
  }
  if (channel.echo != 0) {
    std::fputs(stamp, stdout);
    std::fputs(text, stdout);
    if (channel.afterEcho != nullptr) channel.afterEcho();
  }
}
