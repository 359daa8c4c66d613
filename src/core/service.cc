#include "core/service.h"

#include "config/config_file.h"
#include "config/settings.h"
#include "platform/console.h"
#include "platform/ticks.h"

namespace {

// Without a console a reload interval of 0 would re-read the file on every
// pass; a second between timed reloads keeps it a reload, not a spin.
constexpr platform::Tick MIN_SERVICE_RELOAD_MS = 1000;
platform::Tick lastServiceReload = 0;
bool serviceReloaded = false;

bool ReloadDue() { return platform::Ticks() > Settings.nextReloadTick; }

}  // namespace

void ReloadIfDue() {
  if (!ReloadDue()) return;
  ReadConfig();
  Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs;
}

int ServiceWaitMs(bool consoleClosed) {
  if (!consoleClosed) return -1;
  platform::Tick now = platform::Ticks();
  platform::Tick wait = ReloadDue() ? 0 : Settings.nextReloadTick - now;
  if (serviceReloaded) {
    platform::Tick sinceLast = now - lastServiceReload;
    if (sinceLast < MIN_SERVICE_RELOAD_MS && wait < MIN_SERVICE_RELOAD_MS - sinceLast) {
      wait = MIN_SERVICE_RELOAD_MS - sinceLast;
    }
  }
  return static_cast<int>(wait > 60000 ? 60000 : wait);
}

void ServiceTasks(bool consoleClosed) {
  if (platform::TakeReloadRequest()) ReadConfig();
  if (!consoleClosed || !ReloadDue()) return;
  platform::Tick now = platform::Ticks();
  if (serviceReloaded && now - lastServiceReload < MIN_SERVICE_RELOAD_MS) return;
  serviceReloaded = true;
  lastServiceReload = now;
  ReloadIfDue();
}
