#include "reports/layer_reset.h"

#include "reports/ban_answers.h"
#include "reports/history.h"
#include "reports/list_answers.h"
#include "reports/listener_state.h"

void ResetReportsForTesting() {
  ResetListAnswersForTesting();
  ResetBanAnswersForTesting();
  ResetHistoryForTesting();
  controlListener = ListenerState{};
  httpListener = ListenerState{};
}
