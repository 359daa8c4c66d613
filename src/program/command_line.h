// The command line: an optional port, and long options beside it.
#pragma once

#include <cstdint>
#include <string>

struct CommandLine {
  bool havePort = false;
  uint16_t port = 0;
  bool showUsage = false;  // the port argument read as 0
  bool help = false;
  bool version = false;
  bool checkConfig = false;
  std::string configFile;  // empty: the default file
  std::string error;       // set when the line cannot be used
};

CommandLine ParseCommandLine(int argc, char** argv);

// The port argument's value: optional white space and sign, then digits;
// no digits give 0. Only the low 16 bits are kept.
uint16_t ParsePortArgument(const char* text);

// The three lines shown for a port argument of 0.
void PrintUsage();

// The usage text and the long options, for --help.
void PrintHelp();
