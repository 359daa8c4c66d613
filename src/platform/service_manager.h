// Telling a service manager how the master is doing: ready once its port is
// bound, reloading, stopping, and alive, for its watchdog. Each call does
// nothing when no manager asked (NOTIFY_SOCKET unset) or when the program
// was built without libsystemd. A notification never waits: one the
// manager's socket has no room for is dropped and counted.
#pragma once

#include <cstdint>

namespace platform {

void NotifyReady(uint16_t portHost);
void NotifyReloading();
void NotifyStopping();

// How often the watchdog must hear from the master, in ms; 0 when no
// watchdog is set (WatchdogSec=).
uint32_t WatchdogIntervalMs();
void PetWatchdog();

// Notifications dropped because the manager's socket had no room.
long NotificationsDropped();

}  // namespace platform
