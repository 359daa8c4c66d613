// The operator's commands: every command key other than q and Q.
#pragma once

// Acts on the first byte of a command line (0 for an empty line).
void HandleCommand(char key);
