// The control socket's request: one line from kalvorn-ctl (or a script) to
// the master, answered by "OK" or "ERROR" and the text.
//
//   COMMAND [--OPTION ...] [ARGUMENT] [--reason TEXT]
//
// An operator's script separates the words by spaces, and the master reads
// a "--name" glob up to " --reason ". kalvorn-ctl separates them by tabs
// instead, one field a word, so that every argument can be said: a glob
// with spaces, or with " --reason " in it. No field holds a tab or a line
// end (patterns and reasons are printable).
#pragma once

#include <string>
#include <vector>

struct ControlCommand {
  const char* name;
  std::vector<std::string> options;  // those it takes
  bool takesArgument;                // a pattern or an address
};

// Every command, with the options it takes.
const std::vector<ControlCommand>& ControlCommands();
const ControlCommand* FindControlCommand(const std::string& name);

struct ControlRequest {
  std::string command;
  std::vector<std::string> options;
  std::string argument;
  bool hasReason = false;
  std::string reason;
};

// The line kalvorn-ctl sends, without its line end: tab-separated when it
// names an argument, else the words with spaces as an operator types them.
std::string WriteControlLine(const ControlRequest& request);

// A spaced line that names an argument, read as an operator's script has
// always written one: the command and its options as the words it begins
// with ("unban --name ", "why --json "), the argument to the line end. Of
// "ban" the argument ends at " --reason ", whose text runs to the line
// end; after "--name " the glob may hold spaces, and a plain pattern ends
// at its first space. kUnexpected: a pattern followed by words and no
// reason, the words in `request->reason`. kNotOne: no such line (a line
// without an argument is read whole: "status", "list --json").
enum class WordLine { kRequest, kUnexpected, kNotOne };
WordLine ReadWordLine(const std::string& line, ControlRequest* request);

// Whether `line` is tab-separated, and its fields.
bool IsFieldLine(const std::string& line);
std::vector<std::string> ControlFields(const std::string& line);
// A field line's request: the options come before the argument, and
// "--reason" takes the field after it. False when a field is left over or
// "--reason" has no text.
bool ReadFieldLine(const std::string& line, ControlRequest* request);
