// The configuration layer as at start, for tests: the settings, what the
// last readings found, and the file's name. The test fixture calls each
// layer's one reset, so that state added to a layer is reset with it.
#pragma once

void ResetConfigForTesting();
