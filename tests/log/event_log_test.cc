/*
 * Checks how log lines are stamped, where they go and what happens when the log file cannot be
 * used. The tests set flags on the shared logChannel, call LogMessage or OpenLog, then compare the
 * captured standard output and the text of log2.txt. Failures are provoked by putting a directory,
 * a link or a FIFO at that name. A failed LogMessage leaves file logging on, so the next line
 * tries again, while a failed OpenLog switches it off.
 */
#include "log/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/settings.h"
#include "fakes/fakes.h"

namespace {

class EventLogTest : public MasterTest {};

TEST_F(EventLogTest, StampsLinesInTheFileAndOnTheConsoleWithThePromptAfter) {
  logChannel.echo = 1;
  timeOfDay = {7, 5, 9};
  std::string out = Stdout([] { LogMessage(logChannel, "Server %s:%ld online", "1.2.3.4", 2222L); });
  EXPECT_EQ(out, "07:05:09 Server 1.2.3.4:2222 online\n\ncommand:");
  EXPECT_EQ(LogText(), "07:05:09 Server 1.2.3.4:2222 online\n");

  // The blank line after the message belongs to the prompt: with promptOn at 0 both go.
  Settings.promptOn = 0;
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "quiet"); }), "07:05:09 quiet\n");
}

// LogMessage adds its own line end even when the text has one, hence the empty line. Percent signs
// inside an argument must not be formatted a second time.
TEST_F(EventLogTest, ATrailingLineEndGivesAnEmptyLineAndPercentSignsPassUnchanged) {
  logChannel.echo = 1;
  Settings.promptOn = 0;
  std::string out = Stdout([] {
    LogMessage(logChannel, "Unknown message %ld recvfrom %ld\n", 6L, 2222L);
    LogMessage(logChannel, "Server name %s", "100%s %d%%");
  });
  EXPECT_EQ(out, "12:34:56 Unknown message 6 recvfrom 2222\n\n12:34:56 Server name 100%s %d%%\n");
  EXPECT_EQ(LogText(), out);
}

// The limit holds for the text alone: with the 9 characters of the stamp and the line end, 520 are
// written.
TEST_F(EventLogTest, CutsTextAt510Characters) {
  LogMessage(logChannel, "%s", std::string(600, 'x').c_str());
  EXPECT_EQ(LogText(), "12:34:56 " + std::string(510, 'x') + "\n");
}

TEST_F(EventLogTest, SwitchesChooseTheFileAndTheConsole) {
  logChannel.toFile = 0;
  logChannel.echo = 0;
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "nowhere"); }), "");
  EXPECT_EQ(LogText(), "");
}

TEST_F(EventLogTest, OpenLogEmptiesTheFileAndNamesItByNumber) {
  WriteFile("log2.txt", "old line\n");
  OpenLog(logChannel, true, false, "started", 2);
  EXPECT_STREQ(logChannel.fileName, "log2.txt");
  EXPECT_EQ(LogText(), "12:34:56 started\n");
}

TEST_F(EventLogTest, OpenLogThatCannotCreateTheFileTurnsFileLoggingOff) {
  std::filesystem::create_directory("log2.txt");
  std::string out = Stdout([] { OpenLog(logChannel, true, false, nullptr, 2); });
  EXPECT_EQ(out, "FATAL ERROR: failed to open log2.txt");
  EXPECT_EQ(logChannel.toFile, 0);
}

// Unlike OpenLog, LogMessage keeps toFile at 1 after a failure. Its error text has no line end, so
// the echoed line follows directly on it.
TEST_F(EventLogTest, AFileThatCannotBeOpenedStillLeavesTheLineOnTheConsole) {
  logChannel.echo = 1;
  Settings.promptOn = 0;
  std::filesystem::create_directory("log2.txt");
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "kept"); }),
            "ERROR: failed to open log file 'log2.txt'.12:34:56 kept\n");
  EXPECT_EQ(logChannel.toFile, 1);
}

TEST_F(EventLogTest, EachLineIsInTheFileTheMomentItIsLogged) {
  LogMessage(logChannel, "one");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"one"});
  LogMessage(logChannel, "two");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"one", "two"}));
}

// The name decides, not the file written before: "two" goes to a new log2.txt. "three" is lost
// while a directory is in the way, and "four" shows that the failure did not stick.
TEST_F(EventLogTest, AMovedFileIsLeftAndANewOneCreated) {
  LogMessage(logChannel, "one");
  std::filesystem::rename("log2.txt", "log2.old");
  LogMessage(logChannel, "two");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"two"});
  std::filesystem::remove("log2.txt");
  std::filesystem::create_directory("log2.txt");
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "three"); }), "ERROR: failed to open log file 'log2.txt'.");
  std::filesystem::remove("log2.txt");
  LogMessage(logChannel, "four");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"four"});
}

TEST_F(EventLogTest, ARemovedFileIsCreatedAgainByTheNextLine) {
  LogMessage(logChannel, "one");
  std::filesystem::remove("log2.txt");
  LogMessage(logChannel, "two");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"two"});
}

// Opening a FIFO for writing normally blocks until a reader comes, so a logger that did not refuse
// it could hang here.
TEST_F(EventLogTest, NoLinkOrFifoAtTheNameIsWrittenThrough) {
  std::ofstream("target.txt") << "precious\n";
  static const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"symlink", [] { std::filesystem::create_symlink("target.txt", "log2.txt"); }},
      {"fifo", [] { ASSERT_EQ(mkfifo("log2.txt", 0600), 0); }},
  };
  for (const auto& c : cases) {
    ResetLogForTesting();
    std::filesystem::remove("log2.txt");
    c.plant();
    EXPECT_EQ(Stdout([] { LogMessage(logChannel, "line"); }), "ERROR: failed to open log file 'log2.txt'.") << c.what;
    EXPECT_EQ(Stdout([] { OpenLog(logChannel, true, false, nullptr, 2); }), "FATAL ERROR: failed to open log2.txt")
        << c.what;
    // The failed OpenLog has set toFile to 0; left so, the next case's LogMessage would not try
    // the file and would print no error.
    logChannel.toFile = 1;
  }
  std::ifstream in("target.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious\n");
}

}  // namespace
