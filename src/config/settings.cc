/*
 * Holds the process's one settings record; a reset assigns a fresh one, so a new field with a
 * default is covered without a change here.
 */
#include "config/settings.h"

SettingsRecord Settings;

void ResetSettingsForTesting() { Settings = SettingsRecord{}; }
