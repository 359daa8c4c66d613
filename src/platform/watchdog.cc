// The service manager's watchdog interval, as libsystemd reads it from
// WATCHDOG_USEC and WATCHDOG_PID; only the master links libsystemd.
#include "platform/service_manager.h"

#ifdef KALVORN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace platform {

uint32_t WatchdogIntervalMs() {
#ifdef KALVORN_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  uint64_t ms = usec / 1000;
  return ms == 0 ? 1 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(ms);
#else
  return 0;
#endif
}

}  // namespace platform
