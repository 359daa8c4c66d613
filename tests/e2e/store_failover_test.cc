// The store without a single point: a primary with a replica, real
// redis-server and redis-sentinel processes on ports of their own, and a
// fake store for what a real one does not send on cue.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/fake_store.h"
#include "e2e/harness.h"

namespace {

const char* const GROUP = "kalvorn-store";

// Waits until redis-cli `args` on `server` prints `text`.
template <typename S>
bool WaitCli(const S& server, const std::vector<std::string>& args, const std::string& text) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    if (server.Cli(args).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ListConfig(const std::string& endpoints, const std::string& node, const std::string& more = "") {
  return "DEFAULT_PORT: {port}\nCLUSTER_STORE: " + endpoints + "\nCLUSTER_NODE: " + node + "\n" + more;
}

class StoreFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(REDIS, X_OK) != 0 || access(SENTINEL, X_OK) != 0) {
      FAIL() << "redis-server or redis-sentinel is not installed (scripts/install-deps.sh --test)";
    }
  }
};

TEST_F(StoreFailover, AReplicaListedFirstIsPassedOver) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  ASSERT_TRUE(WaitCli(replica, {"INFO", "replication"}, "master_link_status:up"));
  Master a(ListConfig(replica.Address() + ", " + primary.Address(), "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  EXPECT_NE(CtlText(a, {"status"}).find("cluster primary: " + primary.Address()), std::string::npos)
      << CtlText(a, {"status"});
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Written"));
  // Published to the primary, and copied from there.
  std::string key = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(WaitCli(primary, {"HGETALL", "kalvorn:kalvorn:node:a"}, key));
  EXPECT_TRUE(WaitCli(replica, {"HGETALL", "kalvorn:kalvorn:node:a"}, key));
  EXPECT_EQ(a.File("log2.txt").find("is away"), std::string::npos) << a.File("log2.txt");
}

// The sentinel listed second: the first one is down. The primary killed,
// the sentinel promotes the replica, and every master follows it and
// goes on sharing, having said the store away at most once.
TEST_F(StoreFailover, ASentinelFailoverIsFollowed) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  ASSERT_TRUE(WaitCli(replica, {"INFO", "replication"}, "master_link_status:up"));
  Sentinel sentinel(GROUP, primary.Port(), 1, 1000);
  ASSERT_TRUE(WaitCli(sentinel, {"SENTINEL", "replicas", GROUP}, std::to_string(replica.Port())));
  std::string endpoints = "127.0.0.1:" + std::to_string(Master::FreePort()) + " " + sentinel.Address();
  std::string more = std::string("CLUSTER_SENTINEL_MASTER: ") + GROUP + "\n";
  Master a(ListConfig(endpoints, "a", more), {}, Input::DevNull);
  Master b(ListConfig(endpoints, "b", more), {}, Input::DevNull);
  for (Master* m : {&a, &b}) {
    ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
    EXPECT_NE(CtlText(*m, {"status"}).find("cluster primary: " + primary.Address()), std::string::npos);
  }
  ASSERT_TRUE(WaitServing(a));
  UdpPeer before("127.0.0.1");
  ASSERT_TRUE(Announce(a, before, "Before"));
  ASSERT_TRUE(WaitCtl(b, {"list"}, "Before"));
  // Copied to the replica before the primary goes: then nothing is lost.
  ASSERT_TRUE(WaitCli(replica, {"HGETALL", "kalvorn:kalvorn:node:a"}, std::to_string(before.port())));

  primary.Kill();
  for (Master* m : {&a, &b}) {
    EXPECT_TRUE(WaitCtl(*m, {"status"}, "cluster primary: " + replica.Address())) << CtlText(*m, {"status"});
    EXPECT_TRUE(WaitCtl(*m, {"status"}, "following"));
  }
  UdpPeer after("127.0.0.1");
  ASSERT_TRUE(Announce(a, after, "After"));
  EXPECT_TRUE(WaitCtl(b, {"list"}, "After")) << CtlText(b, {"status"});
  EXPECT_NE(CtlText(b, {"list"}).find("Before"), std::string::npos);
  for (Master* m : {&a, &b}) {
    EXPECT_LE(Count(m->File("log2.txt"), "is away"), 1) << m->File("log2.txt");
    EXPECT_EQ(Count(m->File("log2.txt"), "primary " + replica.Address()), 1) << m->File("log2.txt");
  }
}

// A user of the store's access lists, with its password: the default
// user is off, so nothing but AUTH with both gets in.
TEST_F(StoreFailover, AStoreUserIsSentWithItsPassword) {
  // The rights docs/cluster.md gives the masters' user: no more.
  Store store("", {"--user", "default", "off", "--user", "kalvorn", "on", ">user-secret", "~kalvorn:*", "+@read",
                   "+@write", "+@stream", "+@keyspace", "+ping", "+role"});
  Master a(Config(store, "a", "CLUSTER_USER: kalvorn\nCLUSTER_PASSWORD: user-secret\n"), {}, Input::DevNull);
  EXPECT_TRUE(WaitCtl(a, {"status"}, "following")) << CtlText(a, {"status"});
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Allowed"));
  EXPECT_TRUE(WaitMetric(a, "kalvorn_cluster_changes_sent_total", 1));
  Master b(Config(store, "b", "CLUSTER_USER: someone\nCLUSTER_PASSWORD: user-secret\n"), {}, Input::DevNull);
  EXPECT_TRUE(WaitCtl(b, {"status"}, "away: it refused the password"));
  for (Master* m : {&a, &b}) {
    for (const std::string& seen : {CtlText(*m, {"status"}), m->File("log2.txt"), m->Output()}) {
      EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    }
  }
}

// A primary made a replica refuses writes: the master finds the primary
// again, after the usual pause, and says so once.
TEST_F(StoreFailover, AReadOnlyReplyFindsThePrimaryAgain) {
  FakeStore store([](const std::vector<std::string>& command, int connection) -> std::string {
    if (connection == 1 && (command[0] == "ZADD" || command[0] == "HSET")) {
      return "-READONLY You can't write against a read only replica.\r\n";
    }
    return "";
  });
  Master a(Config(store, "a"), {}, Input::DevNull);
  EXPECT_TRUE(a.WaitFor("is away: it is a replica now (READONLY)"));
  EXPECT_TRUE(WaitCtl(a, {"status"}, "following"));
  EXPECT_GE(store.Connections(), 2);
  EXPECT_GE(store.Received("ROLE", 2), 1) << "the primary is found again on the new connection";
  EXPECT_EQ(Count(a.File("log2.txt"), "is away"), 1) << a.File("log2.txt");
}

// Sentinels that cannot answer are asked again with the back-off of any
// failed connection, not on every watch of a link that works.
TEST_F(StoreFailover, SentinelsThatDoNotAnswerAreNotDialledAtTheWatchPace) {
  FakeStore sentinel([](const std::vector<std::string>& command, int) -> std::string {
    return command[0] == "SENTINEL" ? "-ERR no such master\r\n" : "";
  });
  Master a(ListConfig(sentinel.Address(), "a", std::string("CLUSTER_SENTINEL_MASTER: ") + GROUP + "\n"), {},
           Input::DevNull);
  EXPECT_TRUE(a.WaitFor("no primary found"));
  // The watch asks every 50 ms: 60 connections in these 3 s without the
  // back-off; with it, the search's and the watch's retries at 1, 2 s...
  int before = sentinel.Connections();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LE(sentinel.Connections() - before, 8);
}

// A proxy in front of the store may not know ROLE: whatever it answers,
// short of asking for a password, it is taken at its word that it writes.
TEST_F(StoreFailover, AStoreThatDoesNotKnowRoleIsTakenAtItsWord) {
  for (const char* answer : {"-ERR unknown command 'ROLE'\r\n", ":1\r\n", "+OK\r\n"}) {
    FakeStore store([answer](const std::vector<std::string>& command, int) -> std::string {
      return command[0] == "ROLE" ? answer : "";
    });
    Master a(Config(store, "a"), {}, Input::DevNull);
    EXPECT_TRUE(WaitCtl(a, {"status"}, "following")) << answer << CtlText(a, {"status"});
    EXPECT_EQ(store.Connections(), 1) << answer;
  }
}

}  // namespace
