// The protocol layer as at start, for tests: its counters at zero and its
// budgets full.
#pragma once

void ResetProtocolForTesting();
