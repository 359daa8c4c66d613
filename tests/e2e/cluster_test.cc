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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

const char* const REDIS = "/usr/bin/redis-server";

// A store for one test: started on a free port in a folder of its own.
class Store {
 public:
  explicit Store(const std::string& password = "") : password_(password) {
    char pattern[] = "/tmp/kalvorn-store-XXXXXX";
    folder_ = mkdtemp(pattern);
    port_ = Master::FreePort();
    Start();
  }
  ~Store() {
    Kill();
    std::filesystem::remove_all(folder_);
  }
  void Start() {
    std::vector<std::string> args = {
        REDIS,   "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save", "", "--appendonly", "no",
        "--dir", folder_,  "--daemonize",         "no",     "--loglevel", "warning"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(REDIS, argv.data());
      _exit(127);
    }
    // Ready once it accepts a connection.
    for (int waited = 0; waited < PATIENCE_MS; waited += 20) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Signal(int signo) const { kill(pid_, signo); }
  // A command through redis-cli; its output.
  std::string Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    if (!password_.empty()) all.insert(all.end(), {"-a", password_, "--no-auth-warning"});
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/redis-cli", all, folder_).output;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string password_;
  std::string folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

std::string Config(const Store& store, const std::string& node, const std::string& more = "") {
  return "DEFAULT_PORT: {port}\nCLUSTER_STORE: " + store.Address() + "\nCLUSTER_NODE: " + node + "\n" + more;
}

std::string Ctl(Master& master, const std::vector<std::string>& args) {
  return RunProgram(KALVORN_CTL_BINARY, args, master.Folder(), PATIENCE_MS).output;
}

// Waits until `kalvorn-ctl` `args` on `master` prints `text` (or, with
// `present` false, no longer does).
bool WaitCtl(Master& master, const std::vector<std::string>& args, const std::string& text, bool present = true) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    if ((Ctl(master, args).find(text) != std::string::npos) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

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
    EXPECT_TRUE(WaitCtl(*m, {"list", "--json"}, entry)) << Ctl(*m, {"list", "--json"});
    EXPECT_NE(Ctl(*m, {"list", "--json"}).find("\"node\":\"a\""), std::string::npos);
    // Answered to clients with the rest of the list.
    EXPECT_TRUE(WaitServing(*m));
  }
  EXPECT_NE(Ctl(a, {"list"}).find(" a\n"), std::string::npos) << Ctl(a, {"list"});
  std::string status = Ctl(b, {"status"});
  EXPECT_NE(status.find("cluster: " + store.Address() + " as b, following"), std::string::npos) << status;
  EXPECT_NE(status.find("cluster servers: 0 verified here, 1 by other masters"), std::string::npos) << status;
  EXPECT_NE(status.find("cluster node: a, last heard of "), std::string::npos) << status;
  std::string metrics = Ctl(b, {"stats", "--prometheus"});
  EXPECT_EQ(Metric(metrics, "kalvorn_cluster_store_up"), 1);
  EXPECT_GE(Metric(metrics, "kalvorn_cluster_changes_received_total"), 1);
  EXPECT_GE(Metric(Ctl(a, {"stats", "--prometheus"}), "kalvorn_cluster_changes_sent_total"), 1);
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
  EXPECT_NE(Ctl(b, {"list"}).find("Doomed"), std::string::npos) << "gone from b as soon as a died";
  // A master drops what has timed out when traffic comes: a query asks.
  bool expired = false;
  for (int waited = 0; waited < PATIENCE_MS && !expired; waited += 100) {
    WaitServing(b);
    expired = Ctl(b, {"list"}).find("Doomed") == std::string::npos;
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
  EXPECT_NE(Ctl(b, {"list"}).find("Known"), std::string::npos);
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
  EXPECT_NE(Ctl(b, {"list"}).find("Before"), std::string::npos) << "b serves what it had";
  store.Start();  // empty, as a restarted store without persistence is
  EXPECT_TRUE(WaitCtl(b, {"list"}, "During")) << Ctl(b, {"status"});
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
  EXPECT_GE(Metric(Ctl(b, {"stats", "--prometheus"}), "kalvorn_cluster_reconnects_total"), 1);
}

TEST_F(Cluster, AWrongPasswordIsSaidAndNeverShown) {
  Store store("right-secret");
  Master b(Config(store, "b", "CLUSTER_PASSWORD: wrong-secret\n"), {}, Input::DevNull);
  EXPECT_TRUE(b.WaitFor("is away: it refused the password"));
  EXPECT_TRUE(WaitServing(b));
  EXPECT_TRUE(WaitCtl(b, {"status"}, "away: it refused the password"));
  std::string status = Ctl(b, {"status"});
  for (const std::string& seen : {status, Ctl(b, {"stats", "--prometheus"}), b.File("log2.txt"), b.Output()}) {
    EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  }
  // The right one is taken on a reload.
  b.WriteFile("KALVORN.CFG", Config(store, "b", "CLUSTER_PASSWORD: right-secret\n"));
  Ctl(b, {"reload"});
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
    metrics = Ctl(b, {"stats", "--prometheus"});
    if (Metric(metrics, "kalvorn_cluster_changes_rejected_total") >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(Metric(metrics, "kalvorn_cluster_changes_rejected_total"), 6) << metrics;
  std::string list = Ctl(b, {"list"});
  EXPECT_EQ(list.find("Banned"), std::string::npos) << list;
  EXPECT_EQ(list.find("10.1.1.1"), std::string::npos) << list;
  EXPECT_TRUE(WaitCtl(b, {"status"}, "following"));
}

}  // namespace
