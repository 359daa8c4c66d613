/*
 * Empties the three global lists, resetting each cursor and limit separately, then has the ban,
 * sweep and event modules drop state that would outlast a test.
 */
#include "registry/layer_reset.h"

#include "registry/ban_sweep.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_events.h"
#include "registry/server_list.h"

void ResetRegistryForTesting() {
  for (ServerList* list : {&gameList, &banList, &pendingList}) {
    list->Clear();
    list->cursor = 0;
    list->limit = ServerList::DEFAULT_LIMIT;
  }
  ResetRunBansForTesting();
  ResetBanSweepForTesting();
  ClearFileNameBans();
  SetRunTimeNameBans({});
  ClearServerEventsForTesting();
}
