#include "program/service.h"

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/settings.h"
#include "fakes/fakes.h"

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

}  // namespace
