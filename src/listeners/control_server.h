// The control socket: a Unix stream socket where kalvorn-ctl asks for the
// status, the list, the bans and the counters, and for a reload or a clear.
//
// A client sends one line, "COMMAND [OPTION]", and reads the answer until
// the master closes: a first line "OK" or "ERROR", then the text. The
// socket is served inside the master's own wait: a client has 10 seconds
// for the whole exchange and 512 bytes for its line, and at most 4 are
// served at once; the rest are told so and closed.
#pragma once

#include <memory>
#include <string>

#include "reports/list_answers.h"

constexpr int MAX_CONTROL_CLIENTS = 4;
constexpr int CONTROL_TIME_LIMIT_MS = 10000;
constexpr size_t MAX_CONTROL_REQUEST = 512;

// Opens, moves or closes the socket as Settings.controlSocket says. At
// start-up a live socket at the path (another master) ends the process;
// later the old socket is kept. Returns false when the socket is wanted
// but could not be opened.
bool OpenControlSocket(bool startingUp);
void CloseControlSocket();

// New connections and the clients are served by the loop (their watches,
// and a timer at the earliest client's time limit). This has it look at
// the clients on this pass: an answer one waits for or reads was done or
// retired.
void LookAtControlClients();

// The answer to one request line, for the socket and for tests: "OK\n" or
// "ERROR\n" followed by the text; for `list`, the list follows the text
// once it is produced, shared with every other reader of it (see
// list_answers.h). `uid` is logged with the command.
struct ControlAnswer {
  std::string text;
  std::shared_ptr<const ListAnswer> list;
};
ControlAnswer AnswerControl(const std::string& request, long uid);
