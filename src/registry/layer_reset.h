// The registry as at start, for tests: the lists empty, no run-time or
// name bans, no sweep under way, no server events.
#pragma once

void ResetRegistryForTesting();
