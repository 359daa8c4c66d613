// Work the master does on its own, between keys: reloads asked for by
// SIGHUP, timed reloads when no console is there to trigger them, and
// keeping the verified list on disk.
#pragma once

// Restores the saved list and starts saving it once a minute.
void StartService();

// Saves the list for the next start; called on every orderly exit.
void StopService();

// Runs what is due, and arms the loop's timers for what comes next: the
// watchdog, history samples, saving, and without a console the timed
// reload. Called on every pass of the console wait.
void ServiceTasks(bool consoleClosed);

// The reload check of the main loop: re-reads the configuration when the
// reload time has passed, and sets the next one.
void ReloadIfDue();
