#include "program/app.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "config/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "listeners/listeners.h"
#include "log/event_log.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "program/command_line.h"
#include "program/commands.h"
#include "program/prompt.h"
#include "program/serv_cmd.h"
#include "program/service.h"
#include "program/wiring.h"
#include "protocol/dispatch.h"
#include "protocol/udp_endpoint.h"
#include "reports/statistics.h"
#include "version.h"

namespace {

constexpr const char* LOCK_FILE_NAME = "kalvorn.lock";

// Reads the configuration as start-up would, but touches neither the log
// file of a running master nor the network.
int CheckConfig() {
  // The reading's own lines, the bans' among them, as start-up logs them,
  // on the console alone.
  ConnectLayers();
  ConfigOutcome outcome = ReadConfig({.toFile = false});
  if (!outcome.opened) {
    std::fflush(stdout);
    return 2;
  }
  int problems = 0;
  std::fputs(CheckReport(outcome, &problems).c_str(), stdout);
  std::fflush(stdout);
  return problems == 0 ? 0 : 1;
}

// A file the operator named must be there: running on defaults instead
// would hide the mistake.
bool NamedConfigReadable(const std::string& name) {
  std::string text;
  bool cut = false;
  if (platform::ReadRegularFile(name, 1, &text, &cut)) return true;
  std::fprintf(stderr, "kalvorn: cannot read configuration file '%s': %s\n", name.c_str(),
               platform::ErrorText(platform::LastFileError()).c_str());
  return false;
}

// One master to a folder: the second would empty the first's log and race
// it for the state file. Taken before any file there is touched.
void LockFolder() {
  long holder = 0;
  switch (platform::LockForLife(LOCK_FILE_NAME, &holder)) {
    case platform::LockResult::kLocked:
      return;
    case platform::LockResult::kHeld:
      if (holder > 0) {
        platform::ExitFatally("Another master is running in this folder: pid %ld holds '%s'.\n", holder,
                              LOCK_FILE_NAME);
      }
      platform::ExitFatally("Another master is running in this folder: it holds '%s'.\n", LOCK_FILE_NAME);
    case platform::LockResult::kFailed:
      std::fprintf(stderr, "kalvorn: cannot lock '%s': %s; a second master here would not be stopped\n", LOCK_FILE_NAME,
                   platform::ErrorText(platform::LastFileError()).c_str());
      return;
  }
}

}  // namespace

int RunMaster(int argc, char** argv) {
  platform::GiveLargeBlocksBack();
  CommandLine commandLine = ParseCommandLine(argc, argv);
  if (!commandLine.error.empty()) {
    std::fprintf(stderr, "kalvorn: %s\nTry 'kalvorn --help' for the options.\n", commandLine.error.c_str());
    return 2;
  }
  if (commandLine.help) {
    PrintHelp();
    return 0;
  }
  if (commandLine.version) {
    std::printf("kalvorn %s\n", KALVORN_VERSION);
    return 0;
  }
  if (!commandLine.configFile.empty()) configFileName = commandLine.configFile;
  if (commandLine.checkConfig) return CheckConfig();
  if (!commandLine.configFile.empty() && !NamedConfigReadable(configFileName)) return 2;

  LockFolder();
  if (commandLine.havePort) {
    Settings.port = commandLine.port;
    if (commandLine.showUsage) PrintUsage();
  }
  ConnectLayers();
  platform::OpenOutput();
  platform::OpenConsole();
  MarkStartTime();
  OpenLog(logChannel, true, true, nullptr, 2);
  ReadConfig();
  // Before the port: a second master in this folder learns of the first.
  OpenListeners();
  InitSocket();
  AttachDatagramsToLoop();
  StartService();
  platform::NotifyReady(platform::BoundPortHost(sock));
  if (platform::OutputIsTerminal()) ShowCommands(servCmd);
  ShowPrompt();

  bool running = true;
  while (running && ReadCommand(servCmd)) {
    char key = servCmd.line[0];
    if (key == 'q' || key == 'Q') {
      running = false;
    } else {
      HandleCommand(key);
    }
    ReloadIfDue();
    ShowPrompt();
  }
  platform::NotifyStopping();
  StopService();
  CloseListeners();
  CloseCluster();
  platform::RestoreConsole();
  std::fflush(stdout);
  return 0;
}
