#include "program/service.h"

#include "cluster/cluster.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/console.h"
#include "platform/event_loop.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "platform/ticks.h"
#include "program/prompt.h"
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
bool saving = false;
bool serviceReloaded = false;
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
void ServeWatchdog(Tick now);
// A sample of the figures every HISTORY_SAMPLE_MS, the first at once.
void ServeHistory(Tick now);
// The list saved once a minute when it changed, a slice a pass.
void ServeSave(Tick now);
// Without a console, the timed reload.
void ServeTimedReload(Tick now);
// A reload asked for by SIGHUP.
void ServeReloadSignal(Tick now);

platform::Timer watchdogTimer{.serve = ServeWatchdog};
platform::Timer historyTimer{.serve = ServeHistory};
platform::Timer saveTimer{.serve = ServeSave};
platform::Timer reloadTimer{.serve = ServeTimedReload};
platform::Timer reloadSignalTimer{.serve = ServeReloadSignal};
Tick petEveryMs = 0;
bool consoleClosedNow = false;

void ServeWatchdog(Tick now) {
  platform::PetWatchdog();
  platform::Arm(watchdogTimer, now + petEveryMs);
}

void ServeHistory(Tick now) {
  SampleHistoryIfDue(now);
  platform::Arm(historyTimer, now + HISTORY_SAMPLE_MS);
}

void ServeSave(Tick now) {
  if (now - lastSave >= SAVE_INTERVAL_MS) {
    lastSave = now;
    if (gameList.Changes() != savedChanges) {
      savedChanges = gameList.Changes();
      StartSavingState(STATE_FILE_NAME);
    }
  }
  // A save in progress takes a slice a pass, and the loop does not sleep.
  platform::Arm(saveTimer, SaveStateSlice() ? now : lastSave + SAVE_INTERVAL_MS);
}

void ServeReloadSignal(Tick) {
  Reload();
  // The reading's lines came without prompts; the operator gets one back.
  if (!consoleClosedNow) ShowPrompt();
}

void ArmServedTimers(Tick now) {
  if (uint32_t watchdogMs = platform::WatchdogIntervalMs(); watchdogMs > 0) {
    petEveryMs = watchdogMs / 2 == 0 ? 1 : watchdogMs / 2;
    platform::Arm(watchdogTimer, now);
  }
  platform::Arm(historyTimer, now);
  platform::Arm(saveTimer, now + SAVE_INTERVAL_MS);
  platform::ArmOnReloadSignal(&reloadSignalTimer);
}

// Without a console the timed reload wakes the master by itself; at the
// console it is looked at only after a command, as ever.
void ArmReload(bool consoleClosed, Tick now) {
  if (!consoleClosed) {
    platform::Disarm(reloadTimer);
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

void ServeTimedReload(Tick now) {
  if (ReloadDue(now) && (!serviceReloaded || now - lastServiceReload >= MIN_SERVICE_RELOAD_MS)) {
    serviceReloaded = true;
    lastServiceReload = now;
    ReloadIfDue();
  }
  // The clock is read again after a reload, which takes its time.
  ArmReload(true, platform::Ticks());
}

}  // namespace

void StartService() {
  // Like the configuration's, their lines come before the first prompt.
  LogChannel unprompted = logChannel;
  unprompted.afterEcho = nullptr;
  LoadState(STATE_FILE_NAME, unprompted);
  LoadRunBans(unprompted);
  // From here on the saves are written off the loop.
  platform::StartBackgroundWriter();
  saving = true;
  lastSave = platform::Ticks();
  savedChanges = gameList.Changes();
  ArmServedTimers(lastSave);
}

void StopService() {
  // A change to the bans not yet written is written now, and the writes
  // handed over land first: the save at the stop is the last.
  while (SaveRunBansSlice()) {
  }
  platform::StopBackgroundWriter();
  if (saving) SaveState(STATE_FILE_NAME);
  saving = false;
  // A stopped service leaves the loop nothing of its own to serve.
  for (platform::Timer* timer : {&watchdogTimer, &historyTimer, &saveTimer, &reloadTimer, &reloadSignalTimer}) {
    platform::Disarm(*timer);
  }
  platform::ArmOnReloadSignal(nullptr);
}

void ReloadIfDue() {
  if (!ReloadDue(platform::Ticks())) return;
  Reload();
  Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs;
}

void ServiceTasks(bool consoleClosed) {
  // One look at the clock serves every task of the pass.
  Tick now = platform::Ticks();
  consoleClosedNow = consoleClosed;
  // A reading may have moved the next reload, and the console may have
  // closed: the timer is set for the pass.
  ArmReload(consoleClosed, now);
  // What the loop serves: finished writes first, then the timers (the
  // watchdog, history samples, saving, the bans file, a reading's bans, log
  // summaries, the sweep, list and ban answers, reloads, the listeners',
  // the cluster's), then the watches (the control socket and its clients,
  // HTTP, the cluster's links).
  platform::ServeReady(now);
}
