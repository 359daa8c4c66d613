// The real program under a pseudo-terminal, talking UDP on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With no reload interval a reload falls due after the first command, so tests on this
// configuration would otherwise find reload output between a command's result and the prompt.
const char* const BASIC_CONFIG = "DEFAULT_PORT: {port}\nRELOAD_INTERVAL: 60\n";

// The terminal turns each line end into a carriage return and a line end.
std::string Plain(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only when a line end follows it. A lone one stays, and "\r\r\n"
    // comes out as "\r\n", so a "\r\n" in the result means the program wrote a carriage return
    // itself.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Heartbeat, challenge and reply: lists `server` under `name`.

const char* const COMMAND_LIST =
    "\n---------------------------------------------\n\n"
    "        d - display game server list\n"
    "        b - display banned server list\n"
    "        r - reload config file\n"
    "        g - query game server\n"
    "        l - toggle log file\n"
    "        e - toggle log echo\n"
    "        s - show statistics\n"
    "        x - delete game server list\n"
    "        ? - list commands\n"
    "        q - quit\n"
    "\n\n---------------------------------------------\n";

TEST(EndToEnd, StartsShowsTheCommandsEchoesKeysAndQuitsWithTheTerminalRestored) {
  Master master(std::nullopt);
  ASSERT_TRUE(master.WaitFor("command:"));
  // The whole output so far is compared, not searched, so one extra line or blank at start-up
  // fails here.
  EXPECT_EQ(Plain(master.Output()),
            std::string("Unable to open 'KALVORN.CFG'... Using default options.\n\n") + COMMAND_LIST + "\ncommand:");
  // WaitFor must now match fresh text, while Output still has to hold the earlier text: the search
  // for "command:d" below spans the prompt printed before this call.
  master.Consume();
  master.Type("d\r");
  // Without a configuration file a reload falls due after the first command.
  ASSERT_TRUE(master.WaitFor("Using default options.\r\n\r\n\r\ncommand:"));
  master.Type("q\r");
  EXPECT_EQ(master.WaitExit(), 0);
  std::string out = Plain(master.Output());
  EXPECT_NE(out.find("command:d\r\nid    name"), std::string::npos) << out;
  // After q the pass finishes and the prompt is shown once more.
  std::string ending = "command:q\r\ncommand:";
  EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
  termios mode{};
  // Read after WaitExit, so these are the modes the program left behind: line input and echo both
  // have to be on again.
  ASSERT_EQ(tcgetattr(master.terminalFd(), &mode), 0);
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
}

// A bad port argument is not fatal: with the usage text or without it, the program must still
// reach the prompt and end with 0 on q. Each case gets a process of its own.
TEST(EndToEnd, TheUsageTextShowsForZeroANonNumberAnd65536Only) {
  static const struct {
    const char* arg;
    bool usage;
  } cases[] = {{"0", true}, {"abc", true}, {"65536", true}, {"-1", false}, {"{port}", false}};
  for (const auto& c : cases) {
    Master master(BASIC_CONFIG, {c.arg});
    ASSERT_TRUE(master.WaitFor("command:")) << c.arg;
    std::string out = Plain(master.Output());
    // With a start position of 0, rfind can match at the very beginning only, so a usage text
    // further down the output would count as not shown.
    bool usage = out.rfind(
                     "Usage: KALVORN [port]\n\n   Port can be entered on command line or in config file.\n"
                     "   All other options are read in from 'kalvorn.cfg'.\n",
                     0) == 0;
    EXPECT_EQ(usage, c.usage) << c.arg << ": " << out;
    master.Type("q\r");
    EXPECT_EQ(master.WaitExit(), 0) << c.arg;
  }
}

TEST(EndToEnd, APortInUseEndsTheProgramWithTheBindMessage) {
  uint16_t port = Master::FreePort();
  // The zeroed address is INADDR_ANY, so the port is held on all local IPv4 addresses, whichever
  // one the program binds. The socket has to stay open until the program has exited.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Master master(std::nullopt, {std::to_string(port)});
  EXPECT_EQ(master.WaitExit(), 1);
  // 98 is EADDRINUSE on Linux; the number is part of the text compared.
  EXPECT_NE(master.Output().find("Unable to bind socket, error: 98\r\n"), std::string::npos) << master.Output();
  close(holder);
}

TEST(EndToEnd, LogLinesAreStampedInTheFileAndEchoedWithThePromptAfter) {
  Master master(std::string(BASIC_CONFIG) + "ECHO_FILE: 1\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  server.Send(master.port(), Datagram(5));
  std::string line = "Server 127.0.0.1:" + std::to_string(server.port()) + " is being verified.";
  // Waiting for the echo first matters: the file is read once, straight after, and must already
  // hold the line by then.
  ASSERT_TRUE(master.WaitFor(line + "\r\n\r\ncommand:"));
  std::string log = master.File("log2.txt");
  // The stamp must open a line, the first of the file or one after a line end, and the message
  // must fill the rest of it.
  std::regex stamped("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] " + line + "\n");
  EXPECT_TRUE(std::regex_search(log, stamped)) << log;
  EXPECT_NE(log.find(" Master Server running on port " + std::to_string(master.port()) + ".\n"), std::string::npos);
}

TEST(EndToEnd, AServerIsAdmittedListedAndHandedToClients) {
  Master master(BASIC_CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "Arena"));
  UdpPeer client;
  client.Send(master.port(), Datagram(3, 0x1234, 255));
  Bytes reply = client.Receive();
  // Twelve bytes come before the first server, and one server takes seven, which makes 19. A reply
  // with no servers is therefore the 12 bytes that other tests expect.
  ASSERT_EQ(reply.size(), 8u + 2 + 2 + 7);
  EXPECT_EQ(reply[1], 6);
  // 0x12 is the high byte of the 0x1234 sent in the request, so the reply can be matched to it.
  EXPECT_EQ(reply[4], 0x12);
  EXPECT_EQ(reply[11], 1);
  // After the 6 come six bytes: four of address and two of port, low byte first. Port 40000 is
  // 0x9C40 and would arrive as 0x40, 0x9C.
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.end()), (Bytes{6, 127, 0, 0, 1, static_cast<uint8_t>(server.port() & 0xFF),
                                                           static_cast<uint8_t>(server.port() >> 8)}));
  master.Consume();
  master.Type("d\r");
  ASSERT_TRUE(master.WaitFor("1     Arena                          127.0.0.1        " + std::to_string(server.port())));
}

TEST(EndToEnd, WithoutAConsoleItServesUntilSigterm) {
  Master master(BASIC_CONFIG, {}, Input::DevNull);
  // Readiness comes from WaitServing here, as there is no console on which to wait for a prompt.
  ASSERT_TRUE(WaitServing(master));
  UdpPeer client;
  client.Send(master.port(), Datagram(3, 1, 255));
  EXPECT_EQ(client.Receive().size(), 12u);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

TEST(EndToEnd, PipedCommandsRunAndServingGoesOnAfterTheirEnd) {
  Master master(BASIC_CONFIG, {}, Input::Pipe);
  master.Type("l\n");
  // Input ends in a plain line end and so does the expected output, since no terminal sits between
  // to translate either.
  ASSERT_TRUE(master.WaitFor("Log file is off.\n"));
  master.CloseInput();
  // This exchange comes after the input was closed, so an answer shows that the end of the pipe
  // did not end the program; the signal below does that.
  UdpPeer client;
  client.Send(master.port(), Datagram(3, 1, 255));
  EXPECT_EQ(client.Receive().size(), 12u);
  master.Signal(SIGINT);
  EXPECT_EQ(master.WaitExit(), 0);
}

// The exit code and the terminal mode together show that the signal leads through the normal
// shutdown: a process killed by SIGINT would not restore line input.
TEST(EndToEnd, SigintEndsAnInteractiveMasterInOrder) {
  Master master(BASIC_CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  master.Signal(SIGINT);
  EXPECT_EQ(master.WaitExit(), 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(master.terminalFd(), &mode), 0);
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
}

TEST(EndToEnd, OperatorCommands) {
  Master master(std::string(BASIC_CONFIG) + "BAN_ADDRESS: 10.0.0.*\nMASTER_NAME: Test\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "One"));
  std::string portText = std::to_string(server.port());

  // The steps share one master and depend on their order: l and e come in pairs that put the log
  // and echo back as they were, g needs the server announced above, and x comes last because it
  // empties the list. The invalid ids fit one sum, character code less 48 less 1: "0" gives 48 -
  // 48 - 1 = -1, and an empty line, taken as code 0, gives -49. The ban on 10.0.0.* is listed as
  // 10.0.0.255.
  static const struct {
    const char* keys;
    std::string expect;
  } steps[] = {
      {"b\r", "1     none                           10.0.0.255       1024\r\n\r\ncommand:"},
      {"l\r", "Log file is off.\r\n\r\ncommand:"},
      {"l\r", "Log file is on.\r\n\r\ncommand:"},
      {"e\r", "Log echo is on.\r\n\r\ncommand:"},
      {"e\r", "Log echo is off.\r\n\r\ncommand:"},
      {"?\r", "        q - quit\r\n\r\n\r\n---------------------------------------------\r\n\r\ncommand:"},
      {"h\r", "        q - quit\r\n\r\n\r\n---------------------------------------------\r\n\r\ncommand:"},
      {"\r", "\r\r\ncommand:"},
      {"k\r", "Unknown command 'k' - press ? for the list of commands.\r\n\r\ncommand:"},
      {"g\r0\r", "   server id:0\rInvalid game server id -1!\r\n\r\ncommand:"},
      {"g\r\r", "   server id:\rInvalid game server id -49!\r\n\r\ncommand:"},
      {"g\r1\r", "Querying game server 127.0.0.1:" + std::string("PORT") + "...\r\n\r\ncommand:"},
      {"d\r", "1     One"},
      {"r\r", "Master Server running on port"},
      {"x\r", "x\r\r\ncommand:"},
  };
  for (const auto& step : steps) {
    master.Consume();
    master.Type(step.keys);
    // The server's port is known only at run time, so the table carries the word PORT in its
    // place. The match is case-sensitive and leaves "running on port" alone.
    std::string expect = std::regex_replace(step.expect, std::regex("PORT"), portText);
    // A failure prints the last 600 characters at most; the size check keeps the subtraction from
    // wrapping on shorter output.
    EXPECT_TRUE(master.WaitFor(expect, 3000))
        << step.keys << "\n"
        << master.Output().substr(master.Output().size() > 600 ? master.Output().size() - 600 : 0);
  }
  // The queried server's answer is not a verification.
  Bytes request = server.Receive();
  // This is the datagram the "g" step caused. Or-ing bytes 4 and 5 checks in one go that both are
  // zero.
  ASSERT_EQ(request.size(), 17u);
  EXPECT_EQ(request[4] | request[5], 0);
  // The length is given because the text starts with zero bytes, at which a plain C string would
  // end: 2 + 3 + 1 = 6.
  server.Send(master.port(), Datagram(4, 0, 0, std::string("\0\0One\0", 6)));
  master.Consume();
  master.Type("d\r");
  ASSERT_TRUE(master.WaitFor("----------\r\n\r\ncommand:"));
  // Output still holds the listing from the earlier "d" step, so only the last 200 characters are
  // searched.
  EXPECT_EQ(master.Output().find("1     One", master.Output().size() - 200), std::string::npos);
  // Needs the log file to be on, which the second "l" step saw to.
  EXPECT_NE(master.File("log2.txt").find("Received unsolicited GAMESVR_REPLY"), std::string::npos);
}

TEST(EndToEnd, AnIdleMasterUsesNoProcessorTime) {
  Master master(BASIC_CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  // Lets start-up work settle before the first reading. After that, two seconds may cost one tick
  // at most, which a loop that spins instead of waiting would exceed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = CpuTicks(master.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(CpuTicks(master.pid()) - before, 1);
}

TEST(EndToEnd, AReloadFallsDueAfterTheFirstCommandWithoutAnInterval) {
  Master master("DEFAULT_PORT: {port}\nSERVER_LIMIT: 3\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  // Puts start-up output behind, so the limit line awaited below has to come from the reload.
  master.Consume();
  master.Type("d\r");
  ASSERT_TRUE(master.WaitFor("MaxServers from single IP set to 3.\r\n\r\ncommand:"));
}

}  // namespace
