#include "listeners/listeners.h"

#include "config/config_file.h"
#include "listeners/control_server.h"
#include "listeners/http_server.h"

namespace {
uint64_t readingSeen = 0;
}

void OpenListeners() {
  readingSeen = configReadCount;
  OpenControlSocket(true);
  OpenHttpListener();
}

void ServeListeners() {
  if (readingSeen != configReadCount) {
    readingSeen = configReadCount;
    OpenControlSocket(false);
    OpenHttpListener();
  }
  // The control clients, and the lists and bans answers being written,
  // are the loop's to serve.
  ServeHttp();
}

void CloseListeners() {
  CloseControlSocket();
  CloseHttpListener();
}
