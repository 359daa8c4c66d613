// How each door of a running master stands, for status, /status.json and
// /metrics: a listener that could not open must be seen where the operator
// looks, not only in the log file.
#pragma once

#include <cstdint>
#include <string>

struct ListenerState {
  bool wanted = false;  // the configuration asks for it
  bool open = false;
  std::string where;    // the path, or address:port
  std::string problem;  // why it is not open, while it is not
  // Connections let go to make room for a newcomer (the HTTP listener).
  uint64_t evicted = 0;
  // Answers cut short: taking longer than their limit, or carrying a list
  // retired for a newer one (the HTTP listener).
  uint64_t cut = 0;
};

extern ListenerState controlListener;
extern ListenerState httpListener;

void ListenerOpened(ListenerState& state, const std::string& where);
void ListenerOff(ListenerState& state);
// A new setting could not be followed; one already open stays open. Also
// says `problem` on standard error, where a service's operator reads.
void ListenerFailed(ListenerState& state, const std::string& where, const std::string& problem);

// "open", "off" or "not open: PROBLEM".
std::string ListenerText(const ListenerState& state);
