/*
 * Carries out one operator command, chosen by its key, mostly by handing it to the lists, the
 * reload or the statistics. The query dialog reads a second line into the same `servCmd`,
 * overwriting the command line that led to it; the key was passed by value, so the dispatch does
 * not depend on that line.
 */
#include "program/commands.h"

#include <cstdio>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "program/serv_cmd.h"
#include "protocol/admission.h"
#include "registry/server_list.h"
#include "reports/reload.h"
#include "reports/statistics.h"

namespace {

void QueryDialog() {
  gameList.Show();
  std::printf("   server id:");
  // Datagrams are served while the operator chooses, so the list may change
  // between the table and the lookup.
  if (!ReadCommand(servCmd)) return;
  // '1' gives 0, '0' gives -1 and an empty line -49, so the lookup has to turn down indexes out of
  // range.
  int index = static_cast<unsigned char>(servCmd.line[0]) - '1';
  ServerAddress address;
  if (gameList.GetByIndex(index, &address)) {
    std::printf("\n");
    std::printf("Querying game server %s:%u...\n", platform::AddressText(address.ip).c_str(),
                static_cast<unsigned>(platform::NetToHost16(address.port)));
    QueryGameServer(address);
  } else {
    std::printf("Invalid game server id %d!\n", index);
  }
}

// The channel gets the setting's new value rather than a flip of its own, so the two agree
// afterwards even if they differed.
void Toggle(uint8_t& setting, uint8_t& channelSwitch, const char* what) {
  setting = setting == 0 ? 1 : 0;
  channelSwitch = setting;
  std::printf("%s%s\n", what, setting != 0 ? "on." : "off.");
}

}  // namespace

void HandleCommand(char key) {
  switch (key) {
    case 'd':
      gameList.Show();
      return;
    case 'b':
      banList.Show();
      return;
    case 'r':
      Reload();
      return;
    case 'g':
      QueryDialog();
      return;
    case 'l':
      Toggle(Settings.logFile, logChannel.toFile, "Log file is ");
      return;
    case 'e':
      Toggle(Settings.logEcho, logChannel.echo, "Log echo is ");
      return;
    case '?':
    case 'h':
      ShowCommands(servCmd);
      return;
    case 's':
      ShowStatistics();
      return;
    case 'x':
      gameList.Clear();
      return;
    case '\0':
      // An empty line does nothing: a stray Enter must not drop the list.
      return;
    default: {
      // Where plain char is signed, a byte such as 0xC3 would be negative; this way it is reported
      // as key code 195.
      auto code = static_cast<unsigned char>(key);
      if (code >= 32 && code < 127) {
        std::printf("Unknown command '%c' - press ? for the list of commands.\n", key);
      } else {
        std::printf("Unknown command (key code %u) - press ? for the list of commands.\n", code);
      }
      return;
    }
  }
}
