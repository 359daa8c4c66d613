#include "listeners/listeners.h"

#include "config/config_file.h"
#include "listeners/control_server.h"
#include "listeners/http_server.h"
#include "platform/event_loop.h"

namespace {

uint64_t readingSeen = 0;

// A reading moved the doors' settings, perhaps: they follow, on the loop's
// next turn, after the reading's own lines.
void Reopen(platform::Tick) {
  if (readingSeen == configReadCount) return;
  readingSeen = configReadCount;
  OpenControlSocket(false);
  OpenHttpListener();
}
platform::Timer reopen{.serve = Reopen};

}  // namespace

void OpenListeners() {
  readingSeen = configReadCount;
  OpenControlSocket(true);
  OpenHttpListener();
}

void ListenersFollowSettings() { platform::Arm(reopen, platform::Ticks()); }

void LookAtAnswerReaders() {
  LookAtControlClients();
  LookAtHttpConnections();
}

void CloseListeners() {
  CloseControlSocket();
  CloseHttpListener();
}
