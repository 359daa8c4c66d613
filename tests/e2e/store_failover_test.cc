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
#include "e2e/fake_sentinel.h"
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

// A master finding the store through the (fake) `sentinel`.
template <typename Sentinel>
std::string SentinelConfig(const Sentinel& sentinel, const std::string& node) {
  return ListConfig(sentinel.Address(), node, std::string("CLUSTER_SENTINEL_MASTER: ") + GROUP + "\n");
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
                   "+@write", "+@stream", "+@keyspace", "+ping", "+role", "+eval"});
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
  Master a(SentinelConfig(sentinel, "a"), {}, Input::DevNull);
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

// How a sentinel names a replica of `group` in the events of a failover.
std::string ReplicaEvent(const Store& replica, const std::string& group, const Store& primary) {
  std::string port = std::to_string(replica.Port());
  return "slave " + replica.Address() + " 127.0.0.1 " + port + " @ " + group + " 127.0.0.1 " +
         std::to_string(primary.Port());
}

// Once the replica is in step and `a` follows the primary, listening to
// the sentinel: the replica made a primary by hand and its promotion told
// as a sentinel tells it, until `a` uses it.
void FollowReplicaEarly(Master& a, FakeSentinel& sentinel, Store& replica, const Store& primary) {
  ASSERT_TRUE(WaitCli(replica, {"INFO", "replication"}, "master_link_status:up"));
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  ASSERT_TRUE(sentinel.WaitSubscribed());
  replica.Cli({"REPLICAOF", "NO", "ONE"});
  sentinel.Publish("+promoted-slave", ReplicaEvent(replica, GROUP, primary));
  ASSERT_TRUE(WaitCtl(a, {"status"}, "cluster primary: " + replica.Address())) << CtlText(a, {"status"});
}

// The calls of `command` `store` has executed.
int Calls(const Store& store, const std::string& command) {
  std::string stats = store.Cli({"INFO", "commandstats"});
  size_t at = stats.find("cmdstat_" + command + ":calls=");
  return at == std::string::npos ? 0 : std::stoi(stats.substr(at + 15 + command.size()));
}

// The sentinel that leads a failover says which replica it promotes before
// it names it as the primary (a second or so later): the master follows
// the replica once its ROLE says master, while the sentinel still names
// the old primary. Events of another group or out of shape are passed
// over without a question to what they name; a replica named is asked its
// ROLE, and nothing is written to it while it is a replica.
TEST_F(StoreFailover, APromotedReplicaIsFollowedBeforeTheSentinelsNameIt) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  Store stranger;  // a primary, but of no group of ours
  ASSERT_TRUE(WaitCli(replica, {"INFO", "replication"}, "master_link_status:up"));
  FakeSentinel sentinel(primary.Address());
  Master a(SentinelConfig(sentinel, "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  ASSERT_TRUE(sentinel.WaitSubscribed());

  std::string strangerPort = std::to_string(stranger.Port());
  const std::vector<std::pair<std::string, std::string>> passedOver = {
      {"+selected-slave", ReplicaEvent(stranger, "another-group", primary)},
      {"+switch-master", "another-group 127.0.0.1 " + std::to_string(primary.Port()) + " 127.0.0.1 " + strangerPort},
      {"+promoted-slave", ReplicaEvent(stranger, GROUP, primary) + " and more"},
      {"+promoted-slave", "slave " + stranger.Address() + " 127.0.0.1 " + strangerPort + " @ " + GROUP},
      {"+sdown", ReplicaEvent(stranger, GROUP, primary)},
      {"+switch-master", std::string(GROUP) + " 127.0.0.1 1 127.0.0.1 " + strangerPort + "\x1b[2J"},
  };
  for (const auto& [channel, payload] : passedOver) sentinel.Publish(channel, payload);
  // The watch asks the sentinel every 50 ms: a few questions on, the
  // events have long been read.
  int asked = sentinel.Received("SENTINEL");
  for (int waited = 0; sentinel.Received("SENTINEL") < asked + 4 && waited < PATIENCE_MS; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Calls(stranger, "role"), 0) << "an event not of ours made a question";

  // The replica chosen, still a replica: asked, and not taken.
  sentinel.Publish("+selected-slave", ReplicaEvent(replica, GROUP, primary));
  for (int waited = 0; Calls(replica, "role") < 3 && waited < PATIENCE_MS; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(Calls(replica, "role"), 3);
  EXPECT_NE(CtlText(a, {"status"}).find("cluster primary: " + primary.Address()), std::string::npos);

  // Promoted: followed, while the sentinel still names the old primary.
  replica.Cli({"REPLICAOF", "NO", "ONE"});
  sentinel.Publish("+failover-state-wait-promotion", ReplicaEvent(replica, GROUP, primary));
  EXPECT_TRUE(WaitCtl(a, {"status"}, "cluster primary: " + replica.Address())) << CtlText(a, {"status"});
  EXPECT_TRUE(WaitCtl(a, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Early"));
  EXPECT_TRUE(WaitCli(replica, {"HGETALL", "kalvorn:kalvorn:node:a"}, std::to_string(server.port())));
  // The sentinel names it at last: nothing more to do.
  sentinel.Name(replica.Address());
  sentinel.Publish("+switch-master", std::string(GROUP) + " 127.0.0.1 " + std::to_string(primary.Port()) +
                                         " 127.0.0.1 " + std::to_string(replica.Port()));
  asked = sentinel.Received("SENTINEL");
  for (int waited = 0; sentinel.Received("SENTINEL") < asked + 4 && waited < PATIENCE_MS; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = a.File("log2.txt");
  EXPECT_EQ(Count(log, "primary " + replica.Address()), 1) << log;
  EXPECT_EQ(Count(log, "primary " + stranger.Address()), 0) << log;
  EXPECT_EQ(Count(log, "is away"), 0) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// A replica that said master during a failover the sentinels then gave
// up: they go on naming the old primary, which still writes. A master that
// followed the replica early must come back to the primary the sentinels
// name once the failover's time is over, or it writes to one primary while
// a master started since writes to the other, for good.
TEST_F(StoreFailover, AnEarlyFollowTheSentinelsNeverConfirmIsLeft) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  FakeSentinel sentinel(primary.Address());
  Master a(SentinelConfig(sentinel, "a"), {}, Input::DevNull);
  ASSERT_NO_FATAL_FAILURE(FollowReplicaEarly(a, sentinel, replica, primary));

  // The failover is given up: the sentinel names the old primary still.
  Master b(SentinelConfig(sentinel, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster primary: " + primary.Address())) << CtlText(b, {"status"});
  // Past the 10 s a candidate is asked for, with room to spare.
  EXPECT_TRUE(WaitCtl(a, {"status"}, "cluster primary: " + primary.Address())) << CtlText(a, {"status"});
}

// After a replica was followed early and the sentinels named it too, they
// move the primary back to the old one with no event heard (this master's
// link to them was down, or the event was lost): the watch must follow, as
// it follows any new name, while the old one still takes writes.
TEST_F(StoreFailover, AMoveBackAfterAnEarlyFollowIsFollowedByTheWatch) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  FakeSentinel sentinel(primary.Address());
  Master a(SentinelConfig(sentinel, "a"), {}, Input::DevNull);
  ASSERT_NO_FATAL_FAILURE(FollowReplicaEarly(a, sentinel, replica, primary));
  sentinel.Name(replica.Address());
  int asked = sentinel.Received("SENTINEL");
  for (int waited = 0; sentinel.Received("SENTINEL") < asked + 4 && waited < PATIENCE_MS; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Back to the first: it is a primary again, named by the sentinels alone.
  sentinel.Name(primary.Address());
  EXPECT_TRUE(WaitCtl(a, {"status"}, "cluster primary: " + primary.Address())) << CtlText(a, {"status"});
}

// A sentinel that will not be subscribed to is asked as before, and not
// asked to subscribe again.
TEST_F(StoreFailover, ASentinelRefusingSubscribeIsStillAsked) {
  Store primary;
  Store replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.Port())});
  ASSERT_TRUE(WaitCli(replica, {"INFO", "replication"}, "master_link_status:up"));
  FakeSentinel sentinel(primary.Address(), true);
  Master a(SentinelConfig(sentinel, "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  replica.Cli({"REPLICAOF", "NO", "ONE"});
  sentinel.Name(replica.Address());
  EXPECT_TRUE(WaitCtl(a, {"status"}, "cluster primary: " + replica.Address())) << CtlText(a, {"status"});
  EXPECT_EQ(sentinel.Received("SUBSCRIBE"), 1);
}

}  // namespace
