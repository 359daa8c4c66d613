// The event log as at start, for tests: its file closed, its pending lines
// and its budgets forgotten, its channel switched off.
#pragma once

void ResetLogLayerForTesting();
