#include "program/wiring.h"

#include "cluster/cluster.h"
#include "config/options.h"
#include "listeners/listeners.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "program/prompt.h"
#include "protocol/admission.h"
#include "registry/ban_pattern.h"
#include "registry/ban_sweep.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/list_answers.h"

namespace {

void ClearBans() {
  BeginBanReading();
  ClearFileNameBans();
}

// Read as the configuration file always read it; a pattern already covered
// by one the reading gave is refused.
bool AddBan(const char* value, LogChannel& log) { return AddReadBan(PatternAddress(value), log); }

// The name patterns, when they changed, are put in force through an index
// built beside the one in force; the run-time bans join the file's, a
// slice a pass. Then a server listed, or awaiting its challenge, from an
// address just banned leaves at once rather than at its time-out: a slice
// a pass, and only when the reading changed the patterns. The last of the
// two to be done starts that sweep.
void SweepOnceNamesBuilt() {
  if (!RunBansBeingApplied()) SweepIfBansChanged();
}

void DropBanned(LogChannel& log) {
  FinishFileNameBans(SweepOnceNamesBuilt, log);
  FinishBanReading(log);
}

void SetServerLimit(int32_t limit) { gameList.limit = limit; }

// The doors and the cluster follow every reading of their settings, on
// the loop's next turn.
void SettingsRead() {
  ListenersFollowSettings();
  LookAtCluster();
}

}  // namespace

void ConnectLayers() {
  logChannel.afterEcho = PromptHook;
  configReceivers.clearBans = ClearBans;
  configReceivers.addBan = AddBan;
  configReceivers.banAsRead = PatternAsRead;
  configReceivers.addNameBan = AddFileNameBan;
  configReceivers.bansRead = DropBanned;
  configReceivers.setServerLimit = SetServerLimit;
  gameList.notesExpiries = true;
  gameList.lazyHeardOrder = true;
  pendingList.notesExpiries = true;
  pendingList.expiryKind = EventKind::kUnanswered;
  admissionHooks.verified = ClusterVerified;
  admissionHooks.heard = ClusterHeard;
  gameList.droppedByBan = ClusterDropped;
  listAnswerHooks.moved = LookAtAnswerReaders;
  configReceivers.settingsRead = SettingsRead;
}
