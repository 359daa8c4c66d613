#include "program/service.h"

#include "cluster/cluster.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "listeners/listeners.h"
#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/console.h"
#include "platform/event_loop.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "platform/ticks.h"
#include "program/prompt.h"
#include "registry/ban_sweep.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "registry/state_file.h"
#include "reports/history.h"
#include "reports/reload.h"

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

// Due once the tick has passed nextReloadTick, compared as the difference
// of two ticks so that the wrap at 2^32 ms does not make it due at once;
// a time never set (0) is due, as before any interval is read.
bool ReloadDue(Tick now) {
  return Settings.nextReloadTick == 0 || static_cast<int32_t>(now - Settings.nextReloadTick) > 0;
}

// The watchdog hears from the loop itself, twice per interval: a master
// stuck anywhere stops petting it and is restarted.
uint32_t watchdogMs = 0;
bool watchdogRead = false;
Tick lastPet = 0;

platform::Timer watchdogTimer;
platform::Timer saveTimer;
platform::Timer historyTimer;
platform::Timer reloadTimer;

void RegisterTimers() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  for (platform::Timer* timer : {&watchdogTimer, &saveTimer, &historyTimer, &reloadTimer}) platform::AddTimer(timer);
}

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
  platform::Arm(watchdogTimer, lastPet + every);
}

// Without a console the timed reload wakes the master by itself; at the
// console it is looked at only after a command, as ever.
void ArmReload(bool consoleClosed, Tick now) {
  if (!consoleClosed) {
    reloadTimer.armed = false;
    return;
  }
  // Due once the tick is past nextReloadTick, and never within a second of
  // the last timed reload.
  Tick due = Settings.nextReloadTick + 1;
  if (serviceReloaded) {
    Tick earliest = lastServiceReload + MIN_SERVICE_RELOAD_MS;
    if (static_cast<int32_t>(earliest - due) > 0) due = earliest;
  }
  if (ReloadDue(now) && static_cast<int32_t>(due - now) < 0) due = now;
  platform::Arm(reloadTimer, due);
}

}  // namespace

void StartService() {
  // Like the configuration's, its line comes before the first prompt.
  Settings.promptOn = 0;
  LoadState(STATE_FILE_NAME);
  LoadRunBans();
  Settings.promptOn = 1;
  // From here on the saves are written off the loop.
  platform::StartBackgroundWriter();
  saving = true;
  lastSave = platform::Ticks();
  savedChanges = gameList.Changes();
}

void StopService() {
  // A change to the bans not yet written is written now, and the writes
  // handed over land first: the save at the stop is the last.
  while (SaveRunBansSlice()) {
  }
  platform::StopBackgroundWriter();
  if (saving) SaveState(STATE_FILE_NAME);
}

void ReloadIfDue() {
  if (!ReloadDue(platform::Ticks())) return;
  Reload();
  Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs;
}

void ServiceTasks(bool consoleClosed) {
  // One look at the clock serves every task of the pass.
  Tick now = platform::Ticks();
  RegisterTimers();
  PetWatchdogIfDue(now);
  // Before the listeners: an answer that waited for a save goes out now.
  platform::TakeFinishedWrites();
  if (SampleHistoryIfDue(now)) platform::Arm(historyTimer, now + HISTORY_SAMPLE_MS);
  LogSummaries(logChannel, now);
  ServeListeners();
  ServeCluster();
  // kalvorn.bans after a ban given or lifted: a slice a pass.
  bool banSaveGoesOn = SaveRunBansSlice();
  // A reading's ban list, the run-time bans put in it again: a slice a pass.
  ApplyRunBansSlice();
  // The servers a reading's new bans cover: a slice a pass.
  BanSweepSlice();
  if (platform::TakeReloadRequest()) {
    Reload();
    // The reading's lines came without prompts; the operator gets one back.
    if (!consoleClosed) ShowPrompt();
  }
  if (saving && now - lastSave >= SAVE_INTERVAL_MS) {
    lastSave = now;
    if (gameList.Changes() != savedChanges) {
      savedChanges = gameList.Changes();
      StartSavingState(STATE_FILE_NAME);
    }
  }
  // A save in progress takes a slice a pass, and the loop does not sleep.
  bool stateSaveGoesOn = saving && SaveStateSlice();
  if (saving) platform::Arm(saveTimer, stateSaveGoesOn || banSaveGoesOn ? now : lastSave + SAVE_INTERVAL_MS);
  bool reloaded = false;
  if (consoleClosed && ReloadDue(now) && (!serviceReloaded || now - lastServiceReload >= MIN_SERVICE_RELOAD_MS)) {
    serviceReloaded = true;
    lastServiceReload = now;
    ReloadIfDue();
    reloaded = true;
  }
  // The clock is read again only after a reload, which takes its time.
  ArmReload(consoleClosed, reloaded ? platform::Ticks() : now);
}
