#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "core/serv_cmd.h"
#include "platform/time_of_day.h"

LogChannel logChannel{0, 0, "", PromptHook};

void PromptHook() {
  if (Settings.promptOn != 0) ShowPrompt();
}

void OpenLog(LogChannel& channel, bool toFile, bool echo, const char* message, int number) {
  channel.echo = echo ? 1 : 0;
  channel.toFile = toFile ? 1 : 0;
  std::snprintf(channel.fileName, sizeof channel.fileName, "log%d.txt", number);
  if (channel.toFile != 0) {
    std::FILE* file = std::fopen(channel.fileName, "w");
    if (file == nullptr) {
      std::printf("FATAL ERROR: failed to open %s", channel.fileName);
      channel.toFile = 0;
    } else {
      std::fclose(file);
    }
  }
  if (message != nullptr) LogMessage(channel, "%s", message);
}

void LogMessage(LogChannel& channel, const char* format, ...) {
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
  std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld ", static_cast<long>(now.hour),
                static_cast<long>(now.minute), static_cast<long>(now.second));

  if (channel.toFile != 0) {
    // Opened for every line, so a log file moved or removed while the
    // master runs is created again by the next line.
    std::FILE* file = std::fopen(channel.fileName, "a");
    if (file == nullptr) {
      // The line is lost to the file only; the console still gets it.
      std::printf("ERROR: failed to open log file '%s'.", channel.fileName);
    } else {
      std::fputs(stamp, file);
      std::fputs(text, file);
      std::fflush(file);
      std::fclose(file);
    }
  }
  if (channel.echo != 0) {
    std::fputs(stamp, stdout);
    std::fputs(text, stdout);
    if (channel.afterEcho != nullptr) channel.afterEcho();
  }
}
