#include "config/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "registry/server_list.h"

namespace {

using Lines = std::vector<std::string>;

// Keeps the result of the latest reading in outcome, so a test can look at it after Read has
// returned the printed text.
class ConfigFileTest : public MasterTest {
 protected:
  // Reads `text` as the configuration file; returns what was printed.
  std::string Read(const std::string& text) {
    WriteFile("KALVORN.CFG", text);
    // Clearing comes right before the reading, so LogLines holds the lines of this reading alone,
    // even when a test calls Read several times.
    ClearLog();
    return Stdout([&] { outcome = ReadConfig(); });
  }
  // Gives a ban as address:port, or "none" past the end of the list, so a missing ban shows up as
  // a readable mismatch. For a ban the port field holds the wildcard mark, not a port.
  std::string BanText(int index) {
    ServerAddress address;
    if (!banList.GetByIndex(index, &address)) return "none";
    return platform::AddressText(address.ip) + ":" + std::to_string(address.port);
  }
  ConfigOutcome outcome;
};

// A check's reading writes no log file, and a reload a control client
// asked for hands it the reading's lines, stamped; neither leaves its
// choice behind for the lines after it.
TEST_F(ConfigFileTest, AReadingLogsWhereItIsToldAndOnlyForItself) {
  WriteFile("KALVORN.CFG", "TIMEOUT: 60\n");
  ClearLog();
  std::string printed = Stdout([] { ReadConfig({.toFile = false}); });
  EXPECT_NE(printed.find("Timeout set to 60 seconds."), std::string::npos) << printed;
  EXPECT_FALSE(std::filesystem::exists("log2.txt"));
  std::string captured;
  Stdout([&] { ReadConfig({.capture = &captured}); });
  EXPECT_EQ(captured, "12:34:56 Timeout set to 60 seconds.\n");
  EXPECT_EQ(LogLines(), Lines{"Timeout set to 60 seconds."});
  EXPECT_EQ(logChannel.capture, nullptr);
  LogMessage(logChannel, "After the reading");
  EXPECT_EQ(captured, "12:34:56 Timeout set to 60 seconds.\n");
  EXPECT_EQ(LogLines(), (Lines{"Timeout set to 60 seconds.", "After the reading"}));
}

// The console's prompt is drawn after an echoed line; a reading's lines,
// its options' and those of the bans it puts in force (a server banned, a
// listed one leaving, one dropped by its name), are echoed one after
// another with no prompt between them. The reading leaves the channel as
// it found it but for the switches the file sets, so the next line gets
// its prompt and its throttle again.
TEST_F(ConfigFileTest, AReadingEchoesItsLinesWithoutPromptsAndLeavesTheChannelAsItWas) {
  ListServers(2, 27960, "server");
  Settings.logEcho = 1;
  logChannel.echo = 1;
  logChannel.afterEcho = [] { std::printf("<prompt>"); };
  void (*prompt)() = logChannel.afterEcho;
  std::string printed = Read("TIMEOUT: 60\nBAN_ADDRESS: 10.0.0.1\nBAN_NAME: server2\n");
  EXPECT_EQ(printed.find("<prompt>"), std::string::npos) << printed;
  const Lines lines = {"Timeout set to 60 seconds.", "Server 10.0.0.1:0 banned",
                       "Server 10.0.0.1:27961 offline: minutes online 0",
                       "Server 10.0.0.2:27962 dropped: its name matches BAN_NAME server2",
                       "Server 10.0.0.2:27962 offline: minutes online 0"};
  EXPECT_EQ(LogLines(), lines);
  EXPECT_EQ(logChannel.afterEcho, prompt);
  EXPECT_EQ(logChannel.unthrottled, 0);
  EXPECT_EQ(logChannel.capture, nullptr);
  EXPECT_EQ(logChannel.echo, 1);
  EXPECT_EQ(logChannel.toFile, 1);
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "After the reading"); }), "12:34:56 After the reading\n<prompt>");
}

// Some expected values come from arithmetic that wraps. TIMEOUT is multiplied by 1000 in 32 bits:
// 4294968 gives 4294968000 - 4294967296 = 704 ms, which is refused, while 4294977 gives 9704 ms,
// which is accepted and logged as 9 seconds. PACKET_SIZE keeps 16 bits, so 66560 - 65536 = 1024
// passes without a word. SERVER_LIMIT stops at 2147483647 instead of wrapping.
TEST_F(ConfigFileTest, EachOptionIsCheckedAppliedAndReported) {
  // With the 13 characters of "MOTD_STRING: " this fills the 126 characters of one read exactly,
  // so the TIMEOUT text behind it is taken as a line of its own and the split counts as one
  // problem. The lambda copies the string because the static table outlives this local.
  const std::string x113(113, 'x');
  // A refused value and a clamped one both count as a problem but end differently: SND_BUFFER 100
  // falls back to the default 8192, while PACKET_SIZE 100 moves to the nearest bound, 128. A line
  // without a colon is skipped here with no problem counted.
  static const struct Case {
    std::string file;
    Lines lines;
    std::function<bool()> applied;
    int problems;
  } cases[] = {
      {"SND_BUFFER: 1024\n", {"SND_BUFF size set to 1024."}, [] { return Settings.sndBuffer == 1024; }, 0},
      {"SND_BUFFER: 100\n",
       {"SND_BUFFER value of 100 out of range", "SND_BUFF size set to 8192."},
       [] { return Settings.sndBuffer == 8192; },
       1},
      {"SND_BUFFER: -5\n",
       {"SND_BUFFER value of 0 out of range", "SND_BUFF size set to 8192."},
       [] { return true; },
       1},
      {"RCV_BUFFER: 256abc\n", {"RCV_BUFF size set to 256."}, [] { return Settings.rcvBuffer == 256; }, 0},
      {"RCV_BUFFER: 40000\n",
       {"RCV_BUFFER value of 40000 out of range", "RCV_BUFF size set to 32768."},
       [] { return Settings.rcvBuffer == 32768; },
       1},
      {"TIMEOUT:\t\t 60\n", {"Timeout set to 60 seconds."}, [] { return Settings.timeoutMs == 60000; }, 0},
      {"TIMEOUT: 2\n",
       {"TIMEOUT value of 2000 out of range", "Timeout set to 300 seconds."},
       [] { return Settings.timeoutMs == 300000; },
       1},
      {"TIMEOUT: 4294968\n",
       {"TIMEOUT value of 704 out of range", "Timeout set to 300 seconds."},
       [] { return true; },
       1},
      {"TIMEOUT: 4294977\n", {"Timeout set to 9 seconds."}, [] { return Settings.timeoutMs == 9704; }, 0},
      {"TIMEOUT: 2147484\n",
       {"TIMEOUT value of -2147483296 out of range", "Timeout set to 300 seconds."},
       [] { return true; },
       1},
      {"LOG_FILE: on\n", {"Log file is off."}, [] { return Settings.logFile == 0 && logChannel.toFile == 0; }, 0},
      {"ECHO_FILE: 7\n", {"Log echo is on."}, [] { return Settings.logEcho == 1 && logChannel.echo == 1; }, 0},
      {"SERVER_LIMIT: 3\nSERVER_LIMIT: 5\n",
       {"MaxServers from single IP set to 3.", "MaxServers from single IP set to 5."},
       [] { return gameList.limit == 5; },
       0},
      {"SERVER_LIMIT: 99999999999\n",
       {"MaxServers from single IP set to 2147483647."},
       [] { return gameList.limit == 2147483647; },
       0},
      {"DEFAULT_PORT: 80\n",
       {"PORT value of 80 out of range", "Master Server running on port 0."},
       [] { return Settings.port == 0; },
       1},
      {"DEFAULT_PORT: 27950\n", {"Master Server running on port 27950."}, [] { return Settings.port == 27950; }, 0},
      {"MASTER_NAME:    My Master  \n", {}, [] { return std::string(Settings.masterName) == "My Master "; }, 0},
      {"MASTER_NAME: \n", {}, [] { return std::string(Settings.masterName).empty(); }, 0},
      {"MASTER_NAME: abc\r\n", {}, [] { return std::string(Settings.masterName) == "abc"; }, 0},
      {"MASTER_NAME: " + std::string(40, 'n') + "\n",
       {"MASTER_NAME " + std::string(40, 'n') + " too long, truncating to 31 bytes"},
       [] { return std::string(Settings.masterName) == std::string(31, 'n'); },
       1},
      {"MOTD_STRING: Welcome all / a comment\n", {}, [] { return std::string(Settings.motd) == "Welcome all"; }, 0},
      {"MOTD_STRING: // only a comment\n", {}, [] { return std::string(Settings.motd).empty(); }, 0},
      {"MOTD_STRING:" + std::string(114, 'm') + "\n",
       {},
       [] { return std::string(Settings.motd) == std::string(114, 'm'); },
       1},
      {"MOTD_STRING: " + x113 + "TIMEOUT: 60\n",
       {"Timeout set to 60 seconds."},
       [x113] { return std::string(Settings.motd) == x113 && Settings.timeoutMs == 60000; },
       1},
      {"MASTER_ID: 65535\n", {"Master Server id 65535."}, [] { return Settings.masterId == 65535; }, 0},
      {"MASTER_ID: 70000\n",
       {"MASTER ID of 70000 out of range", "Master Server id 0."},
       [] { return Settings.masterId == 0; },
       1},
      {"PACKET_SIZE: 100\n",
       {"PACKET_SIZE 100 out of range, set to 128"},
       [] { return Settings.packetSize == 128; },
       1},
      {"PACKET_SIZE: 3000\n",
       {"PACKET_SIZE 3000 out of range, set to 2048"},
       [] { return Settings.packetSize == 2048; },
       1},
      {"PACKET_SIZE: 66560\n", {}, [] { return Settings.packetSize == 1024; }, 0},
      {"RELOAD_INTERVAL: 2\n",
       {},
       [] { return Settings.reloadIntervalMs == 120000 && Settings.nextReloadTick == platform::Ticks() + 120000; },
       0},
      {"SND_BUFFER : 1024\n",
       {"Unknown option 'SND_BUFFER ' in config file"},
       [] { return Settings.sndBuffer == 8192; },
       1},
      {"snd_buffer: 1024\n", {"Unknown option 'snd_buffer' in config file"}, [] { return true; }, 1},
      {"/ SND_BUFFER: 1024\nno colon here\n\n", {}, [] { return Settings.sndBuffer == 8192; }, 0},
      {"REPLY_RATE: 0\n", {"Reply rate set to 0 bytes per second."}, [] { return Settings.replyRate == 0; }, 0},
      {"REPLY_RATE: 2000000000\n",
       {"REPLY_RATE value of 2000000000 out of range", "Reply rate set to 65536 bytes per second."},
       [] { return Settings.replyRate == 65536; },
       1},
      {"REPLY_BURST: 4096\n", {"Reply burst set to 4096 bytes."}, [] { return Settings.replyBurst == 4096; }, 0},
      {"REPLY_BURST: 100\n",
       {"REPLY_BURST value of 100 out of range", "Reply burst set to 1048576 bytes."},
       [] { return Settings.replyBurst == 1048576; },
       1},
      {"REPLY_PREFIX: 16\n", {"Reply prefix set to 16 bits."}, [] { return Settings.replyPrefix == 16; }, 0},
      {"REPLY_PREFIX: 32\n", {"Reply prefix set to 32 bits."}, [] { return Settings.replyPrefix == 32; }, 0},
      {"REPLY_PREFIX: 15\n",
       {"REPLY_PREFIX value of 15 out of range", "Reply prefix set to 24 bits."},
       [] { return Settings.replyPrefix == 24; },
       1},
      {"REPLY_PREFIX: 33\n",
       {"REPLY_PREFIX value of 33 out of range", "Reply prefix set to 24 bits."},
       [] { return Settings.replyPrefix == 24; },
       1},
  };
  for (const Case& c : cases) {
    // Without the reset a row could pass on a value left by the row before it, and the rows that
    // expect a default such as 8192 would depend on their order.
    ResetSettingsForTesting();
    // The limit lives in the list, not in Settings, so it is set separately, to a number that no
    // row expects.
    gameList.limit = 15;
    Read(c.file);
    // The whole list is compared, so an extra line, a missing one or a changed order fails the
    // row.
    EXPECT_EQ(LogLines(), c.lines) << c.file;
    EXPECT_TRUE(c.applied()) << c.file;
    EXPECT_EQ(outcome.problems, c.problems) << c.file;
    EXPECT_EQ(Settings.promptOn, 1);
  }
}

// An option keeps its value while the file does not set it again: deleted,
// or with a value refused. One whose value was only ever refused set
// nothing, so nothing of it is kept; a clamped or cut value is set.
TEST_F(ConfigFileTest, KeptAreTheOptionsSetBeforeAndNotSetByTheLastReading) {
  // The readings build on each other and their order matters. TIMEOUT is refused in the first and
  // so is not kept in the second; the third sets it to 60, so when the fourth refuses 2 the
  // earlier value stays and TIMEOUT is listed. The fifth clamps the packet size and cuts the name,
  // which counts as setting them, so the empty file at the end keeps all three.
  const struct {
    std::string file;
    Lines kept;
  } readings[] = {
      {"TIMEOUT: 2\nMASTER_NAME: A\n", {}},
      {"MASTER_NAME: A\n", {}},
      {"TIMEOUT: 60\n", {"MASTER_NAME"}},
      {"TIMEOUT: 2\nMASTER_NAME: B\n", {"TIMEOUT"}},
      {"PACKET_SIZE: 9999\nMASTER_NAME: " + std::string(40, 'n') + "\nTIMEOUT: 60\n", {}},
      {"", {"MASTER_NAME", "TIMEOUT", "PACKET_SIZE"}},
  };
  for (const auto& reading : readings) {
    Read(reading.file);
    EXPECT_EQ(KeptOptions(), reading.kept) << reading.file;
  }
}

// The number after the colon is the place of the last '*', counted from 1, and 0 when there is
// none: 10.0.0.* gives 4 and *.*.3.4 gives 2. A wildcard part is stored as 255, so only this
// number tells it from a literal 255. A '*' after a blank is not a wildcard and reads as 0, -1
// wraps to 255, and a fifth part is ignored.
TEST_F(ConfigFileTest, BanPatternsAreReadPartByPart) {
  static const struct {
    const char* value;
    const char* stored;  // address and wildcard field as kept
  } cases[] = {
      {"10.0.0.*\n", "10.0.0.255:4"},   {"*.1.2.3\n", "255.1.2.3:1"},
      {"*.*.3.4\n", "255.255.3.4:2"},   {"10. *.1.2\n", "10.0.1.2:0"},
      {"-1.300.2.3\n", "255.44.2.3:0"}, {"1.2.3\n", "1.2.3.0:0"},
      {"1.2\n", "1.2.0.0:0"},           {"7\n", "7.0.0.0:0"},
      {"1.2.3.4", "1.2.3.4:0"},         {"1.2.3", "1.2.3.0:0"},
      {"1.2.3.4.5\n", "1.2.3.4:0"},
  };
  for (const auto& c : cases) {
    Read(std::string("BAN_ADDRESS: ") + c.value);
    // A count of 1 in every round also shows that the ban of the round before is gone.
    EXPECT_EQ(banList.Count(), 1) << c.value;
    EXPECT_EQ(BanText(0), c.stored) << c.value;
  }
  Read("BAN_ADDRESS: 10.0.0.*\n");
  // The log prints the wildcard mark as if it were a port in network byte order, so the stored 4
  // appears as 4 * 256 = 1024.
  EXPECT_EQ(LogLines(), Lines{"Server 10.0.0.255:1024 banned"});
}

TEST_F(ConfigFileTest, BansAreRebuiltAndDuplicatesReportedOnEveryReading) {
  // The second pattern is already covered by the first, so it is the duplicate, although the two
  // texts differ. The third is read as usual, which leaves two bans and one problem.
  std::string printed = Read("BAN_ADDRESS: 10.0.0.*\nBAN_ADDRESS: 10.0.0.5\nBAN_ADDRESS: 11.0.0.1\n");
  EXPECT_NE(printed.find("Error: Duplicate server\n"), std::string::npos);
  EXPECT_EQ(banList.Count(), 2);
  EXPECT_EQ(outcome.problems, 1);
  Read("BAN_ADDRESS: 12.0.0.1\n");
  EXPECT_EQ(banList.Count(), 1);
  EXPECT_EQ(BanText(0), "12.0.0.1:0");
}

// Both lists are swept: one of the three listed servers goes, and so does the one still pending at
// 10.0.0.7.
TEST_F(ConfigFileTest, AReadingThatBansAnAddressDropsItsServersAtOnce) {
  ListServers(3);  // 10.0.0.1..3
  ServerAddress pending;
  pending.ip = MakeIp(10, 0, 0, 7);
  pendingList.Add(pending, clock.now, nullptr, 1234);
  Read("BAN_ADDRESS: 10.0.0.2\nBAN_ADDRESS: 10.0.0.7\n");
  EXPECT_EQ(gameList.Count(), 2);
  EXPECT_EQ(pendingList.Count(), 0);
  // The offline line is the last one logged, so it comes after the lines for both bans, and
  // removing the pending server logs nothing after it.
  EXPECT_EQ(LogLines().back(), "Server 10.0.0.2:27962 offline: minutes online 0");
}

TEST_F(ConfigFileTest, TheLogIsForcedOnWhileReadingAndFollowsTheSettingsAfter) {
  // Both outputs start switched off, so the lines found below can only be there because the
  // reading turned them on.
  logChannel.toFile = 0;
  logChannel.echo = 0;
  std::string printed = Read("LOG_FILE: 0\nECHO_FILE: 0\nSERVER_LIMIT: 2\n");
  // The third line is still logged after LOG_FILE: 0 and ECHO_FILE: 0 have been read, so the two
  // settings reach the channel only once the reading is over.
  EXPECT_EQ(LogLines(), (Lines{"Log file is off.", "Log echo is off.", "MaxServers from single IP set to 2."}));
  EXPECT_EQ(printed,
            "12:34:56 Log file is off.\n12:34:56 Log echo is off.\n12:34:56 MaxServers from single IP set to 2.\n");
  EXPECT_EQ(logChannel.toFile, 0);
  EXPECT_EQ(logChannel.echo, 0);
}

TEST_F(ConfigFileTest, AMissingFileKeepsEverythingAndFallsBackToPort2222) {
  // Puts a ban and a limit in place that differ from an untouched state, so that the checks below
  // can tell keeping from resetting.
  Read("BAN_ADDRESS: 10.0.0.1\nSERVER_LIMIT: 4\n");
  std::remove("KALVORN.CFG");
  logChannel.echo = 1;
  // Calls ReadConfig directly, because Read would write the file again.
  std::string printed = Stdout([&] { outcome = ReadConfig(); });
  EXPECT_EQ(printed, "Unable to open 'KALVORN.CFG'... Using default options.\n\n");
  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(Settings.port, 2222);
  EXPECT_EQ(banList.Count(), 1);
  EXPECT_EQ(gameList.limit, 4);
  EXPECT_EQ(logChannel.echo, 1);

  // A directory in its place reads like a missing file.
  std::filesystem::create_directory("KALVORN.CFG");
  EXPECT_EQ(Stdout([&] { outcome = ReadConfig(); }), printed);
  EXPECT_EQ(banList.Count(), 1);
  // The directory has to go before the next Read can create a file under the same name.
  std::filesystem::remove("KALVORN.CFG");

  // The fallback left 2222 here, and a reading without DEFAULT_PORT would simply keep it.
  Settings.port = 0;
  Read("SERVER_LIMIT: 4\n");
  EXPECT_EQ(Settings.port, 0);  // a file without DEFAULT_PORT leaves the port to the system
}

}  // namespace
