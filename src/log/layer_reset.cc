/*
 * Clears the log state that would otherwise outlive a test.
 */
#include "log/layer_reset.h"

#include "log/event_log.h"
#include "log/log_budget.h"

void ResetLogLayerForTesting() {
  ResetLogForTesting();
  ResetLogBudgetsForTesting();
  logChannel = LogChannel{};
}
