// The master's doors besides its UDP port: the control socket and the HTTP
// listener, opened at start-up, moved when a reading of the configuration
// changes them, and served on every pass of the wait.
#pragma once

// At start-up: a control socket another master answers at ends the process.
void OpenListeners();
// Serves both; reopens them first when the configuration was read again.
void ServeListeners();
void CloseListeners();
