/*
 * Drives the operator's console: reading a line of keys, the one-letter commands and the dialog
 * that queries a server. Keys come from a FakeConsole, commands run through HandleCommand, and the
 * tests compare the captured output with the state left in gameList, logChannel and Settings. Each
 * test starts with three listed servers.
 */
#include "program/commands.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "program/prompt.h"
#include "program/serv_cmd.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

class CommandsTest : public MasterTest {
 protected:
  // Server n has address 10.0.0.n and port 27960 + n. Ids run from the newest entry, so id 1 is
  // server3.
  void SetUp() override {
    MasterTest::SetUp();
    ListServers(3, 27960, "server");
  }
  std::string Run(char key) {
    return Stdout([&] { HandleCommand(key); });
  }
  FakeConsole console;
};

// The hook runs once for each key, Enter included: three times for "dx" and Enter. A line feed
// ends a line as well as a carriage return, and the reused cmd must not keep the earlier text.
TEST_F(CommandsTest, ReadCommandCallsTheHookOnEveryPassAndStopsAtEnter) {
  int hookCalls = 0;
  ServCmd cmd([] {}, 0, nullptr);
  static int* calls;
  calls = &hookCalls;
  cmd.pollHook = [] { ++*calls; };
  console.Type("dx\r");
  EXPECT_TRUE(ReadCommand(cmd));
  EXPECT_STREQ(cmd.line, "dx");
  EXPECT_EQ(hookCalls, 3);

  console.Type("\n");
  EXPECT_TRUE(ReadCommand(cmd));
  EXPECT_STREQ(cmd.line, "");

  // Keys past the 127th are dropped.
  console.Type(std::string(200, 'k') + "\r");
  EXPECT_TRUE(ReadCommand(cmd));
  EXPECT_EQ(std::string(cmd.line), std::string(127, 'k'));
}

TEST_F(CommandsTest, BackspaceAndDeleteTakeBackTheLastKey) {
  // x, Backspace, d must list the servers, not empty the list.
  struct Case {
    std::string keys;
    // In the second case the literal is split because the 'd' would otherwise be read as a further
    // hex digit of \x7f. Backspace on an empty line does nothing. Dropped keys do not count: after
    // 130 keys the line holds 127, and one Backspace leaves 126.
    std::string line;
  } const cases[] = {
      {"x\bd\r", "d"},
      {"x\x7f"
       "d\r",
       "d"},
      {"\b\bq\r", "q"},
      {"ab\b\b\b\r", ""},
      {"dx\b\r", "d"},
      {std::string(130, 'k') + "\b\r", std::string(126, 'k')},
  };
  ServCmd cmd([] {}, 0, nullptr);
  for (const Case& c : cases) {
    console.Type(c.keys);
    EXPECT_TRUE(ReadCommand(cmd));
    EXPECT_EQ(std::string(cmd.line), c.line) << c.line;
  }
}

// Only the start, the first two entries and the ending are compared, so commands may be added in
// between.
TEST_F(CommandsTest, ShowCommandsPrintsTheListBetweenRules) {
  std::string out = Stdout([] { ShowCommands(servCmd); });
  EXPECT_EQ(out.substr(0, 48), "\n---------------------------------------------\n\n");
  EXPECT_NE(out.find("        d - display game server list\n        b - display banned server list\n"),
            std::string::npos);
  std::string ending = "        q - quit\n\n\n---------------------------------------------\n";
  EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
  EXPECT_EQ(Stdout(ShowPrompt), "\ncommand:");
}

TEST_F(CommandsTest, TablesTogglesAndClearing) {
  EXPECT_NE(Run('d').find("1     server3                        10.0.0.3         27963\n"), std::string::npos);
  EXPECT_EQ(Run('b'),
            "\nid    name                           address          port\n"
            "----------------------------------------------------------\n");
  EXPECT_EQ(Run('l'), "Log file is off.\n");
  EXPECT_EQ(logChannel.toFile, 0);
  EXPECT_EQ(Run('l'), "Log file is on.\n");
  EXPECT_EQ(Settings.logFile, 1);
  // The channel echoes already, yet the first press answers "on": the command does not simply flip
  // logChannel.echo.
  logChannel.echo = 1;  // as the log opening leaves it without a configuration file
  EXPECT_EQ(Run('e'), "Log echo is on.\n");
  EXPECT_EQ(Run('e'), "Log echo is off.\n");
  EXPECT_EQ(logChannel.echo, 0);
  EXPECT_EQ(Run('?'), Run('h'));

  // A zero character, the first one of an empty line, is passed over in silence. A key that cannot
  // be printed is named by its code.
  EXPECT_EQ(Run('\0'), "");
  EXPECT_EQ(Run('k'), "Unknown command 'k' - press ? for the list of commands.\n");
  EXPECT_EQ(Run('X'), "Unknown command 'X' - press ? for the list of commands.\n");
  EXPECT_EQ(Run('\x1b'), "Unknown command (key code 27) - press ? for the list of commands.\n");
  // Commands are case-sensitive: 'X' was unknown and left the list whole, and 'x' empties it.
  EXPECT_EQ(gameList.Count(), 3);
  EXPECT_EQ(Run('x'), "");
  EXPECT_EQ(gameList.Count(), 0);
}

// The index is the first character less '1' (49): '1' gives 0, the newest server, '0' gives -1,
// and '4' gives 3, one past the last of three. A bare Enter leaves the zero that ends the string,
// hence -49.
TEST_F(CommandsTest, TheQueryDialogSelectsByDigit) {
  static const struct {
    const char* keys;
    const char* tail;
  } cases[] = {
      {"1\r", "   server id:\nQuerying game server 10.0.0.3:27963...\n"},
      {"3\r", "   server id:\nQuerying game server 10.0.0.1:27961...\n"},
      {"0\r", "   server id:Invalid game server id -1!\n"},
      {"4\r", "   server id:Invalid game server id 3!\n"},
      {"\r", "   server id:Invalid game server id -49!\n"},
  };
  AcceptEverySend();
  for (const auto& c : cases) {
    console.Type(c.keys);
    std::string out = Run('g');
    // Must stop the test here: with shorter output the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(out.size(), std::string(c.tail).size());
    EXPECT_EQ(out.substr(out.size() - std::string(c.tail).size()), c.tail) << c.keys;
  }
}

// The id is looked up after the wait, not before: the server added on the first pass becomes the
// newest, so "1" means it and no longer server3.
TEST_F(CommandsTest, TheQueryDialogKeepsServingWhileItWaits) {
  // A datagram handled during the wait changes the list before the lookup.
  Settings.promptOn = 1;
  // With echo and prompt on, the log line written during the wait shows up in the dialog's own
  // output.
  logChannel.echo = 1;
  console.onPass = [this](int pass) {
    if (pass == 1) {
      ServerAddress address;
      address.ip = MakeIp(10, 0, 0, 9);
      address.port = platform::HostToNet16(9999);
      gameList.Add(address, clock.now, "late", STATUS_ONLINE);
    }
  };
  AcceptEverySend();
  console.Type("1\r");
  std::string out = Run('g');
  EXPECT_NE(out.find("12:34:56 Server 10.0.0.9:9999 online\n\ncommand:"), std::string::npos);
  EXPECT_NE(out.find("Querying game server 10.0.0.9:9999...\n"), std::string::npos);
}

}  // namespace
