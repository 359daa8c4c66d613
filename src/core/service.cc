#include "core/service.h"

#include "config/config_file.h"
#include "config/settings.h"
#include "core/history.h"
#include "core/listeners.h"
#include "core/prompt.h"
#include "core/reload.h"
#include "log/event_log.h"
#include "platform/console.h"
#include "platform/service_manager.h"
#include "platform/ticks.h"
#include "platform/watches.h"
#include "registry/server_list.h"
#include "registry/state_file.h"

namespace {

using platform::Tick;

// Without a console a reload interval of 0 would re-read the file on every
// pass; a second between timed reloads keeps it a reload, not a spin.
constexpr Tick MIN_SERVICE_RELOAD_MS = 1000;
constexpr Tick SAVE_INTERVAL_MS = 60000;

Tick lastServiceReload = 0;
bool serviceReloaded = false;
bool saving = false;
Tick lastSave = 0;
uint64_t savedChanges = 0;

bool ReloadDue() { return platform::Ticks() > Settings.nextReloadTick; }

Tick Shorter(Tick a, Tick b) { return a < b ? a : b; }

// The watchdog hears from the loop itself, twice per interval: a master
// stuck anywhere stops petting it and is restarted.
uint32_t watchdogMs = 0;
bool watchdogRead = false;
Tick lastPet = 0;

void PetWatchdogIfDue(Tick now) {
  if (!watchdogRead) {
    watchdogRead = true;
    watchdogMs = platform::WatchdogIntervalMs();
  }
  if (watchdogMs == 0) return;
  Tick every = watchdogMs / 2 == 0 ? 1 : watchdogMs / 2;
  if (now - lastPet >= every) {
    platform::PetWatchdog();
    lastPet = now;
  }
  platform::LimitNextWait(static_cast<int>(every - (now - lastPet)));
}

}  // namespace

void StartService() {
  // Like the configuration's, its line comes before the first prompt.
  Settings.promptOn = 0;
  LoadState(STATE_FILE_NAME);
  Settings.promptOn = 1;
  saving = true;
  lastSave = platform::Ticks();
  savedChanges = gameList.Changes();
}

void StopService() {
  if (saving) SaveState(STATE_FILE_NAME);
}

void ReloadIfDue() {
  if (!ReloadDue()) return;
  Reload();
  Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs;
}

int ServiceWaitMs(bool consoleClosed) {
  Tick now = platform::Ticks();
  Tick wait = 60000;
  if (saving) {
    Tick sinceSave = now - lastSave;
    wait = sinceSave >= SAVE_INTERVAL_MS ? 0 : SAVE_INTERVAL_MS - sinceSave;
  } else if (!consoleClosed) {
    return -1;
  }
  if (consoleClosed) {
    Tick reload = ReloadDue() ? 0 : Settings.nextReloadTick - now;
    if (serviceReloaded) {
      Tick sinceLast = now - lastServiceReload;
      if (sinceLast < MIN_SERVICE_RELOAD_MS && reload < MIN_SERVICE_RELOAD_MS - sinceLast) {
        reload = MIN_SERVICE_RELOAD_MS - sinceLast;
      }
    }
    wait = Shorter(wait, reload);
  }
  return static_cast<int>(wait);
}

void ServiceTasks(bool consoleClosed) {
  // One look at the clock serves every task of the pass.
  Tick now = platform::Ticks();
  PetWatchdogIfDue(now);
  SampleHistoryIfDue(now);
  LogSummaries(logChannel);
  ServeListeners();
  if (platform::TakeReloadRequest()) {
    Reload();
    // The reading's lines came without prompts; the operator gets one back.
    if (!consoleClosed) ShowPrompt();
  }
  if (saving && now - lastSave >= SAVE_INTERVAL_MS) {
    lastSave = now;
    if (gameList.Changes() != savedChanges) {
      savedChanges = gameList.Changes();
      SaveState(STATE_FILE_NAME);
    }
  }
  if (!consoleClosed || !ReloadDue()) return;
  if (serviceReloaded && now - lastServiceReload < MIN_SERVICE_RELOAD_MS) return;
  serviceReloaded = true;
  lastServiceReload = now;
  ReloadIfDue();
}
