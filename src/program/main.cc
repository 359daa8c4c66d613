/*
 * Hands the arguments to RunMaster, whose result becomes the exit status.
 */
#include "program/app.h"

int main(int argc, char** argv) { return RunMaster(argc, argv); }
