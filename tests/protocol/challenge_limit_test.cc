#include "protocol/challenge_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "protocol/dispatch.h"
#include "protocol/stats.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

std::vector<uint16_t> challengeKeys;  // the keys of the challenges sent

long RecordChallenge(const uint8_t* data, size_t length, const platform::Ipv4Address&) {
  if (length == INFO_REQUEST_SIZE) challengeKeys.push_back(ReadBig16(data + KEY_OFFSET));
  return static_cast<long>(length);
}

class ChallengeLimitTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    challengeKeys.clear();
    platform::SetSendHookForTesting(RecordChallenge);
    UseChallengeKeys({5000});
    gameList.limit = 4;
    server.ip = MakeIp(192, 0, 2, 10);
    server.port = platform::HostToNet16(27960);
  }
  void Heartbeat(const ServerAddress& from) { Deliver(Datagram(HEARTBEAT), from); }
  void Reply(uint16_t key, const ServerAddress& from) {
    Deliver(Datagram(GAMESVR_REPLY, key, 0, std::string("\0\0name", 7)), from);
  }
  void Deliver(const std::vector<uint8_t>& bytes, const ServerAddress& from) {
    HandleDatagram(bytes.data(), bytes.size(), from);
  }
  ServerAddress server;
};

TEST_F(ChallengeLimitTest, AFewWrongKeysAreForgivenAndTheThirdEndsTheVerification) {
  static const struct {
    int wrongKeys;
    bool listed;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    gameList.Clear();
    pendingList.Clear();
    ResetChallengeBudgetsForTesting();
    Heartbeat(server);
    for (int i = 0; i < c.wrongKeys; ++i) Reply(static_cast<uint16_t>(6000 + i), server);
    Reply(5000, server);
    EXPECT_EQ(gameList.Count(), c.listed ? 1 : 0) << c.wrongKeys << " wrong keys";
  }
  std::vector<std::string> lines = LogLines();
  EXPECT_EQ(lines[lines.size() - 2], "Verification of 192.0.2.10:27960 abandoned after 3 wrong keys");
  EXPECT_EQ(lines.back(), "Received unsolicited GAMESVR_REPLY");
}

TEST_F(ChallengeLimitTest, ChallengesBeyondTheFirstAreCountedPerAddress) {
  // Each step: heartbeats from these ports of the one address, and whether
  // each was challenged. SERVER_LIMIT is 4.
  static const struct {
    int advanceMs;
    std::vector<uint16_t> ports;
    std::vector<bool> challenged;
  } steps[] = {
      // Servers that start together are all challenged: first ones are free.
      {0, {1, 2, 3, 4, 5, 6}, {true, true, true, true, true, true}},
      // Lost challenges, asked again a minute later: each costs a token.
      {60000, {1, 2, 3, 4}, {true, true, true, true}},
      {0, {5}, {false}},
      // One token comes back every ten seconds.
      {10000, {5, 6}, {true, false}},
  };
  for (const auto& step : steps) {
    clock.Advance(static_cast<platform::Tick>(step.advanceMs));
    for (size_t i = 0; i < step.ports.size(); ++i) {
      ServerAddress from = server;
      from.port = platform::HostToNet16(step.ports[i]);
      size_t before = challengeKeys.size();
      Heartbeat(from);
      EXPECT_EQ(challengeKeys.size() > before, step.challenged[i]) << "port " << step.ports[i];
    }
  }
  EXPECT_EQ(stats.challengesWithheld, 2u);
  // Another address is not touched by this one's budget.
  ServerAddress other = server;
  other.ip = MakeIp(192, 0, 2, 11);
  size_t before = challengeKeys.size();
  Heartbeat(other);
  EXPECT_EQ(challengeKeys.size(), before + 1);
}

TEST_F(ChallengeLimitTest, ABlindGuesserGetsFewGuessesAnHour) {
  // As fast as it likes: every 10 ms a forged heartbeat and three guesses.
  gameList.limit = 15;
  logChannel.toFile = 0;
  UseChallengeKeys({4});  // never guessed: the guesses are counted, not lucky
  for (int step = 0; step < 360000; ++step) {
    clock.Advance(10);
    Heartbeat(server);
    for (uint16_t guess = 0; guess < 3; ++guess) Reply(static_cast<uint16_t>(1000 + step % 20000 * 3 + guess), server);
  }
  uint64_t guessesChecked = stats.droppedWrongKey;
  // Expected time to a forged listing: 65,532 keys over the guesses an hour.
  double hours = 65532.0 / static_cast<double>(guessesChecked);
  EXPECT_GT(hours, 24.0) << guessesChecked << " guesses in an hour";
  RecordProperty("guesses_per_hour", std::to_string(guessesChecked));
  EXPECT_EQ(gameList.Count(), 0);
}

}  // namespace
