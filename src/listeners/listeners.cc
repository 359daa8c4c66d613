/*
 * Drives both listeners from the master's wait, using a counter of configuration readings to
 * decide when to reopen them.
 */
#include "listeners/listeners.h"

#include "config/config_file.h"
#include "listeners/control_server.h"
#include "listeners/http_server.h"
#include "reports/ban_answers.h"
#include "reports/list_answers.h"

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
    // Noted before opening, so a listener that fails is tried again only after another reading,
    // not on every pass.
    readingSeen = configReadCount;
    OpenControlSocket(false);
    OpenHttpListener();
  }
  // Ahead of ServeHttp, which then resumes requests whose list was finished in this same pass.
  ProduceLists();
  ProduceBans();
  ServeControl();
  ServeHttp();
}

void CloseListeners() {
  CloseControlSocket();
  CloseHttpListener();
}
