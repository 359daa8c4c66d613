/*
 * Puts the settings, the configuration file's name and the record of past readings back together,
 * so that one test does not see what another configured.
 */
#include "config/layer_reset.h"

#include "config/config_file.h"
#include "config/settings.h"

void ResetConfigForTesting() {
  ResetSettingsForTesting();
  configFileName = "KALVORN.CFG";
  ResetConfigReadingsForTesting();
}
