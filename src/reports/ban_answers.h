// The whole ban list as kalvorn-ctl bans (text) and /bans.json (JSON) get
// it, written a slice a pass like the list answers (list_answers.h): at
// 65,536 run-time bans the text took half a second and more in one go. The
// lines are BansText's, the objects BansJson's, in their order. A ban
// lifted before its line is written is left out; one given meanwhile may be
// in it. Readers who ask while an answer is written share it; one who asks
// later gets it anew, and while readers hold two bodies of a format the
// older is retired for a third (its readers are closed, as for the list).
#pragma once

#include <cstddef>
#include <memory>

#include "reports/list_answers.h"

constexpr size_t BAN_ROWS_SLICE = 256;

// The answer a reader is to get; done, or done on a later pass.
std::shared_ptr<const ListAnswer> AskForBans(ListFormat format = ListFormat::kText);

// Writes the next BAN_ROWS_SLICE lines of each answer being written, if
// any. Served by the loop on a timer of its own, due at once while there
// is work; while datagrams wait it writes on one call in
// platform::PASSES_PER_TURN_UNDER_LOAD and leaves the others to them.
void ProduceBans();

void ResetBanAnswersForTesting();
