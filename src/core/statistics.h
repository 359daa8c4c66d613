// The s command: what the master has done since it started.
#pragma once

// Notes the start of the run, for the uptime.
void MarkStartTime();

// Prints uptime, list sizes and the datagram counters.
void ShowStatistics();
