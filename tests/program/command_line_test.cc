/*
 * Checks how the program's arguments become a CommandLine: the port, the long options and the
 * error texts. Parse builds an argument vector with a program name in front and hands it to
 * ParseCommandLine, and each test reads the fields of the result.
 */
#include "program/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.h"

namespace {

// The pointers in argv lead into args, so the strings must all be in place before they are taken.
// Both are gone once Parse returns, so the result must not point into them.
CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kalvorn");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// 65537 is 0x10001 and leaves 1; 65536 leaves 0 and shows the usage. The last case is held at a
// maximum whose low 16 bits are all set, as its own low bits would give 59391.
TEST(CommandLineTest, ThePortKeepsItsLow16BitsAndZeroShowsTheUsage) {
  static const struct {
    const char* arg;
    uint16_t port;
    bool usage;
  } cases[] = {
      {"2222", 2222, false},
      {"0", 0, true},
      {"abc", 0, true},
      {"65536", 0, true},
      {"-1", 65535, false},
      {"65537", 1, false},
      {"  27960", 27960, false},
      {"+80x", 80, false},
      {"", 0, true},
      {"99999999999", 65535, false},
  };
  for (const auto& c : cases) {
    CommandLine line = Parse({c.arg});
    EXPECT_TRUE(line.havePort) << c.arg;
    EXPECT_EQ(line.port, c.port) << c.arg;
    EXPECT_EQ(line.showUsage, c.usage) << c.arg;
  }
  EXPECT_FALSE(Parse({}).havePort);
  EXPECT_EQ(Parse({"3000", "4000"}).port, 3000);
}

TEST(CommandLineTest, TheUsageTextIsExact) {
  EXPECT_EQ(Stdout(PrintUsage),
            "Usage: KALVORN [port]\n\n"
            "   Port can be entered on command line or in config file.\n"
            "   All other options are read in from 'kalvorn.cfg'.\n");
}

// A file name may follow --config or be joined to it by '='. For --check-config it is optional,
// for --config its absence is an error. An option that takes no value is refused with one, and the
// error quotes the whole argument.
TEST(CommandLineTest, LongOptionsSitBesideThePort) {
  EXPECT_TRUE(Parse({"--help"}).help);
  EXPECT_TRUE(Parse({"--version"}).version);
  EXPECT_EQ(Parse({"--config", "a.cfg", "3000"}).configFile, "a.cfg");
  EXPECT_EQ(Parse({"--config=b.cfg"}).configFile, "b.cfg");
  EXPECT_EQ(Parse({"--config=b.cfg"}).havePort, false);
  CommandLine check = Parse({"--check-config"});
  EXPECT_TRUE(check.checkConfig);
  EXPECT_EQ(check.configFile, "");
  EXPECT_EQ(Parse({"--check-config", "c.cfg"}).configFile, "c.cfg");
  EXPECT_EQ(Parse({"--bogus"}).error, "unknown option '--bogus'");
  EXPECT_EQ(Parse({"--config"}).error, "option '--config' needs a file name");
  EXPECT_EQ(Parse({"--help=1"}).error, "unknown option '--help=1'");
}

}  // namespace
