#include "reports/listener_state.h"

#include <cstdio>

ListenerState controlListener;
ListenerState httpListener;

void ListenerOpened(ListenerState& state, const std::string& where) { state = ListenerState{true, true, where, ""}; }

void ListenerOff(ListenerState& state) { state = ListenerState{}; }

void ListenerFailed(ListenerState& state, const std::string& where, const std::string& problem) {
  // Both doors keep a listener already open when a new setting fails: it
  // serves on where it is, with the problem to tell.
  state.wanted = true;
  if (!state.open) state.where = where;
  state.problem = problem;
  std::fprintf(stderr, "kalvorn: %s\n", problem.c_str());
}

std::string ListenerText(const ListenerState& state) {
  if (!state.wanted) return "off";
  if (state.problem.empty()) return state.where;
  if (state.open) return state.where + " (" + state.problem + ")";
  return "not open: " + state.problem;
}
