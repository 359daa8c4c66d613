// The master's doors besides its UDP port: the control socket and the HTTP
// listener, opened at start-up, moved when a reading of the configuration
// changes them. Their connections are served by the loop (their watches
// and timers).
#pragma once

// At start-up: a control socket another master answers at ends the process.
void OpenListeners();
// After a reading: the doors follow the settings on the loop's next turn.
void ListenersFollowSettings();
// An answer a control client or an HTTP connection waits for, or reads,
// was done or retired: both look at their readers on this pass.
void LookAtAnswerReaders();
void CloseListeners();
