// The verified list kept across restarts: written on an orderly exit and
// once a minute, read back at start-up, so that clients of a restarted
// master see the servers at once.
#pragma once

#include <string>

extern const char* const STATE_FILE_NAME;

// Writes gameList to `path` atomically. False, logged, when it cannot.
bool SaveState(const std::string& path);

// Lists again the saved servers heard within Settings.timeoutMs, without a
// challenge, and logs how many. A missing file is silent; a damaged or
// foreign one is reported and nothing of it is used.
void LoadState(const std::string& path);
