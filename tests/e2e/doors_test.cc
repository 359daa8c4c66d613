// The doors under abuse: what sits at the control socket's path, a reload
// the HTTP listener cannot follow, requests shaped to smuggle, foreign Host
// names, and a busy master's word reaching the operator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

// A socket of `type` bound at `path` and kept alive while it lives.
struct PlantedSocket {
  // A failed bind is kept in `bound` for the test to assert on, since a constructor cannot return
  // a result. snprintf cuts a path that does not fit sun_path, so folders must stay short.
  PlantedSocket(const std::string& path, int type) {
    fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Only the connection-oriented kind can listen; a datagram socket is live as soon as it is
    // bound.
    if (type == SOCK_SEQPACKET) listen(fd, 1);
  }
  // Closing does not unlink the socket's file. The test clears it away with the whole folder.
  ~PlantedSocket() { close(fd); }
  int fd = -1;
  bool bound = false;
};

// lstat looks at the entry itself, so a symlink put in the socket's place would show its own
// number. A missing file gives 0, which differs from the number taken while the socket was there.
ino_t Inode(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(Doors, ALiveSocketOfAnotherKindAtTheControlPathIsLeftAlone) {
  for (int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    std::string folder = TempFolder("planted");
    PlantedSocket planted(folder + "/syslog", type);
    ASSERT_TRUE(planted.bound);
    ino_t before = Inode(folder + "/syslog");
    // At start-up, and on a reload from a good path to it.
    for (bool atStart : {true, false}) {
      Master master(std::string("DEFAULT_PORT: {port}\nCONTROL_SOCKET: ") + (atStart ? "syslog" : "kalvorn.ctl") + "\n",
                    {}, Input::DevNull, folder);
      ASSERT_TRUE(WaitServing(master));
      if (!atStart) {
        master.WriteFile("KALVORN.CFG",
                         "DEFAULT_PORT: " + std::to_string(master.port()) + "\nCONTROL_SOCKET: syslog\n");
        master.Signal(SIGHUP);
        ASSERT_TRUE(master.WaitForFile("log2.txt", "Unable to open control socket 'syslog'"));
        EXPECT_EQ(RunProgram(KALVORN_CTL_BINARY, {"status"}, folder, PATIENCE_MS).status, 0) << "the old one serves on";
      }
      EXPECT_NE(master.Output().find("kalvorn: cannot open control socket 'syslog': "), std::string::npos)
          << "type " << type << ": " << master.Output();
      EXPECT_EQ(Inode(folder + "/syslog"), before) << "type " << type << ": the planted socket was replaced";
      master.Signal(SIGTERM);
      EXPECT_EQ(master.WaitExit(), 0);
      std::filesystem::remove(folder + "/kalvorn.lock");
    }
    std::filesystem::remove_all(folder);
  }
}

TEST(Doors, AReloadTheHttpListenerCannotFollowKeepsItServing) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  // This socket occupies a loopback port for the whole test. sin_port stays 0, so the kernel picks
  // a free one, and getsockname below is what tells its number.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(holder, 1);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string busy = std::to_string(ntohs(address.sin_port));
  // Each case pairs a setting with the complaint it must cause. The first has a usable address but
  // a taken port, the second a usable port but a name where an IPv4 address is needed.
  struct Case {
    std::string setting;
    std::string said;
  } const cases[] = {
      {"METRICS_PORT: " + busy + "\n", "cannot listen for HTTP on 127.0.0.1:" + busy + ": Address already in use"},
      {"METRICS_PORT: " + std::to_string(httpPort) + "\nMETRICS_ADDRESS: localhost\n",
       "METRICS_ADDRESS 'localhost' is not an IPv4 address: no HTTP listener"},
  };
  std::string base = "DEFAULT_PORT: " + std::to_string(master.port()) + "\n";
  // Both reloads go to the same master, so the second also shows that a refused reload leaves it
  // able to take another.
  for (const Case& c : cases) {
    master.WriteFile("KALVORN.CFG", base + c.setting);
    RunProgram(KALVORN_CTL_BINARY, {"reload"}, master.Folder(), PATIENCE_MS);
    std::string keeping = c.said + "; keeping 127.0.0.1:" + std::to_string(httpPort);
    EXPECT_TRUE(master.WaitFor("kalvorn: " + keeping + "\n")) << master.Output();
    std::string answer = HttpGet(httpPort, "/metrics");
    // rfind with position 0 can match only at the start, so this means "begins with"; an empty
    // answer fails it.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.setting << ": the old listener went: " << answer.substr(0, 80);
    std::string status = RunProgram(KALVORN_CTL_BINARY, {"status"}, master.Folder(), PATIENCE_MS).output;
    EXPECT_NE(status.find("http: 127.0.0.1:" + std::to_string(httpPort) + " (" + keeping + ")\n"), std::string::npos)
        << status;
  }
  close(holder);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

TEST(Doors, SmuggledRequestsAndForeignHostNamesAreRefused) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\nMETRICS_HOSTS: stats.example\n",
                {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  std::string port = std::to_string(httpPort);
  // The first two requests have bodies whose end depends on the reader. With length 5 the body is
  // "hello" and a GET is left over, while length 40 ends inside that GET's Host line. In the
  // second, length 4 stops one byte short of the five-byte chunked ending "0\r\n\r\n". The last
  // four requests must pass, among them an allowed name in other capitals.
  struct Case {
    const char* what;
    std::string request;
    const char* status;  // the one status line expected
  } const cases[] = {
      {"two different lengths",
       "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\n"
       "hello GET /servers.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400"},
      {"a length beside chunks",
       "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400"},
      {"a rebound name", "GET /status.json HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"a rebound name with a port",
       "GET /servers.json HTTP/1.1\r\nHost: attacker.example:" + port + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421"},
      {"localhost", "GET /metrics HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"the address", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"a name allowed", "GET /metrics HTTP/1.1\r\nHost: Stats.Example\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"no name at all (HTTP/1.0)", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    std::string answer = Http(httpPort, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 60);
    // A leftover GET treated as a second request would bring a second status line, and the count
    // would be 2.
    EXPECT_EQ(Count(answer, "HTTP/1."), 1) << c.what << ": one answer, then the connection closes: " << answer;
  }
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

TEST(Doors, ARequestBodyIsAnsweredBeforeItIsReadAndCostsNothingAfter) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  // It starts with the space that follows the request target, so each case puts its method and
  // path directly before it. It ends after the Host line, leaving room for more headers.
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // None of the first five cases can be answered by reading the request to its end within bounds,
  // so the status must come from what is known earlier: the method, the path or the headers. The
  // last case marks the other side: a declared length of 0 is no body, and gets 200.
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } const cases[] = {
      // Chunk-size lines longer than a connection's memory: never parsed.
      {"20,000 leading zeros",
       "GET /metrics" + head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(20000, '0') + "1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a 16.5 KB chunk extension",
       "POST /" + head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(16500, 'a') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 405"},
      {"a length never sent", "GET /servers.json" + head + "Content-Length: 100000\r\n\r\nabc", "HTTP/1.1 413"},
      {"a header line too long", "GET /metrics" + head + "X: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a path too long", "GET /" + std::string(20000, 'a') + head + "\r\n", "HTTP/1.1 414"},
      {"an empty body", "GET /metrics" + head + "Content-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    std::string answer = Http(httpPort, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 60);
  }
  // A client that sends the endless line and closes at once. A connection
  // left spinning on what it cannot parse costs a whole core (100 ticks a
  // second) until its idle time-out; an idle master costs about none. 30
  // ticks is the margin for a loaded machine.
  Http(httpPort, cases[0].request, 0);
  // The count starts after the last client has gone, so work done on the answers themselves is
  // left out and only what lingers is measured.
  long before = CpuTicks(master.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long spent = CpuTicks(master.pid()) - before;
  EXPECT_LT(spent, 30) << "the master spent " << spent << " ticks of 100 in the second after its clients closed";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

// A TCP connection to the HTTP port from `source`, or -1.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding must come before connecting, since connect would otherwise choose the source address
  // itself. The source port is left 0 for the kernel to pick.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Counts every descriptor of the process, log files and listeners included, so it tells the number
// of connections only as a difference from an earlier count. It throws if the process is gone.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

TEST(Doors, SlowClientsFromAFewAddressesCannotLockOutAnother) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  // Taken before the first slow client, so that 256 more than this means that all of them were
  // accepted.
  int before = OpenDescriptors(master.pid());
  // 16 addresses x 16 connections, each inside a request that never ends:
  // every slot of the table.
  std::vector<int> slow;
  for (int a = 1; a <= 16; ++a) {
    std::string source = "127.0.10." + std::to_string(a);
    for (int i = 0; i < 16; ++i) {
      int fd = ConnectFrom(source.c_str(), httpPort);
      ASSERT_GE(fd, 0) << source;
      // There is no blank line at the end, so the headers stay open. The size less one leaves out
      // the string's closing NUL.
      static const char PART[] = "GET /metrics HTTP/1.1\r\nX-Slow: 1\r\n";
      (void)!write(fd, PART, sizeof PART - 1);
      slow.push_back(fd);
    }
  }
  // The master holds them all before the newcomer comes.
  for (int waited = 0; OpenDescriptors(master.pid()) < before + 256 && waited < PATIENCE_MS; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(OpenDescriptors(master.pid()), before + 256);
  // One more from an address at its cap is refused, and costs no one else
  // a connection: the cap is checked before room is made.
  {
    // The connect itself still succeeds, because the kernel completes it; the refusal shows
    // afterwards as an end of file or a reset, which is why read may give 0 or -1.
    int fd = ConnectFrom("127.0.10.1", httpPort);
    ASSERT_GE(fd, 0);
    pollfd closed{fd, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, PATIENCE_MS), 1) << "a 17th connection from one address was not refused";
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0);
    close(fd);
    // A slow client's request is never complete: only a shutdown makes it
    // readable, and an eviction shuts down before the newcomer is closed.
    std::vector<pollfd> held;
    for (int s : slow) held.push_back(pollfd{s, POLLIN, 0});
    // The time-out of 0 makes this a look at the present state, without waiting: not one of the
    // 256 sockets may be readable.
    EXPECT_EQ(poll(held.data(), held.size(), 0), 0) << "a connection was evicted for a newcomer that was refused";
  }
  int answered = 0;
  const int asked = 3;
  std::string metrics;
  for (int i = 0; i < asked; ++i) {
    // This address is not among the 16 slow ones, so its own cap is not in play. The table is
    // full, though, so room has to be made for it.
    int fd = ConnectFrom("127.0.20.1", httpPort);
    ASSERT_GE(fd, 0);
    static const char REQUEST[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, REQUEST, sizeof REQUEST - 1);
    // Read the answer while the slow clients go on sending a header line
    // a second, as a trickle does to stay clear of the idle time-out.
    std::string answer;
    auto started = std::chrono::steady_clock::now();
    auto lastTrickle = started;
    // The loop ends when the master closes, when a read fails or when patience runs out. The 100
    // ms poll below keeps it coming round often enough to send the trickle on time even if no
    // answer arrives.
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now - started > std::chrono::milliseconds(PATIENCE_MS)) break;
      if (now - lastTrickle >= std::chrono::seconds(1)) {
        lastTrickle = now;
        // Some of these connections may have been evicted by now. MSG_NOSIGNAL keeps a write to
        // one from killing the test with SIGPIPE, and MSG_DONTWAIT keeps a full buffer from
        // stalling the loop.
        for (int s : slow) (void)!send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) == 0) {
      ++answered;
      metrics = answer;
    }
  }
  EXPECT_EQ(answered, asked) << "a scraper from a fresh address was answered " << answered << " times of " << asked
                             << " while 16 addresses held 256 slow connections";
  // This check gives the next one its meaning: without it, a missing counter or an empty answer
  // would pass as "not 0".
  EXPECT_NE(metrics.find("kalvorn_http_connections_evicted_total "), std::string::npos);
  EXPECT_EQ(metrics.find("kalvorn_http_connections_evicted_total 0\n"), std::string::npos);
  for (int fd : slow) close(fd);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

// A connection that asks and then never reads, with a small receive
// buffer so that the kernel cannot take the answer off the master's hands.
int AskAndNeverRead(uint16_t port, const std::string& path, const std::string& request) {
  // Port and path are alternatives: the HTTP readers pass a port and an empty path, the control
  // clients port 0 and a socket path. The 4096 is the receive buffer's size.
  return ConnectAndSend(port, path, request, 4096);
}

TEST(Doors, ReadersOfABigListShareOneCopyThatGoesWithTheLastOfThem) {
  std::string folder = TempFolder("biglist");
  // 20,000 servers whose names all need escaping: about 5.7 MB of JSON.
  const int servers = 20000;
  {
    std::ofstream state(folder + "/kalvorn.state");
    long now = static_cast<long>(std::time(nullptr));
    state << "kalvorn-state 1\n" << servers << "\n";
    for (int i = 0; i < servers; ++i) {
      state << "10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << " 27960 " << now << ' ' << now
            << " <&><&><&><&><&><&><&><&><&><&><\n";
    }
    state << "end\n";
  }
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\nTIMEOUT: 3600\n", {},
                Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(master));
  ASSERT_EQ(Metric(HttpGet(httpPort, "/metrics"), "kalvorn_servers_listed"), servers);
  std::string whole = HttpGet(httpPort, "/servers.json");
  size_t body = whole.size() - whole.find("\r\n\r\n") - 4;
  ASSERT_GT(body, 5000000u);
  long baselineKb = ResidentKb(master.pid());

  // Eight HTTP readers and three control clients ask, and none reads.
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(
        AskAndNeverRead(httpPort, "", "GET /servers.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(AskAndNeverRead(0, folder + "/kalvorn.ctl", "list --json\n"));
  }
  for (int fd : stalled) ASSERT_GE(fd, 0);
  // Every one of them has begun to be answered.
  for (int fd : stalled) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, PATIENCE_MS), 1);
  }
  long held = Metric(HttpGet(httpPort, "/metrics"), "kalvorn_list_answer_bytes");
  long grownKb = ResidentKb(master.pid()) - baselineKb;
  EXPECT_LE(held, static_cast<long>(2 * body + body / 4))
      << "11 readers who do not read hold " << held << " bytes of answers; one copy is " << body;
  EXPECT_LT(grownKb * 1024, static_cast<long>(3 * body))
      << "11 readers who do not read grew the master by " << grownKb << " kB; one copy is " << body / 1024 << " kB";
  EXPECT_TRUE(WaitServing(master));

  for (int fd : stalled) close(fd);
  long left = held;
  for (int waited = 0; waited < PATIENCE_MS && left != 0; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = Metric(HttpGet(httpPort, "/metrics"), "kalvorn_list_answer_bytes");
  }
  EXPECT_EQ(left, 0) << "bytes of answers still held a while after the last reader closed";
  long afterKb = ResidentKb(master.pid());
  EXPECT_LT((afterKb - baselineKb) * 1024, static_cast<long>(body))
      << "the master kept " << afterKb - baselineKb << " kB after its readers had gone";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
  std::filesystem::remove_all(folder);
}

TEST(Doors, ABusyMastersOwnWordsReachTheOperator) {
  Master master("DEFAULT_PORT: {port}\n", {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::string path = master.Folder() + "/kalvorn.ctl";
  std::vector<int> holders;
  // These four connect and send nothing, so each keeps its place until the test closes it.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    holders.push_back(fd);
  }
  ASSERT_TRUE(WaitServing(master));  // every slot taken by now
  // The refusal has to arrive as the master's own sentence behind the "kalvorn-ctl: " prefix,
  // together with exit status 1, so that both a person and a script can tell it from success.
  Finished busy = RunProgram(KALVORN_CTL_BINARY, {"status"}, master.Folder(), PATIENCE_MS);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.output.find("kalvorn-ctl: The master is serving as many control clients as it will; try again."),
            std::string::npos)
      << busy.output;
  for (int fd : holders) close(fd);
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

}  // namespace
