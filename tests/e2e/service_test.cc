// Running for real: service mode, the command line, statistics, restarts,
// the query tool and the installed files.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The interval of 60 minutes keeps the timed reload out of the way, so that a second reading in
// the log is one the test brought about. Tests append lines of their own, and the 7 letters of the
// name count in the reply size checked after a restart.
const char* const CONFIG = "DEFAULT_PORT: {port}\nRELOAD_INTERVAL: 60\nMASTER_NAME: Service\n";

// The start-up value of 3 has to be in the log before the file is replaced; otherwise the 7 might
// come from the first reading and not from the signal.
TEST(Service, SighupReloadsAtOnceAndSigtermEndsInOrder) {
  Master master(std::string(CONFIG) + "SERVER_LIMIT: 3\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "MaxServers from single IP set to 3."));
  master.WriteFile("KALVORN.CFG", "RELOAD_INTERVAL: 60\nSERVER_LIMIT: 7\n");
  master.Signal(SIGHUP);
  EXPECT_TRUE(master.WaitForFile("log2.txt", "MaxServers from single IP set to 7."));
  master.Signal(SIGTERM);
  // SIGTERM left uncaught would end the process without an exit status of its own, so 0 stands for
  // a master that caught it and left by itself.
  EXPECT_EQ(master.WaitExit(), 0);
}

// The interval of 0 is appended after the 60 in CONFIG, so the test also relies on the later of
// two lines for one option winning.
TEST(Service, WithoutAConsoleTheTimedReloadRunsOnItsOwn) {
  // An interval of 0 minutes: due at once, and at most once a second.
  Master master(std::string(CONFIG) + "RELOAD_INTERVAL: 0\nSERVER_LIMIT: 4\n", {}, Input::DevNull);
  std::string line = "MaxServers from single IP set to 4.";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(master.WaitForFile("log2.txt", line));
  // Each reading logs the limit again even though it has not changed, so counting the line counts
  // the readings. The loop ends at the third one, or after 20 seconds.
  while (Count(master.File("log2.txt"), line) < 3 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Counted before the clock is read, so that the time covers every reading counted. The other way
  // round, a reading between the two could break the upper bound. Three readings in 2.1 seconds
  // pass, as 3 is below 4.1.
  int reads = Count(master.File("log2.txt"), line);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(reads, 3);
  // At most once a second: one more for the reading at start, one for a
  // second that began as the count was taken.
  EXPECT_LE(reads, seconds + 2) << seconds << " s";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

// Plants one small file for each kind of mistake, then runs the program once per row of a table
// and compares exit status and a piece of the output. The second part starts a real master to show
// that --config is obeyed.
TEST(Service, CommandLineOptions) {
  std::string folder = TempFolder();
  {
    std::FILE* file = std::fopen((folder + "/good.cfg").c_str(), "w");
    std::fputs("TIMEOUT: 60\nMASTER_NAME: ok\n", file);
    std::fclose(file);
    file = std::fopen((folder + "/bad.cfg").c_str(), "w");
    // The second TIMEOUT is out of range and the third line names no known option, so one file
    // serves two rows of the table.
    std::fputs("TIMEOUT: 60\nTIMEOUT: 1\nBOGUS: 1\n", file);
    std::fclose(file);
    file = std::fopen((folder + "/quiet.cfg").c_str(), "w");
    // The check has to count two problems in these two lines; the missing colon is the one that a
    // row quotes with its line number.
    std::fputs("LOG_FILE: on\nDEFAULT_PORT 27950\n", file);
    std::fclose(file);
    // A password in a file others may read; and one they may not.
    for (const char* name : {"open.cfg", "closed.cfg"}) {
      file = std::fopen((folder + "/" + name).c_str(), "w");
      std::fputs("TIMEOUT: 60\nCLUSTER_PASSWORD: hunter2 is long\n", file);
      std::fclose(file);
    }
    // Set explicitly, because the mode of a newly created file depends on the umask. 0644 lets
    // others read and must be reported; 0640 lets only the group read and must pass.
    std::filesystem::permissions(folder + "/open.cfg", std::filesystem::perms(0644));
    std::filesystem::permissions(folder + "/closed.cfg", std::filesystem::perms(0640));
    // What the reading takes as mistakes of its own kind, each by line.
    file = std::fopen((folder + "/first.cfg").c_str(), "w");
    std::fputs(
        "BAN_ADDRESS: 10.0.0.255\nBAN_ADDRESS: 10.0.0.255\nMETRICS_ADDRESS: localhost\n"
        "RELOAD_INTERVAL: 0\nTIMEOUT: 2\n",
        file);
    std::fclose(file);
  }
  // The expected status is 0 for success, 1 for a file with problems, and 2 for a bad command line
  // or a file that cannot be opened. `output` need only occur somewhere in what is printed, so
  // several rows repeat the same arguments to look for different lines of one report.
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"--help"}, 0, "--check-config [FILE]"},
      {{"--version"}, 0, "kalvorn 1.0.0\n"},
      {{"--bogus"}, 2, "kalvorn: unknown option '--bogus'\n"},
      {{"--config"}, 2, "kalvorn: option '--config' needs a file name\n"},
      {{"--check-config", "good.cfg"}, 0, "Timeout set to 60 seconds.\n"},
      {{"--check-config", "good.cfg"}, 0, "good.cfg: no problems found\n"},
      // Mistakes the reading takes in silence fail the check, by line.
      {{"--check-config", "quiet.cfg"}, 1, "quiet.cfg:2: 'DEFAULT_PORT 27950' has no colon: the line is ignored\n"},
      {{"--check-config", "quiet.cfg"}, 1, "quiet.cfg: 2 problems found\n"},
      {{"--check-config", "bad.cfg"}, 1, "bad.cfg:2: TIMEOUT: '1' is out of range: the value in force stays\n"},
      {{"--check-config", "first.cfg"}, 1, "Server 10.0.0.255:0 banned\n"},
      {{"--check-config", "first.cfg"},
       1,
       "first.cfg:2: BAN_ADDRESS: '10.0.0.255' is refused: a ban read before covers it\n"},
      {{"--check-config", "first.cfg"},
       1,
       "first.cfg:3: METRICS_ADDRESS: 'localhost' is not an IPv4 address: the master opens no HTTP listener\n"},
      {{"--check-config", "first.cfg"},
       1,
       "first.cfg:4: RELOAD_INTERVAL: 0 re-reads the file after every command, and every second without a console\n"},
      {{"--check-config", "first.cfg"}, 1, "first.cfg:5: TIMEOUT: '2' is out of range: the value in force stays\n"},
      {{"--check-config", "first.cfg"}, 1, "first.cfg: 4 problems found\n"},
      {{"--check-config", "open.cfg"},
       1,
       "open.cfg:2: CLUSTER_PASSWORD: the file can be read by other users (chmod o-r open.cfg)\n"},
      {{"--check-config", "closed.cfg"}, 0, "closed.cfg: no problems found\n"},
      // A file named to run with must be there.
      {{"--config", "missing.cfg"}, 2, "kalvorn: cannot read configuration file 'missing.cfg': No such file"},
      {{"--check-config", "bad.cfg"}, 1, "Unknown option 'BOGUS' in config file\n"},
      {{"--check-config", "missing.cfg"}, 2, "Unable to open 'missing.cfg'... Using default options.\n"},
      {{"--config", "missing.cfg", "--check-config"}, 2, "Unable to open 'missing.cfg'"},
      {{"--check-config"}, 2, "Unable to open 'KALVORN.CFG'"},
  };
  for (const auto& c : cases) {
    // The file names in the table are relative, so the program has to run in the folder where they
    // were planted.
    Finished run = RunProgram(KALVORN_BINARY, c.args, folder);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_NE(run.output.find(c.output), std::string::npos) << c.args[0] << ": " << run.output;
    // Checked for every row, though only open.cfg and closed.cfg hold the password: no message may
    // repeat it, not even the one that complains about the file's permissions.
    EXPECT_EQ(run.output.find("hunter2"), std::string::npos) << run.output;
  }
  // Checking touches neither the log file nor the network.
  EXPECT_FALSE(std::filesystem::exists(folder + "/log2.txt"));
  std::filesystem::remove_all(folder);

  // --config names the file that is read.
  folder = TempFolder();
  {
    std::FILE* file = std::fopen((folder + "/other.cfg").c_str(), "w");
    std::fputs("MASTER_ID: 4242\n", file);
    std::fclose(file);
    // other.cfg sets no port, so the port is given as an argument. The id 4242 appears nowhere but
    // in that file, which makes it proof that the file was read. The block ends the master before
    // its folder is removed.
    Master master(std::nullopt, {"--config", "other.cfg", "{port}"}, Input::Terminal, folder);
    ASSERT_TRUE(master.WaitFor("command:"));
    EXPECT_NE(master.Output().find("Master Server id 4242."), std::string::npos);
  }
  std::filesystem::remove_all(folder);
}

TEST(Service, StatisticsCountWhatCameAndWent) {
  Master master(CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  // Being listed accounts for one heartbeat and one reply received, and for one challenge sent.
  ASSERT_TRUE(Announce(master, server, "Stat"));
  UdpPeer client;
  client.Send(master.port(), Datagram(3, 1, 255));
  ASSERT_FALSE(client.Receive().empty());
  // A type the master does not know, then a single byte, too short to be a datagram of the
  // protocol. With the heartbeat, the reply and the query these make the 5 received; the challenge
  // and the one answer make the 2 packets sent.
  client.Send(master.port(), Datagram(9));
  client.Send(master.port(), Bytes{16});
  master.Consume();
  master.Type("s\r");
  ASSERT_TRUE(master.WaitFor("held back"));
  std::string out = master.Output();
  // The last digit is left open, so any uptime below ten seconds passes.
  EXPECT_NE(out.find("Uptime: 0d 00:00:0"), std::string::npos) << out;
  EXPECT_NE(out.find("Servers: 1 listed, 0 pending, 0 ban patterns"), std::string::npos);
  EXPECT_NE(out.find("Received: 5 datagrams (1 heartbeats, 1 replies, 1 queries, 0 silent)"), std::string::npos);
  EXPECT_NE(out.find("Dropped: 0 banned, 0 bad version, 1 unknown type, 1 too short"), std::string::npos);
  EXPECT_NE(out.find("Sent: 1 queries answered, 1 challenges, 2 packets"), std::string::npos);
  // Every line fits a terminal of 80 columns; the long ones go on indented.
  EXPECT_NE(out.find("too short,\r\n         0 too many from one address"), std::string::npos) << out;
  // Walks the output line by line from the statistics on. The limit is 81 because a terminal line
  // ends in \r\n and the \r is still counted here. A last line without a newline is measured up to
  // the end of the text, after which `at` lies beyond it and the loop stops.
  for (size_t at = out.find("Uptime:"), end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - at, 81u) << out.substr(at, end - at);
  }
}

// Three masters run one after the other in the same folder, so that each finds the state file as
// it was left before it. The first lists a server and quits, the second must list it from the file
// alone, and the third meets a damaged file.
TEST(Service, ARestartKeepsTheListAndADamagedStateFileIsIgnored) {
  std::string folder = TempFolder();
  uint16_t port = 0;
  UdpPeer server;
  {
    Master first(CONFIG, {}, Input::Terminal, folder);
    port = first.port();
    ASSERT_TRUE(first.WaitFor("command:"));
    ASSERT_TRUE(Announce(first, server, "Kept"));
    first.Type("q\r");
    // The list must be on disk once the process has ended, so the second master is started only
    // after this.
    ASSERT_EQ(first.WaitExit(), 0);
  }
  {
    Master second(CONFIG, {}, Input::Terminal, folder, port);
    ASSERT_TRUE(second.WaitFor("command:"));
    EXPECT_NE(second.File("log2.txt").find("Restored 1 servers from kalvorn.state"), std::string::npos);
    UdpPeer client;
    client.Send(port, Datagram(3, 1, 255));
    Bytes reply = client.Receive();
    // 8 bytes of header, 2 length bytes for name and message, the 7 letters of "Service", no
    // message, a count of 2 bytes and one entry of 7: 26 bytes. The count therefore lies at 17 and
    // 18, high byte first, and its low byte is checked next.
    ASSERT_EQ(reply.size(), 8u + 2 + 7 + 2 + 7);
    EXPECT_EQ(reply[18], 1);  // one entry, listed without a new challenge
    second.Signal(SIGTERM);
    // The master must be gone before the file is overwritten; one still shutting down could put
    // its own list in place of the damaged one.
    ASSERT_EQ(second.WaitExit(), 0);
  }
  {
    std::FILE* file = std::fopen((folder + "/kalvorn.state").c_str(), "w");
    std::fputs("kalvorn-state 1\n1\n127.0.0.1 zz\n", file);
    std::fclose(file);
    Master third(CONFIG, {}, Input::Terminal, folder, port);
    ASSERT_TRUE(third.WaitFor("command:"));
    EXPECT_NE(third.File("log2.txt").find("Ignoring kalvorn.state: not a state file or damaged at line 3"),
              std::string::npos);
    third.Consume();
    third.Type("s\r");
    // Nothing of the damaged file may be taken over: the master still starts, with an empty list.
    EXPECT_TRUE(third.WaitFor("Servers: 0 listed"));
  }
  std::filesystem::remove_all(folder);
}

TEST(QueryTool, ListsAMastersServersAsATableOrJson) {
  Master master(std::string(CONFIG) + "MOTD_STRING: Hello there\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "Listed"));
  std::string target = "127.0.0.1:" + std::to_string(master.port());
  std::string serverPort = std::to_string(server.port());

  Finished table = RunProgram(KALVORN_QUERY_BINARY, {target}, "");
  EXPECT_EQ(table.status, 0) << table.output;
  // The whole output is compared, so the column widths count too: the address is padded to 17
  // characters, as is its heading.
  EXPECT_EQ(table.output,
            "Master:  Service\nMessage: Hello there\nServers: 1\n\naddress          port\n"
            "127.0.0.1        " +
                serverPort + "\n");
  Finished json = RunProgram(KALVORN_QUERY_BINARY, {"--json", "--id", "77", target}, "");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.output,
            "{\"master\": \"Service\", \"motd\": \"Hello there\", \"packets\": 1, \"servers\": "
            "[{\"address\": \"127.0.0.1\", \"port\": " +
                serverPort + "}]}\n");
  // The id given with --id is not part of the tool's output; the master's log shows that it went
  // out with the query.
  EXPECT_TRUE(master.WaitForFile("log2.txt", ", id = 77\n"));
  Finished one = RunProgram(KALVORN_QUERY_BINARY, {"--packet", "1", target}, "");
  EXPECT_EQ(one.status, 0);
  // Packet 2 does not exist: the master sends nothing.
  Finished none = RunProgram(KALVORN_QUERY_BINARY, {"--packet", "2", "--timeout", "300", target}, "");
  // The master stays silent, so the tool gives up after its own 300 ms, and the message has to
  // name that time.
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("no reply from " + target + " within 300 ms"), std::string::npos);
}

TEST(QueryTool, AnnouncesItselfAndAsksGameServersTheirName) {
  Master master(CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  std::string target = "127.0.0.1:" + std::to_string(master.port());
  Finished announce = RunProgram(KALVORN_QUERY_BINARY, {"announce", target, "--name", "Tester"}, "");
  EXPECT_EQ(announce.status, 0) << announce.output;
  EXPECT_NE(announce.output.find("Listed as 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(master.WaitForFile("log2.txt", " online\n"));
  // The quotes in the name test the escaping: Json "two" has to come out as Json \"two\" inside
  // the JSON string.
  Finished json = RunProgram(KALVORN_QUERY_BINARY, {"announce", target, "--name", "Json \"two\"", "--json"}, "");
  EXPECT_EQ(json.status, 0) << json.output;
  // The port is not known beforehand, so a pattern stands in for it; regex_match still requires
  // the whole output to fit.
  EXPECT_TRUE(std::regex_match(
      json.output,
      std::regex(R"(\{"listed": true, "address": "127\.0\.0\.1", "port": [0-9]+, "name": "Json \\"two\\""\}\n)")))
      << json.output;

  // A game server that answers the information request, and one that does not.
  UdpPeer game, silent;
  // RunProgram returns only when the tool has ended, so the game server has to answer from a
  // thread of its own.
  std::thread answer([&] {
    Bytes request = game.Receive(3000);
    // The length is given because the text begins with null bytes, at which a plain C string would
    // end: 2 nulls, the 8 characters of "Arena 51" and a closing null make 11. Anything but a
    // request of 17 bytes with type 3 gets no answer, and the checks on the tool's output then
    // fail.
    if (request.size() == 17 && request[1] == 3) game.Reply(Datagram(4, 0, 0, std::string("\0\0Arena 51\0", 11)));
  });
  Finished info = RunProgram(KALVORN_QUERY_BINARY, {"info", "127.0.0.1:" + std::to_string(game.port())}, "");
  answer.join();
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(info.output, "Arena 51\n");
  // The first thread served a single request and has ended, so the JSON run needs another.
  std::thread again([&] {
    Bytes request = game.Receive(3000);
    if (request.size() == 17 && request[1] == 3) game.Reply(Datagram(4, 0, 0, std::string("\0\0Arena 51\0", 11)));
  });
  Finished infoJson =
      RunProgram(KALVORN_QUERY_BINARY, {"info", "127.0.0.1:" + std::to_string(game.port()), "--json"}, "");
  again.join();
  EXPECT_EQ(infoJson.output, "{\"name\": \"Arena 51\"}\n");
  // `silent` holds its port open but never answers, so the tool has to wait out its 300 ms. A
  // closed port would be refused at once instead, which is tested further down.
  Finished none =
      RunProgram(KALVORN_QUERY_BINARY, {"info", "127.0.0.1:" + std::to_string(silent.port()), "--timeout", "300"}, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("no answer from"), std::string::npos);
}

TEST(QueryTool, NamesTheMissingPacketsOfAPartialReply) {
  UdpPeer fakeMaster;
  // Plays a master that sends one packet of three. Byte 2 is the packet's number and byte 3 the
  // total; bytes 4 and 5 are copied from the query, so a query shorter than 8 bytes, or none at
  // all, is left unanswered.
  std::thread serve([&] {
    Bytes query = fakeMaster.Receive(3000);
    if (query.size() < 8) return;
    // Packet 1 of 3 only: the name "M", no message, no entries.
    fakeMaster.Reply(Bytes{16, 6, 1, 3, query[4], query[5], 0, 0, 1, 'M', 0, 0, 0});
  });
  Finished run =
      RunProgram(KALVORN_QUERY_BINARY, {"--timeout", "500", "127.0.0.1:" + std::to_string(fakeMaster.port())}, "");
  serve.join();
  // Status 4 stands for a reply that came but is incomplete or malformed, as against 1 when none
  // came. What is missing has to be named by number.
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.output.find("missing packets 2, 3 of 3"), std::string::npos) << run.output;

  std::thread serveBad([&] {
    Bytes query = fakeMaster.Receive(3000);
    // After the 8 bytes of header come an empty name, an empty message and a count of 5, but no
    // entries follow, so the count contradicts the length of 12 bytes.
    if (query.size() >= 8) fakeMaster.Reply(Bytes{16, 6, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5});
  });
  Finished bad =
      RunProgram(KALVORN_QUERY_BINARY, {"--timeout", "500", "127.0.0.1:" + std::to_string(fakeMaster.port())}, "");
  serveBad.join();
  EXPECT_EQ(bad.status, 4);
  EXPECT_NE(bad.output.find("malformed reply: entry count does not match the length"), std::string::npos) << bad.output;
}

TEST(QueryTool, ReportsUnknownHostsUsageErrorsAndPartialReplies) {
  // Names under .invalid are reserved and never resolve, so this needs no particular network. An
  // unknown host has a status of its own, 3, apart from usage errors, which give 2.
  Finished unknown = RunProgram(KALVORN_QUERY_BINARY, {"no-such-host.invalid"}, "");
  EXPECT_EQ(unknown.status, 3);
  EXPECT_NE(unknown.output.find("unknown host 'no-such-host.invalid'"), std::string::npos);
  EXPECT_EQ(RunProgram(KALVORN_QUERY_BINARY, {}, "").status, 2);
  // Packets are numbered from 1, so 0 is a usage error and not a packet that fails to arrive. The
  // next two show that info and announce need more than a bare address.
  EXPECT_EQ(RunProgram(KALVORN_QUERY_BINARY, {"--packet", "0", "127.0.0.1"}, "").status, 2);
  EXPECT_EQ(RunProgram(KALVORN_QUERY_BINARY, {"info", "127.0.0.1"}, "").status, 2);
  EXPECT_EQ(RunProgram(KALVORN_QUERY_BINARY, {"announce", "127.0.0.1"}, "").status, 2);
  EXPECT_EQ(RunProgram(KALVORN_QUERY_BINARY, {"--version"}, "").output, "kalvorn-query 1.0.0\n");

  // A port nobody listens on is told at once, not after the time-out.
  uint16_t closed = Master::FreePort();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"127.0.0.1:" + std::to_string(closed)},
                                               {"info", "127.0.0.1:" + std::to_string(closed)},
                                               {"announce", "127.0.0.1:" + std::to_string(closed), "--name", "x"}}) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> withTimeout = args;
    // The tool may wait 20 seconds but must finish within 10, which tells a refusal passed on at
    // once from one noticed when the time runs out. RunProgram allows 30, so that even a slow tool
    // ends by itself and is judged by the checks.
    withTimeout.insert(withTimeout.end(), {"--timeout", "20000"});
    Finished refused = RunProgram(KALVORN_QUERY_BINARY, withTimeout, "", 30000);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_NE(refused.output.find("refused: nothing listens on that port"), std::string::npos) << refused.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << args[0];
  }
}

TEST(Installed, TheManualPagesRenderWithoutWarnings) {
  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "no man";
  for (const char* page : {"/man/kalvorn.1", "/man/kalvorn.cfg.5", "/man/kalvorn-ctl.1"}) {
    // The order of the redirections matters: 2>&1 first sends the warnings into the pipe, then
    // >/dev/null drops the rendered page. grep succeeds on any non-empty line, so one warning
    // makes the command exit with 1 and silence makes it exit with 0.
    std::string command = std::string("MANWIDTH=80 man --warnings -E UTF-8 -l ") + KALVORN_SOURCE_DIR + page +
                          " 2>&1 >/dev/null | grep . && exit 1 || exit 0";
    EXPECT_EQ(std::system(command.c_str()), 0) << page;
  }
}

}  // namespace

namespace {

// Runs the master with `input` piped to it and its output in a pipe, the
// configuration in a fresh folder; `environment` prefixes the command.
Finished RunPiped(const std::string& config, const std::string& input, const std::string& environment) {
  std::string folder = TempFolder();
  uint16_t port = Master::FreePort();
  FILE* file = std::fopen((folder + "/KALVORN.CFG").c_str(), "w");
  // The port comes first and the test's own lines follow, so `config` need not set one.
  std::fprintf(file, "DEFAULT_PORT: %u\n%s", static_cast<unsigned>(port), config.c_str());
  std::fclose(file);
  // The shell's printf takes `input` as its format and turns each \n into a line end, so `input`
  // may hold neither a single quote nor a stray percent sign. The master is last in the pipeline,
  // so its exit status is the one the shell returns.
  std::string command = "printf '" + input + "' | " + environment + " exec " + KALVORN_BINARY;
  Finished run = RunProgram("/bin/sh", {"-c", command}, folder, 10000);
  std::filesystem::remove_all(folder);
  return run;
}

}  // namespace

TEST(Journal, OffATerminalOnlyWhatAPersonNeedsIsLeftOut) {
  // Four commands, one to a line; the final q ends the master, which is needed for the run to end
  // with status 0.
  Finished run = RunPiped("ECHO_FILE: 1\nMASTER_NAME: Piped\n", "d\\ns\\n?\\nq\\n", "");
  EXPECT_EQ(run.status, 0);
  // No start-up menu, no prompt, no blank lines...
  EXPECT_EQ(Count(run.output, "command:"), 0) << run.output;
  EXPECT_EQ(Count(run.output, "\n\n"), 0) << run.output;
  // The message must begin within the first 40 characters, which leaves room for a time stamp but
  // not for a menu before it.
  EXPECT_NE(run.output.substr(0, 40).find("Master Server running"), std::string::npos) << run.output;
  // ...but the output of commands asked for is all there, the menu too.
  EXPECT_NE(run.output.find("id    name                           address          port\n"), std::string::npos);
  EXPECT_NE(run.output.find("Uptime: 0d 00:00:0"), std::string::npos);
  // Exactly one menu, the one `?` asked for; a second would be the start-up menu, which does not
  // belong here.
  EXPECT_EQ(Count(run.output, "        q - quit\n"), 1);
}

TEST(Journal, LinesCarryTheirPriorityWhenTheJournalReads) {
  // JOURNAL_STREAM names the pipe standard output is: the journal's case.
  Finished run = RunPiped("ECHO_FILE: 1\nREPLY_PREFIX: 99\nBAN_ADDRESS: 10.*.*.*\n", "q\\n",
                          "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)");
  EXPECT_EQ(run.status, 0);
  // The prefixes are syslog priorities: 6 for information, 4 for a warning. The REPLY_PREFIX of 99
  // is in the configuration only to provoke a warning.
  EXPECT_TRUE(std::regex_search(run.output, std::regex("<6>..:..:.. Master Server running on port"))) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("<4>..:..:.. REPLY_PREFIX value of 99 out of range")));
  // Every complete line must carry a prefix, not just the two looked for above. Text after the
  // last newline is not checked: the break leaves the loop there, which also keeps the step from
  // adding 1 to npos.
  for (size_t at = 0; at < run.output.size(); at = run.output.find('\n', at) + 1) {
    if (run.output.find('\n', at) == std::string::npos) break;
    EXPECT_EQ(run.output[at], '<') << run.output.substr(at, 60);
  }
  // Without it, no prefix.
  Finished plain = RunPiped("ECHO_FILE: 1\n", "q\\n", "JOURNAL_STREAM=1:2");
  // 1:2 is not the device and inode of the output pipe, so the variable alone must not switch the
  // prefixes on.
  EXPECT_EQ(Count(plain.output, "<6>"), 0) << plain.output;
}

TEST(Journal, TheServiceManagerHearsOfReadinessReloadsStopsAndLife) {
  // A datagram socket standing in for the service manager's.
  FakeServiceManager manager;
  auto next = [&](int timeoutMs = 3000) { return manager.Next(timeoutMs); };
  // The variables must be set before the master starts, since a process gets its environment at
  // its start, and are removed straight after so that programs started later do not inherit them.
  // 400000 microseconds make an interval of 0.4 seconds, so a sign of life is due about every 0.2.
  setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  Master master(CONFIG, {}, Input::DevNull);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  std::vector<std::string> heard;
  // Reads up to 20 messages until one contains `what`, passing over others such as watchdog
  // messages in between. Messages read are gone, so successive calls also check the order in which
  // things are announced.
  auto hear = [&](const std::string& what) {
    for (int i = 0; i < 20; ++i) {
      heard.push_back(next());
      if (heard.back().find(what) != std::string::npos) return true;
    }
    return false;
  };
  // Readiness and status are joined by a newline because both must come in the same message.
  EXPECT_TRUE(hear("READY=1\nSTATUS=Serving on UDP port " + std::to_string(master.port())));
  // Petted twice per interval, with nothing else going on.
  EXPECT_TRUE(hear("WATCHDOG=1"));
  EXPECT_TRUE(hear("WATCHDOG=1"));
  master.Signal(SIGHUP);
  // The reload has to be announced before the master reports itself ready again; the READY=1 from
  // the start has already been read and cannot satisfy the second check.
  EXPECT_TRUE(hear("RELOADING=1"));
  EXPECT_TRUE(hear("READY=1"));
  master.Signal(SIGTERM);
  EXPECT_TRUE(hear("STOPPING=1"));
  EXPECT_EQ(master.WaitExit(), 0);
}

TEST(Journal, AFailedBindNamesThePortAndWhy) {
  UdpPeer holder;  // holds a port
  std::string folder = TempFolder();
  // The folder has no configuration file, so the port comes from the argument. `holder` lives
  // until the end of the test and keeps the port taken throughout the run.
  Finished run = RunProgram(KALVORN_BINARY, {std::to_string(holder.port())}, folder, 5000);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.output.find("kalvorn: cannot bind UDP port " + std::to_string(holder.port()) + ": Address already in use"),
      std::string::npos)
      << run.output;
}
