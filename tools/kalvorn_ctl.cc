// kalvorn-ctl: asks a running master, through its control socket, for its
// status, list, bans and counters, or to reload or clear its list.
//
// Exit status: 0 done, 1 refused or failed, 2 usage, 3 no master at that
// socket.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/stream_socket.h"
#include "platform/tool_waits.h"
#include "protocol/control_line.h"
#include "version.h"

namespace {

enum Exit { DONE = 0, FAILED = 1, USAGE = 2, NO_MASTER = 3 };

constexpr int ANSWER_TIME_MS = 15000;
constexpr size_t MOST_ANSWER = size_t{1} << 30;

const char* const USAGE_TEXT =
    "Usage: kalvorn-ctl [--socket PATH] COMMAND [OPTION]\n"
    "Commands:\n"
    "   status                  version, UDP port, uptime, list sizes, configuration\n"
    "   list [--json]           the verified servers, when listed and last heard\n"
    "   bans                    the ban patterns in force\n"
    "   stats [--json | --prometheus]\n"
    "                           the counters of the s command\n"
    "   reload                  read the configuration again; prints what it logged\n"
    "   clear [--yes]           delete the server list (asks first unless --yes)\n"
    "   ban [--name] PATTERN [--reason TEXT]\n"
    "                           ban an address pattern (10.1.*.*), or with --name a\n"
    "                           name glob (* and ?, any case), at once, and keep it\n"
    "                           across reloads and restarts\n"
    "   unban [--name] PATTERN  lift a ban given with ban\n"
    "   remove ADDRESS:PORT     drop one listed server; it comes back if it heartbeats\n"
    "   why ADDRESS[:PORT] [--json]\n"
    "                           why each server of that address is listed or not\n"
    "Options:\n"
    "   --socket PATH   the master's control socket (default: $KALVORN_CONTROL_SOCKET,\n"
    "                   else kalvorn.ctl here, else /run/kalvorn/kalvorn.ctl)\n"
    "   --help, --version\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kalvorn-ctl: %s\n%s", message.c_str(), USAGE_TEXT);
  return USAGE;
}

bool Confirmed() {
  std::fprintf(stderr, "Delete every server from the master's list? [y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Where the master listens when no --socket says: $KALVORN_CONTROL_SOCKET,
// then kalvorn.ctl in this folder (a master run by hand), then where the
// package's service puts it.
const char* const PACKAGED_SOCKET = "/run/kalvorn/kalvorn.ctl";

std::string FindSocket() {
  const char* named = std::getenv("KALVORN_CONTROL_SOCKET");
  if (named != nullptr && named[0] != '\0') return named;
  if (platform::PathExists("kalvorn.ctl") || !platform::PathExists(PACKAGED_SOCKET)) return "kalvorn.ctl";
  return PACKAGED_SOCKET;
}

int Ask(const std::string& socketPath, const std::string& request) {
  int fd = platform::ConnectLocal(socketPath);
  if (fd < 0) {
    int error = platform::LastStreamError();
    if (platform::IsPermissionDenied(error)) {
      std::string group = platform::GroupOf(socketPath);
      std::fprintf(stderr, "kalvorn-ctl: permission denied for '%s': only its owner and group '%s' may ask\n",
                   socketPath.c_str(), group.c_str());
      std::fprintf(stderr, "Join the group (usermod -aG %s $USER, then log in again) or ask as root.\n", group.c_str());
      return FAILED;
    }
    std::fprintf(stderr, "kalvorn-ctl: no master at '%s': %s\n", socketPath.c_str(),
                 platform::ErrorText(error).c_str());
    return NO_MASTER;
  }
  std::string answer;
  // A busy master says so and closes without reading the request, which
  // may fail the write or reset the connection after its words: those
  // words are the answer all the same.
  platform::WriteAllBlocking(fd, request + "\n");
  bool whole = platform::ReadToEnd(fd, ANSWER_TIME_MS, MOST_ANSWER, &answer);
  if (answer.rfind("ERROR\n", 0) == 0 && answer.back() == '\n') whole = true;
  platform::CloseStream(fd);
  size_t lineEnd = answer.find('\n');
  if (!whole || lineEnd == std::string::npos) {
    std::fprintf(stderr, "kalvorn-ctl: no answer from the master at '%s'\n", socketPath.c_str());
    return FAILED;
  }
  std::string verdict = answer.substr(0, lineEnd);
  std::string text = answer.substr(lineEnd + 1);
  if (verdict == "OK") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? DONE : FAILED;
  }
  std::fprintf(stderr, "kalvorn-ctl: %s", text.c_str());
  return FAILED;
}

// What the command line asks for.
struct Asked {
  std::string socketPath;
  ControlRequest request;
  std::vector<std::string> options;  // as given, --reason among them
  bool yes = false;
};

// Reads the command line into `asked`; an exit status when that is all
// there is to do (help, version, a usage error), else -1.
int ReadArguments(int argc, char** argv, Asked* asked) {
  ControlRequest& request = asked->request;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const ControlCommand* command = FindControlCommand(request.command);
    if (arg == "--help") {
      std::fputs(USAGE_TEXT, stdout);
      return DONE;
    }
    if (arg == "--version") {
      std::printf("kalvorn-ctl %s\n", KALVORN_VERSION);
      return DONE;
    }
    if (arg == "--socket") {
      if (++i >= argc) return UsageError("--socket needs a path");
      asked->socketPath = argv[i];
    } else if (arg == "--reason") {
      if (++i >= argc) return UsageError("--reason needs a text");
      asked->options.push_back(arg);
      request.hasReason = true;
      request.reason = argv[i];
    } else if (arg.rfind("--", 0) == 0) {
      asked->options.push_back(arg);
    } else if (request.command.empty()) {
      request.command = arg;
    } else if (command != nullptr && command->takesArgument && request.argument.empty()) {
      request.argument = arg;
    } else {
      return UsageError("unexpected '" + arg + "'");
    }
  }
  return -1;
}

// The options given, checked against the command's; -1 when they fit.
int CheckOptions(Asked* asked) {
  ControlRequest& request = asked->request;
  const ControlCommand* command = FindControlCommand(request.command);
  if (command == nullptr) return UsageError("unknown command '" + request.command + "'");
  bool byName = std::find(asked->options.begin(), asked->options.end(), "--name") != asked->options.end();
  if (asked->options.size() > (byName ? 2u : 1u)) return UsageError("one option at most");
  for (const std::string& option : asked->options) {
    if (std::find(command->options.begin(), command->options.end(), option) == command->options.end()) {
      return UsageError("'" + request.command + "' does not take " + option);
    }
    asked->yes = asked->yes || option == "--yes";
    if (option != "--yes" && option != "--reason") request.options.push_back(option);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Asked asked;
  if (int status = ReadArguments(argc, argv, &asked); status >= 0) return status;
  ControlRequest& request = asked.request;
  if (request.command.empty()) return UsageError("no command");
  const ControlCommand* command = FindControlCommand(request.command);
  if (command != nullptr && command->takesArgument && request.argument.empty()) {
    return UsageError("'" + request.command + "' needs what it acts on");
  }
  // One line goes to the master, one field a word: no line end or tab
  // inside one.
  std::string said = request.argument + request.reason;
  if (said.find_first_of("\r\n") != std::string::npos) return UsageError("a line end in an argument");
  if (said.find('\t') != std::string::npos) return UsageError("a tab in an argument");
  if (asked.socketPath.empty()) asked.socketPath = FindSocket();
  if (int status = CheckOptions(&asked); status >= 0) return status;
  if (request.command == "clear" && !asked.yes && !Confirmed()) {
    std::fprintf(stderr, "Not cleared.\n");
    return FAILED;
  }
  return Ask(asked.socketPath, WriteControlLine(request));
}
