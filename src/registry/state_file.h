// The verified list kept across restarts: written on an orderly exit and
// once a minute, read back at start-up, so that clients of a restarted
// master see the servers at once.
#pragma once

#include <string>

#include "log/event_log.h"

extern const char* const STATE_FILE_NAME;

// Writes gameList to `path` atomically, at once and in the caller's
// thread (when the master stops). False, logged, when it cannot.
bool SaveState(const std::string& path);

// The same over several passes, for the save while the master serves: the
// list is walked SAVE_SLICE_ENTRIES entries a pass (a server that leaves
// meanwhile is left out, one that comes is not in it), then the file is
// written, flushed and put in place by the background writer, which logs
// the outcome as SaveState does. Nothing when a save is already being
// written out of the list.
constexpr size_t SAVE_SLICE_ENTRIES = 1024;
void StartSavingState(const std::string& path);
// Takes the next slice; true while more are to come.
bool SaveStateSlice();
bool SavingState();

// Lists again the saved servers heard within Settings.timeoutMs, without a
// challenge, and logs how many. A missing file is silent; a damaged or
// foreign one is reported and nothing of it is used.
void LoadState(const std::string& path, LogChannel& log = logChannel);
