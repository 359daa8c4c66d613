/*
 * Turns a control request into one line of text and reads the tab-separated form back. Writer and
 * reader agree on the order of fields: command, options, argument, reason. The reader looks the
 * command up in a fixed table, since only that command's own options tell an option from an
 * argument.
 */
#include "protocol/control_line.h"

const std::vector<ControlCommand>& ControlCommands() {
  static const std::vector<ControlCommand> commands = {
      {"status", {}, false},
      {"list", {"--json"}, false},
      {"bans", {}, false},
      {"stats", {"--json", "--prometheus"}, false},
      {"reload", {}, false},
      {"clear", {"--yes"}, false},
      {"ban", {"--reason", "--name"}, true},
      {"unban", {"--name"}, true},
      {"remove", {}, true},
      {"why", {"--json"}, true},
  };
  return commands;
}

const ControlCommand* FindControlCommand(const std::string& name) {
  for (const ControlCommand& command : ControlCommands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string WriteControlLine(const ControlRequest& request) {
  std::vector<std::string> fields = {request.command};
  fields.insert(fields.end(), request.options.begin(), request.options.end());
  // The argument alone decides the separator: list with --json goes out as "list --json", while a
  // ban with its pattern is joined by tabs.
  bool framed = !request.argument.empty();
  if (framed) fields.push_back(request.argument);
  if (request.hasReason) {
    fields.push_back("--reason");
    fields.push_back(request.reason);
  }
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += framed ? '\t' : ' ';
    line += field;
  }
  return line;
}

bool IsFieldLine(const std::string& line) { return line.find('\t') != std::string::npos; }

std::vector<std::string> ControlFields(const std::string& line) {
  std::vector<std::string> fields;
  // An empty line still yields one empty field, so ReadFieldLine may take fields[0] unchecked.
  for (size_t from = 0;;) {
    size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

bool ReadFieldLine(const std::string& line, ControlRequest* request) {
  std::vector<std::string> fields = ControlFields(line);
  *request = ControlRequest{};
  request->command = fields[0];
  const ControlCommand* command = FindControlCommand(fields[0]);
  size_t at = 1;
  // Only the command's own options: an argument may start with "--" too.
  auto isOption = [&](const std::string& field) {
    // An unknown command has no options, so its next word becomes the argument; the name is not
    // refused here.
    if (command == nullptr || field == "--reason") return false;
    for (const std::string& option : command->options) {
      if (field == option) return true;
    }
    return false;
  };
  for (; at < fields.size() && isOption(fields[at]); ++at) request->options.push_back(fields[at]);
  if (at < fields.size() && fields[at] != "--reason") request->argument = fields[at++];
  if (at < fields.size()) {
    // The reason must be the last field: for ban, --name, foo*, --reason, spam, at is 3 and 3 + 2
    // matches the five fields.
    if (at + 2 != fields.size()) return false;
    request->hasReason = true;
    request->reason = fields[at + 1];
    at += 2;
  }
  return at == fields.size();
}
