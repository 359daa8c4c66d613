// A reading of the configuration once the master is running (r, SIGHUP,
// kalvorn-ctl reload, the reload interval): the service manager is told
// it is reloading, then ready again.
#pragma once

#include "config/config_file.h"

ConfigOutcome Reload(const ReadingLog& log = {});
