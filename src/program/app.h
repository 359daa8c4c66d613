// The program: start-up, the command loop and the orderly end.
#pragma once

// Runs the master as main() would; returns the exit status.
int RunMaster(int argc, char** argv);
