#include "program/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/udp.h"
#include "registry/server_list.h"
#include "registry/state_file.h"

namespace {

class ServiceTest : public MasterTest {
 protected:
  // Reads a configuration with a reload interval of a minute while the
  // tick is 30 s below the wrap, so that the next reload time wraps.
  void SetUp() override {
    MasterTest::SetUp();
    WriteFile("KALVORN.CFG", "RELOAD_INTERVAL: 1\n");
    clock.now = 0xFFFFFFFFu - 30000;
    Stdout([] { ReadConfig(); });
  }
  // Readings of the configuration after `ms` more, by the service's timed
  // reload (no console) or by the console's check after a command.
  uint64_t ReadsAfter(platform::Tick ms, bool console) {
    clock.Advance(ms);
    uint64_t before = configReadCount;
    Stdout([&] { console ? ReloadIfDue() : ServiceTasks(true); });
    return configReadCount - before;
  }
};

// One reload a minute, however the tick wraps.
class ServiceReloadTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceReloadTest, TimedReloadsKeepTheirIntervalAcrossTheTickWrap) {
  bool console = GetParam();
  EXPECT_EQ(ReadsAfter(1000, console), 0u) << "a second after the reading";
  EXPECT_EQ(ReadsAfter(40000, console), 0u) << "past the wrap";
  EXPECT_EQ(ReadsAfter(20000, console), 1u) << "a minute after the reading";
  EXPECT_EQ(ReadsAfter(2000, console), 0u) << "two seconds after the reload";
  EXPECT_EQ(ReadsAfter(30000, console), 0u);
  EXPECT_EQ(ReadsAfter(30000, console), 1u) << "a minute after the reload";
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutConsole, ServiceReloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ConsoleCheck" : "NoConsole";
                         });

// At start-up the lines of the saved list and of the run-time bans come
// before the first prompt, and the channel keeps its prompt for the lines
// after them.
TEST_F(ServiceTest, StartUpLinesComeWithoutPromptsAndThePromptStays) {
  WriteFile(STATE_FILE_NAME, "not a state file\n");
  WriteFile("kalvorn.bans", "damaged\n");
  logChannel.echo = 1;
  logChannel.afterEcho = [] { std::printf("<prompt>"); };
  void (*prompt)() = logChannel.afterEcho;
  ClearLog();
  std::string printed = Stdout([] { StartService(); });
  StopService();
  EXPECT_NE(printed.find("Ignoring kalvorn.state"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'kalvorn.bans' is damaged"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("<prompt>"), std::string::npos) << printed;
  EXPECT_EQ(logChannel.afterEcho, prompt);
  EXPECT_EQ(Stdout([] { LogMessage(logChannel, "After start-up"); }), "12:34:56 After start-up\n<prompt>");
}

// The list is saved on the loop's timer: a minute after the last save when
// it changed since, and not at all when it did not.
TEST_F(ServiceTest, TheListIsSavedOnTheLoopsTimerOnlyWhenItChanged) {
  Stdout([] { StartService(); });
  ServerAddress address;
  platform::ParseAddress("10.0.0.1", &address.ip);
  address.port = platform::HostToNet16(27960);
  gameList.Add(address, clock.now, "saved", STATUS_ONLINE);
  auto passes = [this](platform::Tick ms) {
    clock.Advance(ms);
    Stdout([] { ServiceTasks(false); });
    // The slices and the write, then its outcome: a few passes at most.
    for (int pass = 0; pass < 10000 && (SavingState() || platform::WritesInFlight() > 0); ++pass) {
      Stdout([] { ServiceTasks(false); });
      if (platform::WritesInFlight() > 0) usleep(1000);
    }
  };
  passes(59000);
  EXPECT_FALSE(std::filesystem::exists(STATE_FILE_NAME)) << "before the minute";
  passes(1000);
  std::ifstream saved(STATE_FILE_NAME);
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("saved"), std::string::npos) << text;
  std::filesystem::remove(STATE_FILE_NAME);
  passes(60000);
  EXPECT_FALSE(std::filesystem::exists(STATE_FILE_NAME)) << "unchanged: not saved again";
  StopService();
}

}  // namespace
