/*
 * Chains three resets that share no state, so their order is free.
 */
#include "reports/layer_reset.h"

#include "reports/ban_answers.h"
#include "reports/history.h"
#include "reports/list_answers.h"

void ResetReportsForTesting() {
  ResetListAnswersForTesting();
  ResetBanAnswersForTesting();
  ResetHistoryForTesting();
}
