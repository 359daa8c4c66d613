/*
 * Runs ReadConfig between the two notices, and sends the second whatever the outcome.
 */
#include "reports/reload.h"

#include "config/settings.h"
#include "platform/service_manager.h"
#include "protocol/udp_endpoint.h"

ConfigOutcome Reload() {
  platform::NotifyReloading();
  ConfigOutcome outcome = ReadConfig();
  // Without an open socket, the configured port is reported.
  platform::NotifyReady(sock >= 0 ? platform::BoundPortHost(sock) : Settings.port);
  return outcome;
}
