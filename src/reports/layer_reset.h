// The reports as at start, for tests: no list or ban answer in production
// or held, no history.
#pragma once

void ResetReportsForTesting();
