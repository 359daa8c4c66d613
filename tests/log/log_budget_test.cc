#include "log/log_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/event_loop.h"

namespace {

class LogBudgetTest : public MasterTest {
 protected:
  // Logs `perSecond` lines of one form for `seconds`, evenly.
  void Flood(int perSecond, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      for (int i = 0; i < perSecond; ++i) {
        LogMessage(logChannel, "Query from %s:%ld, id = %ld", "10.0.0.1", 27960L, static_cast<long>(i));
        clock.Advance(static_cast<platform::Tick>(1000 / perSecond));
      }
      clock.Advance(static_cast<platform::Tick>(1000 % perSecond));
    }
  }
  size_t CountLines(const std::string& start) {
    size_t n = 0;
    for (const std::string& line : LogLines()) n += line.rfind(start, 0) == 0;
    return n;
  }
};

TEST_F(LogBudgetTest, OrdinaryTrafficLogsEveryLine) {
  Flood(50, 120);  // 50 a second for two minutes
  EXPECT_EQ(CountLines("Query from "), 6000u);
  EXPECT_EQ(LinesHeldBack(), 0);
}

TEST_F(LogBudgetTest, AFloodIsHeldBackAndSummedUpOnceAMinute) {
  Flood(1000, 125);
  // A burst, then the form's rate: 200 + 50 a second.
  size_t kept = CountLines("Query from ");
  EXPECT_GE(kept, 200u + 50 * 124);
  EXPECT_LE(kept, 200u + 50 * 125 + 1);
  std::vector<std::string> summaries;
  for (const std::string& line : LogLines()) {
    if (line.rfind("Suppressed ", 0) == 0) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 2u);  // at 60 s and at 120 s
  EXPECT_NE(summaries[0].find(" lines like: Query from "), std::string::npos);
  EXPECT_EQ(LinesHeldBack() + static_cast<long>(kept), 125000);
  // Quiet again: what is still held back is summed up as the master goes.
  clock.Advance(60000);
  LogSummaries(logChannel);
  EXPECT_EQ(CountLines("Suppressed "), 3u);
}

TEST_F(LogBudgetTest, WhatIsHeldBackIsSummedUpByTheLoopWhenNoLineFollows) {
  Flood(1000, 1);
  ASSERT_GT(LinesHeldBack(), 0);
  // Nothing more is logged: the loop's timer brings the summary, once its
  // minute is out and not before.
  clock.Advance(58000);
  platform::ServeDueTimers(clock.now);
  EXPECT_EQ(CountLines("Suppressed "), 0u);
  clock.Advance(2000);
  platform::ServeDueTimers(clock.now);
  EXPECT_EQ(CountLines("Suppressed "), 1u);
  // Nothing is left held back, so nothing more comes.
  clock.Advance(120000);
  platform::ServeDueTimers(clock.now);
  EXPECT_EQ(CountLines("Suppressed "), 1u);
}

TEST_F(LogBudgetTest, AllFormsTogetherStayUnder16KiBASecond) {
  // Sixty forms at once, each flooding: the file grows by at most 16 KiB in
  // any second, the first one included.
  static std::vector<std::string> formats;
  for (int f = 0; f < 60; ++f) formats.push_back("Form " + std::to_string(f) + " from %s");
  size_t before = 0;
  for (int s = 0; s < 10; ++s) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& format : formats) {
        LogMessage(logChannel, format.c_str(), "10.0.0.1");  // NOLINT: a format of the test's own
      }
      clock.Advance(5);
    }
    size_t now = LogText().size();
    EXPECT_LE(now - before, 16384u) << "second " << s;
    before = now;
  }
}

TEST_F(LogBudgetTest, ARareLineIsNeverHeldBackBehindAFlood) {
  // Sixty forms flood, filling the total every second; a reply budget
  // takes effect now and then. Its first lines in a minute are written,
  // and the total still stays in bounds.
  static std::vector<std::string> formats;
  for (int f = 0; f < 60; ++f) formats.push_back("Query " + std::to_string(f) + " from %s");
  auto second = [&](const char* rareAddress, int rareLines) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& format : formats) {
        LogMessage(logChannel, format.c_str(), "10.0.0.1");  // NOLINT: a format of the test's own
      }
      if (i % 20 == 10 && i / 20 < rareLines) LogMessage(logChannel, "Reply to %s limited", rareAddress);
      clock.Advance(5);
    }
  };
  size_t before = 0;
  for (int s = 0; s < 120; ++s) {
    second("10.0.0.2", s % 15 == 0 ? 1 : 0);
    size_t now = LogText().size();
    EXPECT_LE(now - before, 16384u) << "second " << s;
    before = now;
  }
  EXPECT_EQ(CountLines("Reply to 10.0.0.2 limited"), 8u);
  EXPECT_GT(LinesHeldBack(), 100000);
  // Past its allowance a form is as common as the flood: of seven in one
  // second, five are written.
  second("10.0.0.3", 7);
  EXPECT_EQ(CountLines("Reply to 10.0.0.3 limited"), 5u);
}

TEST_F(LogBudgetTest, TheConfigurationIsNeverHeldBack) {
  std::string file;
  for (int i = 0; i < 1000; ++i)
    file += "BAN_ADDRESS: 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  WriteFile("KALVORN.CFG", file);
  Stdout([] { ReadConfig(); });
  EXPECT_EQ(CountLines("Server 10.0."), 1000u);
}

}  // namespace
