#include "platform/service_manager.h"

#include <string>

#ifdef KALVORN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace platform {

#ifdef KALVORN_HAVE_SYSTEMD

void NotifyReady(uint16_t portHost) {
  std::string state = "READY=1\nSTATUS=Serving on UDP port " + std::to_string(portHost);
  sd_notify(0, state.c_str());
}

void NotifyReloading() { sd_notify(0, "RELOADING=1\nSTATUS=Reading the configuration"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

uint32_t WatchdogIntervalMs() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  uint64_t ms = usec / 1000;
  return ms == 0 ? 1 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ms);
}

void PetWatchdog() { sd_notify(0, "WATCHDOG=1"); }

#else

void NotifyReady(uint16_t) {}
void NotifyReloading() {}
void NotifyStopping() {}
uint32_t WatchdogIntervalMs() { return 0; }
void PetWatchdog() {}

#endif

}  // namespace platform
