#include "reports/reload.h"

#include "config/settings.h"
#include "platform/service_manager.h"
#include "protocol/udp_endpoint.h"

ConfigOutcome Reload(const ReadingLog& log) {
  platform::NotifyReloading();
  ConfigOutcome outcome = ReadConfig(log);
  platform::NotifyReady(sock >= 0 ? platform::BoundPortHost(sock) : Settings.port);
  return outcome;
}
