// The command reader: reads the operator's command lines key by key while
// serving the network between keys.
#pragma once

#include <cstdint>

struct ServCmd {
  ServCmd(void (*hook)(), int32_t count, const char* const* lines);
  ~ServCmd() = default;

  // Called once on every pass of the wait for Enter.
  void (*pollHook)();
  int32_t helpCount;
  const char* const* helpLines;
  // The line being read; its first byte is the command.
  char line[128];
};

extern ServCmd servCmd;

// Reads one command line into cmd.line, calling cmd.pollHook on every pass
// of the wait. Keys beyond the 127th are dropped; Enter is a carriage return
// or a line feed. Returns false, with an empty line, when a stop was
// requested (SIGINT or SIGTERM).
bool ReadCommand(ServCmd& cmd);

// Prints the command list between two rules.
void ShowCommands(const ServCmd& cmd);
