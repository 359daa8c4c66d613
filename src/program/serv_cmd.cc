#include "program/serv_cmd.h"

#include <cstdio>

#include "platform/console.h"
#include "platform/event_loop.h"
#include "platform/signals.h"
#include "program/service.h"
#include "protocol/dispatch.h"

namespace {

const char* const HELP_LINES[] = {
    "        d - display game server list",
    "        b - display banned server list",
    "        r - reload config file",
    "        g - query game server",
    "        l - toggle log file",
    "        e - toggle log echo",
    "        s - show statistics",
    "        x - delete game server list",
    "        ? - list commands",
    "        q - quit",
};

}  // namespace

ServCmd::ServCmd(void (*hook)(), int32_t count, const char* const* lines)
    : pollHook(hook), helpCount(count), helpLines(lines), line{} {}

ServCmd servCmd(DispatchDatagram, static_cast<int32_t>(sizeof HELP_LINES / sizeof HELP_LINES[0]), HELP_LINES);

bool ReadCommand(ServCmd& cmd) {
  platform::KeySource& console = platform::Console();
  int length = 0;
  int lastKey = 0;
  cmd.line[0] = '\0';
  while (lastKey != '\r' && lastKey != '\n') {
    if (platform::StopRequested()) {
      cmd.line[0] = '\0';
      return false;
    }
    if (console.Closed() && length > 0) {
      // The input ended in the middle of a line: it counts as entered.
      break;
    }
    platform::WaitForWork(console);
    if (console.KeyWaiting()) {
      lastKey = console.ReadKeyWithEcho();
      if (lastKey == '\b' || lastKey == 0x7F) {
        // Backspace or Delete takes back the last key typed: the command
        // is the line as it stands at Enter.
        if (length > 0) {
          --length;
          console.EraseLastKey();
        }
      } else if (length < static_cast<int>(sizeof cmd.line) - 1) {
        cmd.line[length++] = static_cast<char>(lastKey);
      }
    }
    if (cmd.pollHook != nullptr) cmd.pollHook();
    ServiceTasks(console.Closed());
  }
  // The Enter key itself ends the text, unless the line was already full.
  if (length > 0 && (cmd.line[length - 1] == '\r' || cmd.line[length - 1] == '\n')) --length;
  cmd.line[length] = '\0';
  return true;
}

void ShowCommands(const ServCmd& cmd) {
  std::printf("\n");
  std::printf("---------------------------------------------\n");
  std::printf("\n");
  for (int32_t i = 0; i < cmd.helpCount; ++i) std::printf("%s\n", cmd.helpLines[i]);
  std::printf("\n");
  std::printf("\n");
  std::printf("---------------------------------------------\n");
}
