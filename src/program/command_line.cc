#include "program/command_line.h"

#include <cstdio>
#include <cstring>

#include "config/config_file.h"
#include "text/numbers.h"

uint16_t ParsePortArgument(const char* text) {
  return static_cast<uint16_t>(static_cast<uint64_t>(SignedLeadingNumber(text, " \t\n\v\f\r")) & 0xFFFF);
}

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A single dash does not make an option: "-1" is taken as the port.
    if (std::strncmp(arg, "--", 2) != 0) {
      // Only the first plain argument is the port; the rest are ignored.
      if (!line.havePort) {
        line.havePort = true;
        line.port = ParsePortArgument(arg);
        line.showUsage = line.port == 0;
      }
      continue;
    }
    const char* eq = std::strchr(arg, '=');
    std::string name = eq == nullptr ? std::string(arg) : std::string(arg, static_cast<size_t>(eq - arg));
    if (name == "--help" && eq == nullptr) {
      line.help = true;
    } else if (name == "--version" && eq == nullptr) {
      line.version = true;
    } else if (name == "--config") {
      if (eq != nullptr) {
        line.configFile = eq + 1;
      } else if (i + 1 < argc) {
        line.configFile = argv[++i];
      }
      // `--config=` leaves the name empty, as does a trailing `--config` when no file was named
      // earlier.
      if (line.configFile.empty()) {
        line.error = "option '--config' needs a file name";
        return line;
      }
    } else if (name == "--check-config") {
      line.checkConfig = true;
      if (eq != nullptr) {
        // The file is optional here, so a following argument is taken unless it starts with a
        // dash; a port placed right after would be read as the file name.
        line.configFile = eq + 1;
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        line.configFile = argv[++i];
      }
    } else {
      line.error = "unknown option '" + std::string(arg) + "'";
      return line;
    }
  }
  return line;
}

void PrintUsage() {
  std::printf("Usage: KALVORN [port]\n\n");
  std::printf("   Port can be entered on command line or in config file.\n");
  std::printf("   All other options are read in from 'kalvorn.cfg'.\n");
}

void PrintHelp() {
  PrintUsage();
  std::printf("\nOptions:\n");
  std::printf("   --config FILE          read FILE instead of KALVORN.CFG\n");
  std::printf("   --check-config [FILE]  read the configuration, print its messages and exit:\n");
  std::printf("                          0 all lines accepted, 1 a line was not, 2 file unreadable\n");
  std::printf("   --help                 show this text and exit\n");
  std::printf("   --version              show the version and exit\n");
  std::printf("\nSignals: SIGINT and SIGTERM stop the master, SIGHUP reloads the configuration.\n");
}
