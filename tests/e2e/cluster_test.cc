// Several masters sharing one list through a real redis-server on a port of
// its own, with no persistence, ended by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/fake_store.h"
#include "e2e/harness.h"

namespace {

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing store is a failure, not a pass: the cluster would go untested.
    if (access(REDIS, X_OK) != 0) FAIL() << "redis-server is not installed (scripts/install-deps.sh --test)";
  }
};

TEST_F(Cluster, AServerAnnouncedToOneMasterIsListedByTheOthers) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  Master c(Config(store, "c"), {}, Input::DevNull);
  for (Master* m : {&a, &b, &c}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));  // its UDP port is bound before a server announces itself
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Alpha"));
  std::string entry = "\"name\":\"Alpha\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(server.port());
  for (Master* m : {&b, &c}) {
    EXPECT_TRUE(WaitCtl(*m, {"list", "--json"}, entry)) << CtlText(*m, {"list", "--json"});
    EXPECT_NE(CtlText(*m, {"list", "--json"}).find("\"node\":\"a\""), std::string::npos);
    // Answered to clients with the rest of the list.
    EXPECT_TRUE(WaitServing(*m));
  }
  EXPECT_NE(CtlText(a, {"list"}).find(" a\n"), std::string::npos) << CtlText(a, {"list"});
  std::string status = CtlText(b, {"status"});
  EXPECT_NE(status.find("cluster: " + store.Address() + " as b, following"), std::string::npos) << status;
  EXPECT_NE(status.find("cluster servers: 0 verified here, 1 by other masters"), std::string::npos) << status;
  EXPECT_NE(status.find("cluster node: a, last heard of "), std::string::npos) << status;
  std::string metrics = CtlText(b, {"stats", "--prometheus"});
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_store_up"), 1);
  EXPECT_GE(Metric(metrics, "kalvorn_cluster_changes_received_total"), 1);
  EXPECT_GE(Metric(CtlText(a, {"stats", "--prometheus"}), "kalvorn_cluster_changes_sent_total"), 1);
}

TEST_F(Cluster, AKilledMastersServersStayUntilTheirTimeOut) {
  Store store;
  Master a(Config(store, "a", "TIMEOUT: 5\n"), {}, Input::DevNull);
  Master b(Config(store, "b", "TIMEOUT: 5\n"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));  // its UDP port is bound before a server announces itself
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Doomed"));
  ASSERT_TRUE(WaitCtl(b, {"list"}, "Doomed"));
  a.Signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  EXPECT_NE(CtlText(b, {"list"}).find("Doomed"), std::string::npos) << "gone from b as soon as a died";
  // A master drops what has timed out when traffic comes: a query asks.
  bool expired = false;
  for (int waited = 0; waited < PATIENCE_MS && !expired; waited += 100) {
    WaitServing(b);
    expired = CtlText(b, {"list"}).find("Doomed") == std::string::npos;
    if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(expired);
  auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_GE(gone.count(), 3000) << "expired " << gone.count() << " ms after a was killed; TIMEOUT is 5 s";
}

TEST_F(Cluster, AStoppedStoreHoldsUpNoQueryAndNoHeartbeat) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));  // its UDP port is bound before a server announces itself
  UdpPeer known("127.0.0.1");
  ASSERT_TRUE(Announce(a, known, "Known"));
  ASSERT_TRUE(WaitCtl(b, {"list"}, "Known"));
  store.Signal(SIGSTOP);
  // Queries are answered and heartbeats admitted while the store is stopped.
  EXPECT_TRUE(WaitServing(b));
  UdpPeer fresh("127.0.0.1");
  EXPECT_TRUE(Announce(b, fresh, "Fresh"));
  EXPECT_NE(CtlText(b, {"list"}).find("Known"), std::string::npos);
  // Left after a while, said once on standard error, and shown.
  EXPECT_TRUE(b.WaitFor("cluster store " + store.Address() + " is away: no answer for 5 s"));
  EXPECT_TRUE(WaitCtl(b, {"status"}, "away"));
  store.Signal(SIGCONT);
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
  EXPECT_TRUE(WaitCtl(a, {"list"}, "Fresh")) << "published once the store was back";
  EXPECT_EQ(Count(b.Output(), "is away"), 1) << b.Output();
}

TEST_F(Cluster, AMasterCatchesUpWhenTheStoreComesBack) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));  // its UDP port is bound before a server announces itself
  UdpPeer before("127.0.0.1");
  ASSERT_TRUE(Announce(a, before, "Before"));
  ASSERT_TRUE(WaitCtl(b, {"list"}, "Before"));
  store.Kill();
  ASSERT_TRUE(WaitCtl(b, {"status"}, "away"));
  UdpPeer during("127.0.0.1");
  ASSERT_TRUE(Announce(a, during, "During"));
  EXPECT_NE(CtlText(b, {"list"}).find("Before"), std::string::npos) << "b serves what it had";
  store.Start();  // empty, as a restarted store without persistence is
  EXPECT_TRUE(WaitCtl(b, {"list"}, "During")) << CtlText(b, {"status"});
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
  EXPECT_GE(Metric(CtlText(b, {"stats", "--prometheus"}), "kalvorn_cluster_reconnects_total"), 1);
}

TEST_F(Cluster, AWrongPasswordIsSaidAndNeverShown) {
  Store store("right-secret");
  Master b(Config(store, "b", "CLUSTER_PASSWORD: wrong-secret\n"), {}, Input::DevNull);
  EXPECT_TRUE(b.WaitFor("is away: it refused the password"));
  EXPECT_TRUE(WaitServing(b));
  EXPECT_TRUE(WaitCtl(b, {"status"}, "away: it refused the password"));
  std::string status = CtlText(b, {"status"});
  for (const std::string& seen : {status, CtlText(b, {"stats", "--prometheus"}), b.File("log2.txt"), b.Output()}) {
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  }
  // The right one is taken on a reload.
  b.WriteFile("KALVORN.CFG", Config(store, "b", "CLUSTER_PASSWORD: right-secret\n"));
  CtlText(b, {"reload"});
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
  b.Signal(SIGTERM);
  ASSERT_EQ(b.WaitExit(), 0);
  EXPECT_EQ(b.File("kalvorn.state").find("secret"), std::string::npos);
  EXPECT_EQ(b.File("log2.txt").find("secret"), std::string::npos);
}

TEST_F(Cluster, GarbageAndBannedAddressesFromTheStoreAreNotListed) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b", "BAN_ADDRESS: 127.0.0.*\n"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));  // its UDP port is bound before a server announces itself
  const std::string changes = "kalvorn:kalvorn:changes";
  for (const std::vector<std::string>& garbage : std::vector<std::vector<std::string>>{
           {"XADD", changes, "*", "n", "x", "a", "not-an-address", "s", "1", "h", "1", "m", "x"},
           {"XADD", changes, "*", "n", "x", "a", "10.1.1.1:0", "s", "1", "h", "1", "m", "x"},
           {"XADD", changes, "*", "n", "x", "a", "10.1.1.1:27960", "s", "-5", "h", "zz", "m", "x"},
           {"XADD", changes, "*", "n", "x\x01", "a", "10.1.1.1:27960", "s", "1", "h", "1", "m", "x"},
           {"XADD", changes, "*", "garbage", "only"}}) {
    store.Cli(garbage);
  }
  UdpPeer banned("127.0.0.1");
  ASSERT_TRUE(Announce(a, banned, "Banned"));
  // The ban covers every loopback server here: b lists none of them.
  std::string metrics;
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    metrics = CtlText(b, {"stats", "--prometheus"});
    if (Metric(metrics, "kalvorn_cluster_changes_rejected_total") >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(Metric(metrics, "kalvorn_cluster_changes_rejected_total"), 6) << metrics;
  std::string list = CtlText(b, {"list"});
  EXPECT_EQ(list.find("Banned"), std::string::npos) << list;
  EXPECT_EQ(list.find("10.1.1.1"), std::string::npos) << list;
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
}

// A master's name from the store is shown as names are: UTF-8 as it is,
// and neither a bidirectional override nor a C1 control reaches the
// terminal.
TEST_F(Cluster, NodeNamesFromTheStoreAreShownPrintable) {
  Store store;
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  std::string now = std::to_string(std::time(nullptr));
  store.Cli({"XADD", "kalvorn:kalvorn:changes", "*", "n", "x\u202Ey\xc2\x9b\u00e9", "a", "10.7.7.7:27960", "s", now,
             "h", now, "m", "Far"});
  ASSERT_TRUE(WaitCtl(b, {"list"}, "10.7.7.7")) << CtlText(b, {"list"});
  std::string list = CtlText(b, {"list"});
  std::string status = CtlText(b, {"status"});
  EXPECT_NE(list.find(" x?y?\u00e9\n"), std::string::npos) << list;
  EXPECT_NE(status.find("\ncluster node: x?y?\u00e9, last heard of "), std::string::npos) << status;
  for (const std::string& seen : {list, status}) {
    EXPECT_EQ(seen.find("\u202E"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\xc2\x9b"), std::string::npos) << seen;
  }
}

// A word forged in the store reaches no terminal and no file raw: an
// origin that is no master's name, a glob with a C1 control and a bidi
// override, and a ban dated 2100 (which nothing later could lift) are
// refused; a reason is kept as plain ASCII.
TEST_F(Cluster, ForgedWordsAreRefusedAndNothingRawReachesTheLog) {
  Store store;
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  const std::string changes = "kalvorn:kalvorn:changes";
  std::string now = std::to_string(static_cast<long long>(time(nullptr)) * 1000);
  for (const std::vector<std::string>& forged : std::vector<std::vector<std::string>>{
           {"XADD", changes, "*", "k", "address", "p", "127.0.5.1", "w", "ban", "t", now, "o",
            "Z\xc2\x9b"
            "2J\xe2\x80\xae",
            "r", ""},
           {"XADD", changes, "*", "k", "name", "p", "*\xc2\x9b\xe2\x80\xae*", "w", "ban", "t", now, "o", "x", "r", ""},
           {"XADD", changes, "*", "k", "address", "p", "127.0.5.3", "w", "ban", "t", "4102444800000", "o", "x", "r",
            ""},
           {"XADD", changes, "*", "k", "address", "p", "127.0.5.2", "w", "ban", "t", now, "o", "x", "r",
            "reason \xc2\x9b"
            "31m \xe2\x80\xaeRTL \x9b"
            "0m"}}) {
    store.Cli(forged);
  }
  ASSERT_TRUE(WaitCtl(b, {"bans"}, "127.0.5.2")) << CtlText(b, {"bans"});
  EXPECT_TRUE(WaitMetric(b, "kalvorn_cluster_changes_rejected_total", 3));
  std::string bans = CtlText(b, {"bans"});
  EXPECT_NE(bans.find("on master x: reason ??31m ???RTL ?0m\n"), std::string::npos) << bans;
  b.Signal(SIGTERM);
  ASSERT_EQ(b.WaitExit(), 0);
  for (const std::string& seen : {bans, b.File("log2.txt"), b.File("kalvorn.bans")}) {
    EXPECT_EQ(seen.find("\x9b"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\xe2\x80\xae"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("127.0.5.1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("127.0.5.3"), std::string::npos) << seen;
  }
}

// ---- a store that misbehaves ----

TEST(ClusterFaults, AReplyNobodyAskedForIsRefusedSaidOnceAndSurvived) {
  // Every connection's third read of the stream is followed by a reply no
  // command asked for.
  std::atomic<int> reads[64] = {};
  FakeStore store([&](const std::vector<std::string>& command, int connection) {
    if (command[0] == "XREAD" && ++reads[connection % 64] == 3) return std::string("*-1\r\n+OK\r\n");
    return std::string();
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitMetric(b, "kalvorn_cluster_replies_refused_total", 2));
  EXPECT_TRUE(WaitServing(b));
  EXPECT_GE(store.Connections(), 2);
  EXPECT_EQ(Count(b.File("log2.txt"), "Cluster store " + store.Address() + " sent "), 1) << b.File("log2.txt");
  EXPECT_EQ(Count(b.Output(), "is away"), 1) << b.Output();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.WaitExit(), 0);
}

TEST(ClusterFaults, RepliesPastTheirBoundsAreRefusedBeforeTheyAreKept) {
  std::atomic<bool> go{false};
  std::atomic<int> huge{0};
  FakeStore store([&](const std::vector<std::string>& command, int) {
    if (command[0] != "XREAD" || !go) return std::string();
    // 4,194,304 integers (16 MB), then a 200 MB string.
    if (++huge == 1) return std::string("*4194304\r\n{repeat 4194304}:1\r\n");
    if (huge == 2) return std::string("$209715200\r\n{repeat 209715200}x");
    return std::string();
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  long before = ResidentKb(b.pid());
  go = true;
  ASSERT_TRUE(WaitMetric(b, "kalvorn_cluster_replies_refused_total", 2));
  EXPECT_TRUE(WaitServing(b));
  long grown = ResidentKb(b.pid()) - before;
  EXPECT_LT(grown, 32 * 1024) << "grew by " << grown << " kB";
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
}

TEST(ClusterFaults, StoreTextIsNeverWrittenRaw) {
  const std::string forged = "ERR x\n04:04:04 Server 6.6.6.6:27960 online\x1b[2J";
  std::atomic<int> reads{0};
  FakeStore store([&](const std::vector<std::string>& command, int) {
    if (command[0] != "XREAD") return std::string();
    ++reads;
    if (reads == 2) return std::string(1, '-').append(forged).append("\r\n");      // an answer
    if (reads == 4) return std::string("*-1\r\n-").append(forged).append("\r\n");  // and one nobody asked for
    return std::string();
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(b.WaitFor("is away"));
  ASSERT_TRUE(WaitMetric(b, "kalvorn_cluster_replies_refused_total", 1));
  for (const std::string& seen : {b.File("log2.txt"), b.Output(), CtlText(b, {"status"})}) {
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\n04:04:04 Server 6.6.6.6"), std::string::npos) << seen;
  }
}

TEST(ClusterFaults, AStoreRefusingOnlyReadsIsTriedWithGrowingPausesAndSaidOnce) {
  FakeStore store([](const std::vector<std::string>& command, int) {
    return command[0] == "XREAD" ? std::string("-ERR unknown command 'XREAD'\r\n") : std::string();
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(b.WaitFor("is away"));
  ASSERT_TRUE(WaitServing(b));
  UdpPeer own("127.0.0.1");
  ASSERT_TRUE(Announce(b, own, "Own"));
  auto start = std::chrono::steady_clock::now();
  int first = store.Connections();
  // Pauses of 1, 2, 4, 8 s: three more connections take at least 7 s (and
  // a loop would have made them in 3).
  for (int waited = 0; waited < 4 * PATIENCE_MS && store.Connections() < first + 3; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(store.Connections(), first + 3);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(took.count(), 5000);
  EXPECT_EQ(Count(b.Output(), "is away"), 1) << b.Output();
  EXPECT_LE(Count(b.File("log2.txt"), "Cluster store " + store.Address() + " "), 2) << b.File("log2.txt");
  // Its one server was published once, on one connection: the others found
  // the store holding it.
  EXPECT_EQ(store.Received("HSET"), 1);
  EXPECT_EQ(store.Received("HSET", store.Connections()), 0);
}

// Every form of CLUSTER_STORE the master cannot use is said, by the
// program itself, both by --check-config and by a reload of a running
// master, which then has no cluster.
TEST(ClusterConfig, EveryBadStoreFormIsSaidByCheckConfigAndByReload) {
  const std::string tail = " is not an IPv4 address:port or a socket path: the master has no cluster";
  const struct {
    std::string form;
    std::string said;
  } cases[] = {
      {"localhost:42300", "'localhost:42300'" + tail},
      {"127.0.0.1", "'127.0.0.1'" + tail},
      {"127.0.0.1:0", "'127.0.0.1:0'" + tail},
      {"127.0.0.1:65536", "'127.0.0.1:65536'" + tail},
      {"127.1:6379", "'127.1:6379'" + tail},
      {"redis://127.0.0.1:6379", "'redis://127.0.0.1:6379'" + tail},
      {"127.0.0.1:6379, localhost:6380", "'localhost:6380' in '127.0.0.1:6379, localhost:6380'" + tail},
      {"/a,/b,/c,/d,/e,/f,/g,/h,/i,/j,/k,/l,/m,/n,/o,/p,/q", "more than 16 endpoints: the master has no cluster"},
  };
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  const std::string base = "DEFAULT_PORT: " + std::to_string(master.port()) + "\n";
  for (const auto& c : cases) {
    master.WriteFile("KALVORN.CFG", base + "CLUSTER_STORE: " + c.form + "\n");
    Finished check = RunProgram(KALVORN_BINARY, {"--check-config"}, master.Folder());
    EXPECT_EQ(check.status, 1) << c.form;
    EXPECT_NE(check.output.find("KALVORN.CFG:2: CLUSTER_STORE: " + c.said + "\n"), std::string::npos) << c.form << "\n"
                                                                                                      << check.output;
    Finished reload = Ctl(master, {"reload"});
    EXPECT_NE(reload.status, 0) << c.form << "\n" << reload.output;
    EXPECT_NE(reload.output.find("CLUSTER_STORE: " + c.said), std::string::npos) << c.form << "\n" << reload.output;
  }
  EXPECT_TRUE(WaitServing(master)) << "a bad store stopped the master";
}

TEST(ClusterFaults, APasswordLineLongerThanOneReadIsRefusedWholeAndNeverShown) {
  FakeStore store;
  std::string password = std::string(120, 'p') + "-the-secret";
  Master b(Config(store, "b", "CLUSTER_PASSWORD: " + password + "\n"), {}, Input::DevNull);
  ASSERT_TRUE(b.WaitForFile("log2.txt", "CLUSTER_PASSWORD longer than"));
  EXPECT_TRUE(WaitServing(b));
  std::string reload = CtlText(b, {"reload"});
  std::string check = RunProgram(KALVORN_BINARY, {"--check-config"}, b.Folder()).output;
  EXPECT_NE(check.find("CLUSTER_PASSWORD"), std::string::npos) << check;
  for (const std::string& seen : {b.File("log2.txt"), b.Output(), reload, check, CtlText(b, {"status"})}) {
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("ppppp"), std::string::npos) << seen;
  }
  EXPECT_EQ(store.Received("AUTH"), 0) << "no part of the password is sent";
}

// A CLUSTER_STORE the master cannot use is said at start-up on the console
// and in the log, once, in the words --check-config and reload use.
TEST(ClusterFaults, ABadStoreIsSaidAtStartUpInTheWordsOfCheckConfig) {
  struct Case {
    std::string store;
    std::string said;
  } const cases[] = {
      {"localhost:6379", "'localhost:6379' is not an IPv4 address:port or a socket path: the master has no cluster"},
      {"127.0.0.1:6379, 127.0.0.1",
       "'127.0.0.1' in '127.0.0.1:6379, 127.0.0.1' is not an IPv4 address:port or a socket path: the master has no "
       "cluster"},
      {"/s1,/s2,/s3,/s4,/s5,/s6,/s7,/s8,/s9,/s10,/s11,/s12,/s13,/s14,/s15,/s16,/s17",
       "more than 16 endpoints: the master has no cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    const std::string sentence = "CLUSTER_STORE: " + c.said;
    Master b("DEFAULT_PORT: {port}\nCLUSTER_STORE: " + c.store + "\nCLUSTER_NODE: b\n", {}, Input::DevNull);
    EXPECT_TRUE(b.WaitFor("kalvorn: " + sentence + "\n")) << b.Output();
    EXPECT_TRUE(WaitServing(b));
    std::string check = RunProgram(KALVORN_BINARY, {"--check-config"}, b.Folder()).output;
    EXPECT_NE(check.find(sentence), std::string::npos) << check;
    EXPECT_NE(CtlText(b, {"reload"}).find(sentence), std::string::npos);
    EXPECT_NE(CtlText(b, {"status"}).find("away: " + c.said + "\n"), std::string::npos) << CtlText(b, {"status"});
    // A reload of the same settings says nothing again.
    EXPECT_EQ(Count(b.Output(), sentence), 1) << b.Output();
    EXPECT_EQ(Count(b.File("log2.txt"), sentence), 1) << b.File("log2.txt");
  }
}

// ---- a real store holding what no master wrote ----

TEST_F(Cluster, KeysOfTheWrongTypeAreSkippedAndSharingGoesOn) {
  Store store;
  std::string now = std::to_string(std::time(nullptr));
  store.Cli({"ZADD", "kalvorn:kalvorn:nodes", now, "evil"});
  store.Cli({"SET", "kalvorn:kalvorn:node:evil", "x"});
  store.Cli({"ZADD", "kalvorn:kalvorn:nodes", now, "bad\x1bname"});
  Master a(Config(store, "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Shared"));
  Master b(Config(store, "b"), {}, Input::DevNull);  // joins with the bad keys in its snapshot
  EXPECT_TRUE(WaitCtl(b, {"list"}, "Shared")) << CtlText(b, {"status"});
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
  EXPECT_GE(Metric(CtlText(b, {"stats", "--prometheus"}), "kalvorn_cluster_keys_skipped_total"), 1);
  EXPECT_EQ(Metric(CtlText(b, {"stats", "--prometheus"}), "kalvorn_cluster_reconnects_total"), 0);
}

// A field past the string bound, in the snapshot and in the stream (the
// catch-up's last change included), costs its entry and nothing else.
TEST_F(Cluster, AnOversizedFieldIsRejectedAndSharingGoesOn) {
  Store store;
  std::string now = std::to_string(std::time(nullptr));
  const std::string big(5000, 'r');
  const std::string changes = "kalvorn:kalvorn:changes";
  store.Cli({"HSET", "kalvorn:kalvorn:moderation", "address 1.2.3.4", "ban\t" + now + "000\tnodeZ\t" + big});
  store.Cli({"ZADD", "kalvorn:kalvorn:nodes", now, "far"});
  store.Cli({"HSET", "kalvorn:kalvorn:node:far", "10.1.1.1:27960", now + " " + now + " " + big});
  store.Cli({"XADD", changes, "*", "k", "address", "p", "1.2.3.5", "w", "ban", "t", "1", "o", "nodeZ", "r", big});
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following")) << CtlText(*m, {"status"});
  EXPECT_TRUE(WaitMetric(b, "kalvorn_cluster_changes_rejected_total", 2));
  store.Cli({"XADD", changes, "*", "n", "x", "a", "10.1.1.2:27960", "s", now, "h", now, "m", big});
  EXPECT_TRUE(WaitMetric(b, "kalvorn_cluster_changes_rejected_total", 3));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Shared"));
  EXPECT_TRUE(WaitCtl(b, {"list"}, "Shared")) << CtlText(b, {"status"});
  std::string metrics = CtlText(b, {"stats", "--prometheus"});
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_reconnects_total"), 0) << metrics;
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_replies_refused_total"), 0) << metrics;
  EXPECT_EQ(CtlText(b, {"list"}).find("10.1.1."), std::string::npos);
}

TEST_F(Cluster, AFullNodeTableStillLearnsANewMaster) {
  Store store;
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  std::string now = std::to_string(std::time(nullptr));
  std::vector<std::vector<std::string>> ghosts;
  for (int i = 0; i < 300; ++i) {
    std::string where = "10.9." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200) + ":27960";
    ghosts.push_back({"XADD", "kalvorn:kalvorn:changes", "*", "n", "ghost" + std::to_string(i), "a", where, "s", now,
                      "h", now, "m", "g"});
  }
  store.Pipeline(ghosts);
  ASSERT_TRUE(b.WaitForFile("log2.txt", "Cluster node table is full"));
  Master a(Config(store, "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(a, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Newcomer"));
  EXPECT_TRUE(WaitCtl(b, {"list"}, "Newcomer"));
  EXPECT_EQ(Count(b.File("log2.txt"), "Cluster node table is full"), 1);
}

TEST_F(Cluster, TimesOutOfRangeAreRejectedBeforeAnyArithmetic) {
  Store store;
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  const std::string huge = "999999999999999999";
  store.Cli({"XADD", "kalvorn:kalvorn:changes", "*", "n", "x", "a", "10.1.1.1:27960", "s", huge, "h", huge, "m", "x"});
  store.Cli({"XADD", "kalvorn:kalvorn:changes", "*", "n", "x", "a", "10.1.1.2:27960", "s", "1", "h", "1", "m", "x"});
  EXPECT_TRUE(WaitMetric(b, "kalvorn_cluster_changes_rejected_total", 2));
  EXPECT_TRUE(WaitServing(b));
  EXPECT_EQ(CtlText(b, {"list"}).find("10.1.1."), std::string::npos);
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
}

// ---- learning at any size ----

// A master joining a cluster whose store holds 74,000 servers, heard over
// the last four minutes as heartbeats spread, answers every query while it takes
// them in. The bound here is a guard far above the goal (p99 20 ms, in
// bench/run-cluster-join.sh) and far below the outage a quadratic
// placement made (over 30 s).
TEST_F(Cluster, AMasterJoiningSeventyFourThousandServersKeepsAnswering) {
  constexpr int SERVERS = 74000;
  Store store;
  int64_t now = std::time(nullptr);
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < SERVERS; i += 1000) {
    std::vector<std::string> hset = {"HSET", "kalvorn:kalvorn:node:far"};
    for (int k = i; k < std::min(SERVERS, i + 1000); ++k) {
      hset.push_back("10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 255) + "." +
                     std::to_string(k & 255) + ":27960");
      // Spread over 240 s: none expires while the test runs.
      std::string heard = std::to_string(now - (k * 7919) % 240);
      hset.push_back(heard + " " + heard + " s" + std::to_string(k));
    }
    commands.push_back(hset);
  }
  commands.push_back({"ZADD", "kalvorn:kalvorn:nodes", std::to_string(now), "far"});
  store.Pipeline(commands);
  Master b(Config(store, "b"), {}, Input::DevNull);
  UdpPeer client;
  std::vector<long long> latencies;
  bool held = false;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0;
       i < 20000 && !held && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4 * PATIENCE_MS);
       ++i) {
    auto sent = std::chrono::steady_clock::now();
    client.Send(b.port(), Datagram(3, 0, 1));
    // Until the first answer the port may not be bound yet: asked again.
    bool answered = !client.Receive(latencies.empty() ? 20 : 5000).empty();
    if (latencies.empty() && !answered) continue;
    ASSERT_TRUE(answered) << "query " << i << " unanswered";
    latencies.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
    client.ReceiveAll(2);
    if (i % 25 == 24)
      held = CtlText(b, {"status"}).find(std::to_string(SERVERS) + " by other masters") != std::string::npos;
  }
  ASSERT_TRUE(held) << CtlText(b, {"status"}) << CtlText(b, {"stats", "--prometheus"});
  std::sort(latencies.begin(), latencies.end());
  long long p99 = latencies[latencies.size() * 99 / 100], most = latencies.back();
  RecordProperty("p99_us", std::to_string(p99));
  std::printf("join at %d: %zu queries, p99 %lld us, max %lld us\n", SERVERS, latencies.size(), p99, most);
  EXPECT_LT(most, 1000000) << "a query waited " << most << " us";
}

}  // namespace

// ---- the masters' health ----

// Milliseconds since `from`.
long Since(std::chrono::steady_clock::time_point from) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

// Waits until b's /status.json holds `text`.
bool WaitStatusJson(uint16_t httpPort, const std::string& text) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    if (HttpGet(httpPort, "/status.json").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The whole seconds since NODE's last beat, from a status answer; -1 if absent.
long BeatAge(const std::string& status, const std::string& node) {
  std::string lead = "cluster master: " + node + ", live, last beat ";
  size_t at = status.find(lead);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + lead.size(), nullptr, 10);
}

TEST_F(Cluster, AMasterWithoutServersIsSeenAndWhenKilledGoesSilentThenGone) {
  Store store;
  uint16_t httpPort = Master::FreePort();
  Master a(Config(store, "a", "TIMEOUT: 5\n"), {}, Input::DevNull);
  Master b(Config(store, "b", "TIMEOUT: 5\nMETRICS_PORT: " + std::to_string(httpPort) + "\n"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, live, last beat ")) << Ctl(b, {"status"}).output;
  ASSERT_TRUE(WaitCtl(a, {"status"}, "cluster master: b, live")) << Ctl(a, {"status"}).output;
  std::string metrics = Ctl(b, {"stats", "--prometheus"}).output;
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_masters{state=\"live\"}"), 1) << metrics;
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_masters{state=\"gone\"}"), 0) << metrics;
  // On a busy machine a's last beat may be well before the kill: b's own
  // word on its age, read just before, bounds when gone may come.
  auto asked = std::chrono::steady_clock::now();
  long beatAge = BeatAge(Ctl(b, {"status"}).output, "a");
  ASSERT_GE(beatAge, 0);
  a.Signal(SIGKILL);
  EXPECT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, silent"));
  ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, gone")) << Ctl(b, {"status"}).output;
  // Not before its time-out: the figure against TIMEOUT + 1 s is measured in bench/.
  EXPECT_GE(Since(asked), 5000 - (beatAge + 1) * 1000) << "gone too soon; TIMEOUT is 5 s";
  EXPECT_EQ(Metric(Ctl(b, {"stats", "--prometheus"}).output, "kalvorn_cluster_masters{state=\"gone\"}"), 1);
  EXPECT_TRUE(WaitStatusJson(httpPort, "\"masters\":[{\"name\":\"a\",\"state\":\"gone\",\"last_beat_ms\":"))
      << HttpGet(httpPort, "/status.json");
  std::string log = b.File("log2.txt");
  for (const char* line : {"Cluster master a joined", "Cluster master a is silent", "Cluster master a is gone"}) {
    EXPECT_EQ(Count(log, line), 1) << line << "\n" << log;
  }
}

TEST_F(Cluster, AMasterThatQuitsIsSeenToHaveLeftAndToComeBack) {
  Store store;
  uint16_t httpPort = Master::FreePort();
  Master b(Config(store, "b", "METRICS_PORT: " + std::to_string(httpPort) + "\n"), {}, Input::DevNull);
  std::string folder;
  {
    Master a(Config(store, "a"), {}, Input::DevNull);
    ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, live"));
    a.Signal(SIGTERM);
    ASSERT_EQ(a.WaitExit(), 0);
  }
  // TIMEOUT is 180 s: only the word a left in the store says it in time.
  ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, left")) << Ctl(b, {"status"}).output;
  EXPECT_TRUE(WaitStatusJson(httpPort, "\"masters\":[{\"name\":\"a\",\"state\":\"left\",\"last_beat_ms\":"))
      << HttpGet(httpPort, "/status.json");
  Master again(Config(store, "a"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "cluster master: a, live")) << Ctl(b, {"status"}).output;
  std::string log = b.File("log2.txt");
  for (const char* line : {"Cluster master a joined", "Cluster master a left", "Cluster master a is back"}) {
    EXPECT_EQ(Count(log, line), 1) << line << "\n" << log;
  }
  EXPECT_EQ(Count(log, "Cluster master a is silent"), 0) << log;
}

TEST_F(Cluster, AStoreAskingForAPasswordSaysSetClusterPasswordOnce) {
  Store store("asked-for");
  Master b(Config(store, "b"), {}, Input::DevNull);
  EXPECT_TRUE(b.WaitFor("it asks for a password: set CLUSTER_PASSWORD"));
  EXPECT_TRUE(WaitCtl(b, {"status"}, "away: it asks for a password: set CLUSTER_PASSWORD"));
  ASSERT_TRUE(WaitMetric(b, "kalvorn_cluster_reconnects_total", 2));  // tried again, and not said again
  EXPECT_EQ(Count(b.File("log2.txt"), "set CLUSTER_PASSWORD"), 1) << b.File("log2.txt");
  EXPECT_EQ(Count(b.Output(), "set CLUSTER_PASSWORD"), 1) << b.Output();
}

TEST_F(Cluster, TwoLiveMastersWithOneNameBothSaySoAndTheLaterPublishesNothing) {
  Store store;
  Master first(Config(store, "same"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(first, {"status"}, "following"));
  Master later(Config(store, "same"), {}, Input::DevNull);
  const std::string taken = "CLUSTER_NODE same is used by another live master";
  EXPECT_TRUE(later.WaitFor(taken + ": this master publishes nothing while the other is seen beating, or until "
                                    "it is renamed"));
  EXPECT_TRUE(WaitCtl(later, {"status"}, "cluster warning: " + taken + ": this master publishes"));
  EXPECT_TRUE(first.WaitFor(taken + ", started later: that one publishes nothing until it is renamed"));
  EXPECT_TRUE(WaitCtl(first, {"status"}, "cluster warning: " + taken + ", started later"));
  // The later one's servers stay its own; the first goes on sharing.
  ASSERT_TRUE(WaitServing(later));
  UdpPeer held("127.0.0.1");
  ASSERT_TRUE(Announce(later, held, "Held"));
  long sent = Metric(Ctl(later, {"stats", "--prometheus"}).output, "kalvorn_cluster_changes_sent_total");
  // Renamed, it publishes what it holds.
  later.WriteFile("KALVORN.CFG", Config(store, "renamed"));
  Ctl(later, {"reload"}).output;
  ASSERT_TRUE(WaitCtl(later, {"status"}, "as renamed, following"));
  Master reader(Config(store, "reader"), {}, Input::DevNull);
  EXPECT_TRUE(WaitCtl(reader, {"list"}, "Held")) << Ctl(reader, {"list"}).output;
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(Count(later.File("log2.txt"), taken), 1) << later.File("log2.txt");
  EXPECT_EQ(Count(first.File("log2.txt"), taken), 1) << first.File("log2.txt");
  // The later one renamed, its mark under this name stands still: the
  // first's warning goes.
  EXPECT_TRUE(WaitCtl(first, {"status"}, "cluster warning", false)) << CtlText(first, {"status"});
}

// A master yields to another under its name only while that one is seen
// beating: a mark forged into the store, or a twin that died, silences it
// for a few beats, never for good.
TEST_F(Cluster, AMasterYieldsToItsNameOnlyWhileTheOtherIsSeenBeating) {
  enum class Other { kForgedMark, kKilledTwin };
  const std::string taken = "CLUSTER_NODE same is used by another live master: this master publishes nothing";
  const std::string again =
      "CLUSTER_NODE same: the other master under this name is no longer seen beating: this master publishes again";
  for (Other other : {Other::kForgedMark, Other::kKilledTwin}) {
    SCOPED_TRACE(other == Other::kForgedMark ? "a forged mark" : "a twin killed");
    Store store;
    Master reader(Config(store, "reader"), {}, Input::DevNull);
    std::unique_ptr<Master> twin;
    if (other == Other::kKilledTwin) {
      twin = std::make_unique<Master>(Config(store, "same"), std::vector<std::string>{}, Input::DevNull);
      ASSERT_TRUE(WaitCtl(*twin, {"status"}, "following"));
    }
    Master same(Config(store, "same"), {}, Input::DevNull);
    ASSERT_TRUE(WaitCtl(same, {"status"}, "following"));
    if (other == Other::kForgedMark) {
      // Once this master's own mark is there, one of the earliest session
      // there can be, written once.
      bool marked = false;
      for (int waited = 0; waited < PATIENCE_MS && !marked; waited += 50) {
        marked = store.Cli({"GET", "kalvorn:kalvorn:mark:same"}).find(':') != std::string::npos;
        if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(marked);
      store.Cli({"SET", "kalvorn:kalvorn:mark:same", "1:1", "EX", "3600"});
    }
    ASSERT_TRUE(same.WaitFor(taken)) << same.Output();
    if (twin) twin->Signal(SIGKILL);
    ASSERT_TRUE(same.WaitFor(again)) << same.Output();
    EXPECT_TRUE(WaitCtl(same, {"status"}, "cluster warning", false)) << CtlText(same, {"status"});
    ASSERT_TRUE(WaitServing(same));
    UdpPeer server("127.0.0.1");
    ASSERT_TRUE(Announce(same, server, "Spoken"));
    EXPECT_TRUE(WaitCtl(reader, {"list"}, "Spoken")) << CtlText(reader, {"list"});
    EXPECT_EQ(Count(same.File("log2.txt"), again), 1) << same.File("log2.txt");
  }
}

// Every metric the shipped alert rules and dashboard name is one a master
// in a cluster, with its HTTP listener on, really serves: a renamed metric
// would otherwise leave a rule that never fires and an empty panel.
TEST_F(Cluster, EveryMetricTheAlertsAndTheDashboardNameIsServed) {
  Store store;
  uint16_t httpPort = Master::FreePort();
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b", "METRICS_PORT: " + std::to_string(httpPort) + "\n"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Alpha"));
  ASSERT_TRUE(WaitCtl(b, {"stats", "--prometheus"}, "kalvorn_cluster_master_last_heard_timestamp_seconds{node=\"a\"}"));
  std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/metrics";
  std::string metrics = RunProgram("/usr/bin/python3",
                                   {"-c", "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen('" + url +
                                              "').read().decode())"},
                                   b.Folder())
                            .output;
  ASSERT_NE(metrics.find("kalvorn_build_info"), std::string::npos) << metrics;
  int named = 0;
  for (const char* file : {"contrib/prometheus/kalvorn-alerts.yml", "contrib/grafana/kalvorn-dashboard.json"}) {
    std::ifstream in(std::string(KALVORN_SOURCE_DIR) + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << file;
    std::regex name("kalvorn_[a-z0-9_]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
      std::string metric = it->str();
      ++named;
      bool served = metrics.find("\n" + metric + " ") != std::string::npos ||
                    metrics.find("\n" + metric + "{") != std::string::npos;
      EXPECT_TRUE(served) << file << " names " << metric << ", which /metrics does not serve";
    }
  }
  EXPECT_GE(named, 20);
  // The cluster's HELP texts are true of what they show: the lag stands
  // still while the store is away, and a rejection has more than one cause.
  for (const char* help :
       {"# HELP kalvorn_cluster_lag_seconds How late the last change from another master was applied; it stands "
        "still while the store is out of reach (see kalvorn_cluster_store_up).\n",
        "# HELP kalvorn_cluster_changes_rejected_total Changes from the store ignored: malformed, banned, or over a "
        "limit.\n"}) {
    EXPECT_NE(metrics.find(help), std::string::npos) << help;
  }
}

// ---- moderation across the cluster ----

// Whether `server` is in `master`'s list, by its address and port.
bool Lists(Master& master, UdpPeer& server) {
  return CtlText(master, {"list", "--json"}).find("\"port\":" + std::to_string(server.port())) != std::string::npos;
}

// Waits until every one of `masters` lists `server` (or, with `listed`
// false, none does).
bool WaitListed(const std::vector<Master*>& masters, UdpPeer& server, bool listed = true) {
  for (Master* m : masters) {
    bool done = false;
    for (int waited = 0; waited < PATIENCE_MS && !done; waited += 50) {
      done = Lists(*m, server) == listed;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) return false;
  }
  return true;
}

TEST_F(Cluster, BansUnbansNameBansAndRemovalsGivenOnOneMasterHoldOnEvery) {
  Store store;
  // a refuses by a name of its own file what b verifies: a says so.
  Master a(Config(store, "a", "BAN_NAME: Shady*\n"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  Master c(Config(store, "c"), {}, Input::DevNull);
  for (Master* m : {&a, &b, &c}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(b));
  UdpPeer spammer("127.0.0.21"), cheat("127.0.0.1"), removed("127.0.0.1"), shady("127.0.0.1");
  ASSERT_TRUE(Announce(b, spammer, "Spam"));
  ASSERT_TRUE(Announce(b, cheat, "Cheat Arena"));
  ASSERT_TRUE(Announce(b, removed, "Removed"));
  ASSERT_TRUE(Announce(b, shady, "Shady Place"));
  for (UdpPeer* s : {&spammer, &cheat, &removed}) ASSERT_TRUE(WaitListed({&a, &c}, *s));
  ASSERT_TRUE(WaitListed({&c}, shady));
  EXPECT_FALSE(Lists(a, shady));
  EXPECT_TRUE(WaitCtl(a, {"why", shady.Text()}, ": its name matches BAN_NAME Shady*; verified by master b"))
      << CtlText(a, {"why", shady.Text()});
  EXPECT_TRUE(WaitCtl(c, {"why", shady.Text()}, "verified by master b")) << CtlText(c, {"why", shady.Text()});

  // A ban on a: in force on b and c, which say where it came from.
  ASSERT_EQ(CtlText(a, {"ban", "127.0.0.21", "--reason", "spam wave"}), "Banned 127.0.0.21: 1 servers dropped.\n");
  EXPECT_TRUE(WaitListed({&b, &c}, spammer, false));
  EXPECT_TRUE(WaitCtl(c, {"why", spammer.Text()}, "banned by 127.0.0.21 (reason spam wave), given on master a at "))
      << CtlText(c, {"why", spammer.Text()});
  EXPECT_NE(CtlText(b, {"bans"}).find("127.0.0.21  run time, since "), std::string::npos) << CtlText(b, {"bans"});
  EXPECT_NE(CtlText(b, {"bans"}).find(" on master a: spam wave\n"), std::string::npos) << CtlText(b, {"bans"});
  EXPECT_NE(CtlText(a, {"bans"}).find("name Shady*  file, this master only\n"), std::string::npos);
  EXPECT_TRUE(b.WaitForFile("log2.txt", "Ban 127.0.0.21 given on master a"));
  // Lifted on c: lifted on a and b, and the server comes back when it beats.
  ASSERT_EQ(CtlText(c, {"unban", "127.0.0.21"}), "Unbanned 127.0.0.21.\n");
  for (Master* m : {&a, &b}) EXPECT_TRUE(WaitCtl(*m, {"bans"}, "127.0.0.21", false)) << CtlText(*m, {"bans"});
  ASSERT_TRUE(Announce(b, spammer, "Spam"));
  EXPECT_TRUE(WaitListed({&a, &c}, spammer));

  // A name ban on c.
  ASSERT_EQ(CtlText(c, {"ban", "--name", "Cheat*"}), "Banned the name Cheat*: 1 servers dropped.\n");
  EXPECT_TRUE(WaitListed({&a, &b}, cheat, false));
  EXPECT_TRUE(WaitCtl(b, {"bans"}, "name Cheat*  run time, since ")) << CtlText(b, {"bans"});
  EXPECT_TRUE(WaitCtl(b, {"why", cheat.Text()}, ": its name matches BAN_NAME Cheat*, given on master c at "))
      << CtlText(b, {"why", cheat.Text()});

  // A removal on a of a server b verified: gone everywhere, its hash too.
  ASSERT_EQ(CtlText(a, {"remove", removed.Text()}), "Removed " + removed.Text() + ".\n");
  EXPECT_TRUE(WaitListed({&b, &c}, removed, false));
  EXPECT_TRUE(WaitCtl(b, {"why", removed.Text()}, "removed by an operator on master a at "))
      << CtlText(b, {"why", removed.Text()});
  Master late(Config(store, "late"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(late, {"status"}, "following"));
  EXPECT_TRUE(WaitListed({&late}, spammer));
  EXPECT_FALSE(Lists(late, removed)) << "a master joining later learned a removed server";
  EXPECT_NE(CtlText(late, {"bans"}).find("name Cheat*"), std::string::npos) << CtlText(late, {"bans"});
  // Until it heartbeats and is verified again.
  ASSERT_TRUE(Announce(b, removed, "Removed"));
  EXPECT_TRUE(WaitListed({&a, &c, &late}, removed));
}

TEST_F(Cluster, ModerationSurvivesAStoreRestartedEmptyAndOneGivenWhileItWasAway) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_EQ(Ctl(a, {"ban", "10.9.*.*", "--reason", "before"}).status, 0);
  ASSERT_EQ(Ctl(a, {"ban", "--name", "Old*"}).status, 0);
  ASSERT_TRUE(WaitCtl(b, {"bans"}, "name Old*"));
  store.Kill();
  ASSERT_TRUE(WaitCtl(b, {"status"}, "away"));
  // Given while the store is away: published when it is back.
  ASSERT_EQ(Ctl(b, {"ban", "10.8.*.*", "--reason", "during"}).status, 0);
  store.Start();  // empty
  EXPECT_TRUE(WaitCtl(a, {"bans"}, "10.8.*.*")) << CtlText(a, {"bans"});
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  // A master joining the emptied store learns all three.
  Master c(Config(store, "c"), {}, Input::DevNull);
  for (const char* ban : {"10.9.*.*", "name Old*", "10.8.*.*"}) {
    EXPECT_TRUE(WaitCtl(c, {"bans"}, ban)) << ban << "\n" << CtlText(c, {"bans"});
  }
  // And words given after it, on any master, reach the others.
  ASSERT_EQ(Ctl(c, {"unban", "10.9.*.*"}).status, 0);
  ASSERT_EQ(Ctl(b, {"unban", "--name", "Old*"}).status, 0);
  for (Master* m : {&a, &b, &c}) {
    EXPECT_TRUE(WaitCtl(*m, {"bans"}, "10.9.*.*", false)) << CtlText(*m, {"bans"});
    EXPECT_TRUE(WaitCtl(*m, {"bans"}, "Old*", false)) << CtlText(*m, {"bans"});
  }
  ASSERT_TRUE(WaitServing(a));
  UdpPeer server("127.0.0.1");
  ASSERT_TRUE(Announce(a, server, "Doomed"));
  ASSERT_TRUE(WaitListed({&b, &c}, server));
  ASSERT_EQ(Ctl(c, {"remove", server.Text()}).status, 0);
  EXPECT_TRUE(WaitListed({&a, &b}, server, false));
  // Each master keeps what it holds across its own restart.
  a.Signal(SIGTERM);
  ASSERT_EQ(a.WaitExit(), 0);
  EXPECT_NE(a.File("kalvorn.bans").find("address\t10.8.*.*\t"), std::string::npos) << a.File("kalvorn.bans");
  EXPECT_NE(a.File("kalvorn.bans").find("\tduring\tb\n"), std::string::npos) << a.File("kalvorn.bans");
}

// Waits until `args` on `store` prints `text` (redis-cli's own output).
bool WaitStore(const Store& store, const std::vector<std::string>& args, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  while (store.Cli(args) != text) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A server a ban dropped leaves the hash of the master that verified it,
// whichever master gave the ban: a master joining after the ban is lifted
// does not learn it back.
TEST_F(Cluster, AServerABanDroppedLeavesItsVerifiersHashAndIsNotLearnedBack) {
  Store store;
  Master a(Config(store, "a"), {}, Input::DevNull);
  Master b(Config(store, "b"), {}, Input::DevNull);
  for (Master* m : {&a, &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(a));
  UdpPeer byAddress("127.0.0.22"), byName("127.0.0.1"), byVerifier("127.0.0.23");
  ASSERT_TRUE(Announce(a, byAddress, "Plain"));
  ASSERT_TRUE(Announce(a, byName, "Rogue Arena"));
  ASSERT_TRUE(Announce(a, byVerifier, "Own"));
  const std::string hash = "kalvorn:kalvorn:node:a";
  for (UdpPeer* s : {&byAddress, &byName, &byVerifier}) {
    ASSERT_TRUE(WaitListed({&b}, *s));
    ASSERT_TRUE(WaitStore(store, {"HEXISTS", hash, s->Text()}, "1\n")) << s->Text();
  }
  const std::vector<std::vector<std::string>> bans = {
      {"b", "127.0.0.22"}, {"b", "--name", "Rogue*"}, {"a", "127.0.0.23"}};
  for (const auto& ban : bans) {
    std::vector<std::string> args = {"ban"};
    args.insert(args.end(), ban.begin() + 1, ban.end());
    ASSERT_EQ(Ctl(ban[0] == "a" ? a : b, args).status, 0) << ban[1];
  }
  for (UdpPeer* s : {&byAddress, &byName, &byVerifier}) {
    EXPECT_TRUE(WaitListed({&a, &b}, *s, false)) << s->Text();
    EXPECT_TRUE(WaitStore(store, {"HEXISTS", hash, s->Text()}, "0\n")) << s->Text() << " stays in a's hash";
  }
  for (const auto& ban : bans) {
    std::vector<std::string> args = {"unban"};
    args.insert(args.end(), ban.begin() + 1, ban.end());
    ASSERT_EQ(Ctl(ban[0] == "a" ? a : b, args).status, 0) << ban[1];
  }
  for (Master* m : {&a, &b}) EXPECT_TRUE(WaitCtl(*m, {"bans"}, "127.0.0.2", false)) << CtlText(*m, {"bans"});
  Master late(Config(store, "late"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(late, {"status"}, "following"));
  for (UdpPeer* s : {&byAddress, &byName, &byVerifier}) {
    EXPECT_FALSE(Lists(late, *s)) << s->Text() << ": a master joining later learned a server a ban dropped";
  }
  // Verified again, it is shared again.
  ASSERT_TRUE(Announce(a, byVerifier, "Own"));
  EXPECT_TRUE(WaitListed({&b, &late}, byVerifier));
}

// `why` tells of a removal after the master asked restarts, whichever
// master gave it: the catch-up reads back from the store who removed the
// server, and when.
TEST_F(Cluster, WhyTellsOfARemovalAfterTheMasterRestarts) {
  Store store;
  const std::string folder = TempFolder("removal");
  Master b(Config(store, "b"), {}, Input::DevNull);
  auto a = std::make_unique<Master>(Config(store, "a"), std::vector<std::string>{}, Input::DevNull, folder);
  for (Master* m : {a.get(), &b}) ASSERT_TRUE(WaitCtl(*m, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(b));
  UdpPeer byA("127.0.0.24"), byB("127.0.0.24");
  ASSERT_TRUE(Announce(b, byA, "Removed on a"));
  ASSERT_TRUE(Announce(b, byB, "Removed on b"));
  ASSERT_TRUE(WaitListed({a.get()}, byA));
  ASSERT_TRUE(WaitListed({a.get()}, byB));
  ASSERT_EQ(Ctl(*a, {"remove", byA.Text()}).status, 0);
  ASSERT_EQ(Ctl(b, {"remove", byB.Text()}).status, 0);
  ASSERT_TRUE(WaitListed({a.get()}, byB, false));
  a->Signal(SIGTERM);
  ASSERT_EQ(a->WaitExit(), 0);
  a = std::make_unique<Master>(Config(store, "a"), std::vector<std::string>{}, Input::DevNull, folder);
  ASSERT_TRUE(WaitCtl(*a, {"status"}, "following"));
  const std::vector<std::pair<UdpPeer*, std::string>> cases = {{&byA, "a"}, {&byB, "b"}};
  for (const auto& [server, origin] : cases) {
    EXPECT_TRUE(WaitCtl(*a, {"why", server->Text()}, "removed by an operator on master " + origin + " at "))
        << CtlText(*a, {"why", server->Text()});
  }
  // Asked for the address, every port removed is told.
  std::string whole = CtlText(*a, {"why", "127.0.0.24"});
  EXPECT_EQ(Count(whole, ": removed by an operator on master "), 2) << whole;
  EXPECT_EQ(whole.find("never heard"), std::string::npos) << whole;
  a.reset();
  std::filesystem::remove_all(folder);
}

// A store holding more bans than the run-time table takes (65,536): the
// master joining it says so once, in the log and in status, keeps
// answering, and says it no more once the table has room.
TEST_F(Cluster, MoreBansThanTheTableHoldsAreSaidOnceAndTheMasterStaysSound) {
  Store store;
  const std::string hash = "kalvorn:kalvorn:moderation";
  const std::string now = std::to_string(static_cast<long long>(time(nullptr)) * 1000);
  std::vector<std::vector<std::string>> words;
  for (int i = 0; i < 70000; ++i) {
    if (i % 2 == 0) {
      std::string pattern =
          "10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
      words.push_back({"HSET", hash, "address " + pattern, "ban\t" + now + "\tx\tflood"});
    } else {
      words.push_back({"HSET", hash, "name flood" + std::to_string(i) + "*", "ban\t" + now + "\tx\t"});
    }
  }
  store.Pipeline(words);
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(b));
  const std::string full = "the run-time ban table is full (65536 bans)";
  EXPECT_TRUE(WaitCtl(b, {"status"}, "cluster warning: " + full)) << CtlText(b, {"status"});
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  ASSERT_TRUE(WaitServing(b)) << "the master stopped answering";
  EXPECT_EQ(Count(b.File("log2.txt"), full), 1) << "said more than once";
  EXPECT_GE(Metric(CtlText(b, {"stats", "--prometheus"}), "kalvorn_cluster_changes_rejected_total"), 70000 - 65536);
  // Room again: no longer said.
  std::string held = CtlText(b, {"bans"});
  held = held.substr(0, held.find("  run time"));
  std::vector<std::string> unban = {"unban"};
  if (held.starts_with("name ")) unban = {"unban", "--name", held.substr(5)};
  if (!held.starts_with("name ")) unban.push_back(held);
  ASSERT_EQ(Ctl(b, unban).status, 0) << held;
  EXPECT_TRUE(WaitCtl(b, {"status"}, full, false)) << CtlText(b, {"status"});
}

// Liftings and removals older than a day are pruned from the store's
// moderation hash while the masters only follow (no catch-up reads them),
// a scan at a time; bans and recent words stay.
TEST_F(Cluster, WordsThatNoLongerMatterArePrunedFromTheStoreWhileMastersFollow) {
  Store store;
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  const std::string hash = "kalvorn:kalvorn:moderation";
  const long long nowMs = static_cast<long long>(time(nullptr)) * 1000;
  const std::string now = std::to_string(nowMs), old = std::to_string(nowMs - 25LL * 3600 * 1000);
  std::vector<std::vector<std::string>> words = {
      {"HSET", hash, "address 10.2.2.2", "ban\t" + old + "\tx\tkept"},
      {"HSET", hash, "address 10.3.3.3", "unban\t" + now + "\tx\t"},
      {"HSET", hash, "remove 10.3.3.3:5", "remove\t" + now + "\tx\t"},
      {"HSET", hash, "name old*", "unban\t" + old + "\tx\t"},
  };
  // More than one scan's worth of old liftings and removals.
  for (int i = 0; i < 3000; ++i) {
    std::string address = "10.4." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
    words.push_back({"HSET", hash, "address " + address, "unban\t" + old + "\tx\t"});
    words.push_back({"HSET", hash, "remove " + address + ":7", "remove\t" + old + "\tx\t"});
  }
  store.Pipeline(words);
  EXPECT_TRUE(WaitStore(store, {"HLEN", hash}, "3\n")) << store.Cli({"HLEN", hash});
  for (const char* kept : {"address 10.2.2.2", "address 10.3.3.3", "remove 10.3.3.3:5"}) {
    EXPECT_EQ(store.Cli({"HEXISTS", hash, kept}), "1\n") << kept;
  }
}

// A word judged to no longer matter is deleted from the moderation hash
// only while the hash still holds it: a ban another master wrote over it
// just after the scan, which this master never reads (the stream here is
// empty, as when the word comes late or cannot be taken), stays. The fake
// store keeps the hash, and runs the one script a master sends as the
// store would.
TEST(ClusterFaults, PruningNeverDeletesANewerWordWrittenSinceTheScan) {
  const std::string hash = "kalvorn:kalvorn:moderation", field = "address 10.9.9.9";
  const long long nowMs = static_cast<long long>(time(nullptr)) * 1000;
  const std::string lifted = "unban\t" + std::to_string(nowMs - 25LL * 3600 * 1000) + "\tx\t";
  const std::string banned = "ban\t" + std::to_string(nowMs) + "\ty\tnewer";
  std::mutex mutex;
  std::map<std::string, std::string> held = {{field, lifted}};
  std::atomic<int> prunes{0};
  bool overwritten = false;
  FakeStore store([&](const std::vector<std::string>& command, int) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string& name = command[0];
    if (name == "HSCAN" && command[1] == hash) {
      std::string reply = "*2\r\n" + Bulk("0") + "*" + std::to_string(2 * held.size()) + "\r\n";
      for (const auto& [key, value] : held) reply += Bulk(key) + Bulk(value);
      if (!overwritten) held[field] = banned;  // written by another master just after the first scan
      overwritten = true;
      return reply;
    }
    if (name == "HDEL" && command[1] == hash) {
      ++prunes;
      return std::string(":") + (held.erase(command[2]) != 0 ? "1" : "0") + "\r\n";
    }
    if (name == "EVAL" && command.size() == 6 && command[3] == hash) {
      ++prunes;
      bool same = held.count(command[4]) != 0 && held[command[4]] == command[5];
      if (same) held.erase(command[4]);
      return std::string(":") + (same ? "1" : "0") + "\r\n";
    }
    return std::string();
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  for (int waited = 0; prunes == 0 && waited < PATIENCE_MS; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(prunes, 1) << "the old lifting was never pruned";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(held[field], banned);
}

TEST_F(Cluster, WordsOutOfShapeInTheStoreAreSkippedAndCounted) {
  Store store;
  const std::string hash = "kalvorn:kalvorn:moderation";
  const std::string changes = "kalvorn:kalvorn:changes";
  std::string now = std::to_string(static_cast<long long>(time(nullptr)) * 1000);
  store.Pipeline({
      {"HSET", hash, "address 10.7.7.7", "ban\t" + now + "\tx\tsound"},
      {"HSET", hash, "address 10.7.7.007", "ban\t" + now + "\tx\t"},
      {"HSET", hash, "name \x1b[2J", "ban\t" + now + "\tx\t"},
      {"HSET", hash, "remove 10.7.7.7", "remove\t" + now + "\tx\t"},
      {"HSET", hash, "address 10.7.7.8", "ban\t99999999999999\tx\t"},
      {"HSET", hash, "address 10.7.7.9", "ban\t" + now + "\tx\x01\t"},
  });
  Master b(Config(store, "b"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(b, {"status"}, "following"));
  EXPECT_TRUE(WaitCtl(b, {"bans"}, "10.7.7.7  run time, since ")) << CtlText(b, {"bans"});
  for (const std::vector<std::string>& garbage : std::vector<std::vector<std::string>>{
           {"XADD", changes, "*", "k", "address", "p", "10.7.*.300", "w", "ban", "t", now, "o", "x", "r", ""},
           {"XADD", changes, "*", "k", "name", "p", "ok*", "w", "remove", "t", now, "o", "x", "r", ""},
           {"XADD", changes, "*", "k", "address"}}) {
    store.Cli(garbage);
  }
  EXPECT_TRUE(WaitMetric(b, "kalvorn_cluster_changes_rejected_total", 8));
  std::string bans = CtlText(b, {"bans"});
  EXPECT_EQ(bans,
            "10.7.7.7  run time, since " + bans.substr(26, bans.find(" on master") - 26) + " on master x: sound\n");
  // A moderation key of another type is skipped, and the master goes on.
  store.Cli({"DEL", hash});
  store.Cli({"SET", hash, "not a hash"});
  Master c(Config(store, "c"), {}, Input::DevNull);
  ASSERT_TRUE(WaitCtl(c, {"status"}, "following"));
  EXPECT_GE(Metric(CtlText(c, {"stats", "--prometheus"}), "kalvorn_cluster_keys_skipped_total"), 1);
  EXPECT_EQ(Ctl(c, {"ban", "10.6.6.6"}).status, 0);
  EXPECT_TRUE(WaitCtl(b, {"bans"}, "10.6.6.6")) << "a word published over a key of another type still reaches b";
  EXPECT_EQ(Metric(CtlText(c, {"stats", "--prometheus"}), "kalvorn_cluster_reconnects_total"), 0)
      << "the refused write sent c away";
}
