// Work the master does on its own, between keys: reloads asked for by
// SIGHUP, timed reloads when no console is there to trigger them, and
// keeping the verified list on disk.
#pragma once

// Restores the saved list and starts saving it once a minute.
void StartService();

// Saves the list for the next start; called on every orderly exit.
void StopService();

// One pass's work after the wait: sets the timed reload's timer for a
// master with or without a console, and has the loop serve what is ready and
// due (ServeReady). Called on every pass of the console wait.
void ServiceTasks(bool consoleClosed);

// The reload check of the main loop: re-reads the configuration when the
// reload time has passed, and sets the next one.
void ReloadIfDue();
