/*
 * Checks the byte budget that limits what the master sends to one network. RecordingSend stands in
 * for the real send and notes each length in sentLengths, so Query can feed a datagram to
 * HandleDatagram and return the bytes of the whole answer, 0 when it was refused. The tests set
 * replyBurst and replyRate, spend the budget, and advance the clock to refill it. Budgets outlive
 * a query, so a test that needs a whole one again must reset them or let time pass.
 */
#include "protocol/reply_limit.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "protocol/dispatch.h"
#include "protocol/stats.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

std::vector<size_t> sentLengths;

// Reports the full length as sent, so the code under test sees success while nothing reaches the
// network.
long RecordingSend(const uint8_t*, size_t length, const platform::Ipv4Address&) {
  sentLengths.push_back(length);
  return static_cast<long>(length);
}

class ReplyLimitTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    sentLengths.clear();
    platform::SetSendHookForTesting(RecordingSend);
    client.ip = MakeIp(192, 0, 2, 7);
    client.port = platform::HostToNet16(5000);
  }
  // Bytes sent in answer to one query for every packet.
  size_t Query() {
    sentLengths.clear();
    std::vector<uint8_t> query = Datagram(QUERY, 1, ALL_PACKETS);
    Stdout([&] { HandleDatagram(query.data(), query.size(), client); });
    size_t bytes = 0;
    for (size_t length : sentLengths) bytes += length;
    return bytes;
  }
  void List(int servers) { ListServers(servers); }
  ServerAddress client;
};

TEST_F(ReplyLimitTest, AReplyOverTheBudgetIsNotSentAtAllAndTheBudgetRefills) {
  Settings.replyBurst = 2000;
  Settings.replyRate = 100;
  List(100);  // two packets, 722 bytes in all
  EXPECT_EQ(Query(), 722u);
  EXPECT_EQ(Query(), 722u);
  EXPECT_EQ(Query(), 0u);  // 556 bytes left: never a partial list
  EXPECT_EQ(Query(), 0u);
  EXPECT_EQ(stats.repliesLimited, 2u);
  // Logged once a minute per address.
  int limitedLines = 0;
  for (const std::string& line : LogLines()) limitedLines += line == "Reply to 192.0.2.7 limited";
  EXPECT_EQ(limitedLines, 1);

  // Refusals cost nothing: 556 + 200 = 756 covers one more reply and leaves 34. The 60 seconds
  // after that bring 6000 bytes, but the burst caps the budget at 2000.
  clock.Advance(2000);  // 200 more bytes: 756
  EXPECT_EQ(Query(), 722u);
  clock.Advance(60000);
  EXPECT_EQ(Query(), 722u);  // refilled to the burst, no more
  EXPECT_EQ(Query(), 722u);
  EXPECT_EQ(Query(), 0u);
  limitedLines = 0;
  for (const std::string& line : LogLines()) limitedLines += line == "Reply to 192.0.2.7 limited";
  EXPECT_EQ(limitedLines, 2);
}

TEST_F(ReplyLimitTest, TheDefaultsLetAClientFetchTheLargestListAtOnce) {
  Settings.packetSize = 2048;
  List(80000);  // cut at 255 packets, about half a megabyte
  size_t largest = Query();
  EXPECT_GT(largest, 500000u);
  EXPECT_EQ(Query(), largest);  // twice within the burst
  EXPECT_EQ(Query(), 0u);
  // 8 seconds at 65536 bytes give 524288, just above the 521980 bytes of the cut reply: one packet
  // of 2042 and 254 of 2047.
  clock.Advance(8000);  // 64 KiB a second
  EXPECT_EQ(Query(), largest);
}

TEST_F(ReplyLimitTest, ChallengesCountAndARateOfZeroTurnsTheLimitOff) {
  Settings.replyBurst = 1024;
  Settings.replyRate = 1;
  std::vector<uint8_t> heartbeat = Datagram(HEARTBEAT);
  for (uint16_t port = 1; port <= 70; ++port) {
    ServerAddress server = client;
    server.port = platform::HostToNet16(port);
    HandleDatagram(heartbeat.data(), heartbeat.size(), server);
  }
  // The port plays no part in choosing a budget, so 70 senders on one address share 1024 bytes: 60
  // challenges of 17 bytes make 1020 and the rest are refused. A refused heartbeat leaves no
  // pending entry either.
  EXPECT_EQ(sentLengths.size(), 1024u / 17);
  EXPECT_EQ(pendingList.Count(), 1024 / 17);

  Settings.replyRate = 0;
  List(100);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Query(), 722u);
}

TEST_F(ReplyLimitTest, ANetworkSharesOneBudgetAsThePrefixSays) {
  static const struct {
    int prefix;
    const char* other;
    bool shared;
  } cases[] = {
      {24, "192.0.2.99", true}, {24, "192.0.3.7", false}, {16, "192.0.3.7", true},
      {16, "192.1.2.7", false}, {32, "192.0.2.8", false}, {31, "192.0.2.6", true},
  };
  List(100);  // 722 bytes a reply
  Settings.replyBurst = 1024;
  Settings.replyRate = 1;
  for (const auto& c : cases) {
    // One reply leaves 302 of 1024 bytes, so an address that shares the budget gets nothing and
    // another gets its 722. The reset keeps that debt out of the next case.
    ResetReplyBudgetsForTesting();
    Settings.replyPrefix = static_cast<uint8_t>(c.prefix);
    ASSERT_EQ(Query(), 722u);
    ServerAddress victim = client;
    platform::ParseAddress(c.other, &client.ip);
    EXPECT_EQ(Query(), c.shared ? 0u : 722u) << "/" << c.prefix << " " << c.other;
    client = victim;
  }
}

TEST_F(ReplyLimitTest, NoNumberOfForgedSourcesRenewsAVictimsBudget) {
  List(100);
  Settings.replyBurst = 1024;
  Settings.replyRate = 1;
  ASSERT_EQ(Query(), 722u);  // the victim's network is in debt now
  logChannel.toFile = 0;
  std::vector<uint8_t> query = Datagram(QUERY, 1, ALL_PACKETS);
  // Three rounds over more networks than the table holds.
  Stdout([&] {
    for (uint32_t i = 0; i < 3 * (MAX_REPLY_BUDGETS + 1000); ++i) {
      ServerAddress forged;
      // Each n differs within the first three octets: 258 gives 20.1.2.1. The clock stands still,
      // so no debt is repaid, and the victim could get a fresh budget only if its entry were
      // evicted.
      uint32_t n = i % (MAX_REPLY_BUDGETS + 1000);
      forged.ip =
          MakeIp(static_cast<uint8_t>(20 + (n >> 16)), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 1);
      HandleDatagram(query.data(), query.size(), forged);
    }
  });
  logChannel.toFile = 1;
  EXPECT_EQ(ReplyBudgetCount(), MAX_REPLY_BUDGETS);
  EXPECT_EQ(Query(), 0u);
  EXPECT_LE(ReplyBudgetBytesAtMost(), 8u << 20);
}

TEST_F(ReplyLimitTest, ATableFullOfDebtorsRefusesNewNetworksUntilOneRefills) {
  List(100);
  Settings.replyBurst = 1024;
  Settings.replyRate = 1024;  // a debtor is whole again within a second
  logChannel.toFile = 0;
  std::vector<uint8_t> query = Datagram(QUERY, 1, ALL_PACKETS);
  Stdout([&] {
    for (uint32_t i = 0; i < MAX_REPLY_BUDGETS; ++i) {
      ServerAddress debtor;
      debtor.ip =
          MakeIp(static_cast<uint8_t>(20 + (i >> 16)), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1);
      HandleDatagram(query.data(), query.size(), debtor);
    }
  });
  logChannel.toFile = 1;
  EXPECT_EQ(stats.repliesSent, MAX_REPLY_BUDGETS);
  EXPECT_EQ(Query(), 0u);  // no room: refused, and said so
  EXPECT_EQ(LogLines().back(), "Reply to 192.0.2.7 limited");
  // The 722 bytes owed are back after about 0.71 seconds at 1024 a second, so by now a debtor's
  // entry can be dropped without forgiving anything.
  clock.Advance(1000);  // the oldest debtor has refilled and makes room
  EXPECT_EQ(Query(), 722u);
}

}  // namespace
