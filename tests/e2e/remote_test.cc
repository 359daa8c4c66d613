// The control socket through kalvorn-ctl, and the HTTP listener, against the
// real master: what they answer, that the counters move with traffic, and
// that clients who stall or flood them hold up no datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// Runs a Python expression over a JSON text (`d`): Python's parser is
// strict, so a text it takes is JSON.
std::string PythonOnJson(Master& master, const std::string& json, const std::string& expression) {
  std::string name = master.Folder() + "/answer.json";
  std::ofstream(name) << json;
  Finished run = RunProgram(
      "/usr/bin/env",
      {"python3", "-c", "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" + expression + ")", name}, "");
  return run.output;
}

int Connect(sockaddr* address, socklen_t length, const char* sourceIp = nullptr) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sourceIp != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, sourceIp, &source.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  if (connect(fd, address, length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(uint16_t port, const char* sourceIp = nullptr) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Connect(reinterpret_cast<sockaddr*>(&to), sizeof to, sourceIp);
}

int ConnectLocal(const std::string& path) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
  return Connect(reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Everything until the peer closes or `timeoutMs` passes.
std::string ReadAll(int fd, int timeoutMs = 3000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd slot{fd, POLLIN, 0};
    if (poll(&slot, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

struct HttpReply {
  std::string head;
  std::string body;
};

HttpReply Get(uint16_t port, const std::string& path, const char* sourceIp = nullptr,
              const std::string& method = "GET") {
  HttpReply reply;
  int fd = ConnectTcp(port, sourceIp);
  if (fd < 0) return reply;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string all = ReadAll(fd);
  close(fd);
  size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = all.substr(0, split);
  reply.body = all.substr(split + 4);
  return reply;
}

// The samples of a Prometheus text, checked as a scraper reads it: every
// sample under a TYPE line of its family, counters ending in _total.
std::map<std::string, double> ParseMetrics(const std::string& text, std::string* problems) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, bool> helped;
  std::istringstream lines(text);
  std::string line;
  static const std::regex SAMPLE(R"(^((?:kalvorn|process)_[a-z_]+)(\{[a-z_]+="[a-z0-9_.]+"\})? ([0-9]+(\.[0-9]+)?)$)");
  static const std::regex TYPE(R"(^# TYPE ((?:kalvorn|process)_[a-z_]+) (counter|gauge)$)");
  static const std::regex HELP(R"(^# HELP ((?:kalvorn|process)_[a-z_]+) .+$)");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, TYPE)) {
      types[match[1]] = match[2];
    } else if (std::regex_match(line, match, HELP)) {
      helped[match[1]] = true;
    } else if (std::regex_match(line, match, SAMPLE)) {
      std::string family = match[1];
      if (types.count(family) == 0 || !helped[family]) *problems += "no TYPE or HELP before " + line + "\n";
      if (types[family] == "counter" && !family.ends_with("_total")) *problems += "counter " + family + "\n";
      samples[family + std::string(match[2])] = std::stod(match[3]);
    } else {
      *problems += "not a sample: " + line + "\n";
    }
  }
  return samples;
}

// A list query gets its answer, sent again while none comes: a burst just
// before it may have filled the master's receive buffer.
bool QueryAnswered(Master& master) { return WaitServing(master); }

const char* const CONFIG = "DEFAULT_PORT: {port}\nMASTER_NAME: Remote\nBAN_ADDRESS: 10.1.*.*\n";

std::string WithMetrics(uint16_t httpPort) {
  return std::string(CONFIG) + "METRICS_PORT: " + std::to_string(httpPort) + "\n";
}

TEST(Control, AnswersEveryCommandFromTheRunningMaster) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "Alpha <b>"));

  Finished status = Ctl(master, {"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.output.find("port: " + std::to_string(master.port()) + "\n"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("servers: 1 listed, 0 pending, 1 ban patterns\n"), std::string::npos);
  EXPECT_NE(status.output.find("config: KALVORN.CFG\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(status.output, std::regex("config read: 20..-..-..T..:..:..Z\n")));

  Finished list = Ctl(master, {"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(std::regex_search(list.output, std::regex("1     Alpha <b> +127\\.0\\.0\\.1 +" +
                                                        std::to_string(server.port()) + " +20.*Z +20.*Z\n")))
      << list.output;
  Finished json = Ctl(master, {"list", "--json"});
  EXPECT_EQ(PythonOnJson(master, json.output, "d[0]['name'], d[0]['address'], d[0]['port'], len(d)"),
            "Alpha <b> 127.0.0.1 " + std::to_string(server.port()) + " 1\n");

  EXPECT_EQ(Ctl(master, {"bans"}).output, "10.1.*.*\n");

  Finished stats = Ctl(master, {"stats"});
  EXPECT_NE(stats.output.find("Servers: 1 listed"), std::string::npos) << stats.output;
  EXPECT_EQ(PythonOnJson(master, Ctl(master, {"stats", "--json"}).output,
                         "d['servers']['listed'], d['received']['heartbeats'] >= 1"),
            "1 True\n");
  std::string problems;
  auto metrics = ParseMetrics(Ctl(master, {"stats", "--prometheus"}).output, &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(metrics["kalvorn_servers_listed"], 1);

  // For the textfile collector: no process_ figures, which node_exporter
  // has of its own.
  EXPECT_EQ(Ctl(master, {"stats", "--prometheus"}).output.find("process_"), std::string::npos);

  std::string config = "DEFAULT_PORT: " + std::to_string(master.port()) + "\nMASTER_NAME: Remote\n";
  master.WriteFile("KALVORN.CFG", config + "MASTER_ID: 77\n");
  Finished reload = Ctl(master, {"reload"});
  EXPECT_EQ(reload.status, 0);
  // A command that changes something is logged with who asked; those that
  // only read are not.
  EXPECT_TRUE(master.WaitForFile("log2.txt", "Control command 'reload' from uid " + std::to_string(getuid()) + "\n"));
  EXPECT_EQ(master.File("log2.txt").find("Control command 'stats"), std::string::npos);
  EXPECT_NE(reload.output.find("Master Server id 77.\n"), std::string::npos) << reload.output;
  EXPECT_NE(reload.output.find("KALVORN.CFG: no problems found\n"), std::string::npos) << reload.output;
  // A reading that finds a problem fails, with the same findings as a check.
  master.WriteFile("KALVORN.CFG", config + "TIMEOUT: 2\n");
  Finished bad = Ctl(master, {"reload"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("KALVORN.CFG:3: TIMEOUT: '2' is out of range: the value in force stays\n"),
            std::string::npos)
      << bad.output;
  EXPECT_NE(bad.output.find("KALVORN.CFG: 1 problem found\n"), std::string::npos) << bad.output;

  // Clearing asks first; no answer keeps the list.
  Finished asked = Ctl(master, {"clear"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.output.find("Not cleared."), std::string::npos);
  EXPECT_EQ(PythonOnJson(master, Ctl(master, {"list", "--json"}).output, "len(d)"), "1\n");
  Finished cleared = Ctl(master, {"clear", "--yes"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.output, "Cleared 1 servers.\n");
  EXPECT_EQ(Ctl(master, {"list", "--json"}).output, "[]\n");
}

TEST(Control, ExitCodesSayWhatWentWrong) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"status"}, 0},         {{"--socket", "elsewhere.ctl", "status"}, 3}, {{"frobnicate"}, 2}, {{}, 2},
      {{"bans", "--json"}, 2}, {{"stats", "--json", "--prometheus"}, 2},     {{"--socket"}, 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    EXPECT_EQ(Ctl(master, c.args).status, c.status) << shown;
  }
}

// A master elsewhere whose control socket path is taken by a running one
// stops at start-up, saying so on a line of its own.
TEST(Control, ASecondMasterAtAnAnsweringSocketStopsWithALine) {
  Master first(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(first));
  std::string path = first.Folder() + "/kalvorn.ctl";
  std::string folder = TempFolder("remote");
  std::ofstream(folder + "/KALVORN.CFG") << "DEFAULT_PORT: " << Master::FreePort() << "\nCONTROL_SOCKET: " << path
                                         << "\n";
  Finished second = RunProgram(KALVORN_BINARY, {}, folder, PATIENCE_MS);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Another master is running: its control socket '" + path + "' answers.\n"),
            std::string::npos)
      << second.output;
  std::filesystem::remove_all(folder);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST(Control, SocketIsForItsGroupAndOneMasterAtATime) {
  std::string folder = TempFolder("remote");
  {
    Master master(CONFIG, {}, Input::DevNull, folder);
    ASSERT_TRUE(WaitServing(master));
    struct stat info {};
    ASSERT_EQ(lstat((folder + "/kalvorn.ctl").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    // A second master in the same folder finds the first answering there.
    Finished second = RunProgram(KALVORN_BINARY, {std::to_string(Master::FreePort())}, folder, 5000);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.output.find("Another master is running"), std::string::npos) << second.output;
    EXPECT_EQ(Ctl(master, {"status"}).status, 0);
    master.Signal(SIGKILL);
    master.WaitExit();
  }
  // The killed master's socket file is stale: the next one replaces it.
  std::filesystem::remove(folder + "/log2.txt");
  Master next(CONFIG, {}, Input::DevNull, folder);
  ASSERT_TRUE(WaitServing(next)) << next.Output();
  EXPECT_EQ(Ctl(next, {"status"}).status, 0);
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitExit(), 0);
  // An orderly end takes the socket file with it.
  EXPECT_FALSE(std::filesystem::exists(folder + "/kalvorn.ctl"));
  std::filesystem::remove_all(folder);
}

TEST(Control, StalledAndHostileClientsHoldUpNothing) {
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  std::string path = master.Folder() + "/kalvorn.ctl";
  // Silent clients take every slot...
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(ConnectLocal(path));
  ASSERT_TRUE(WaitServing(master));
  EXPECT_TRUE(QueryAnswered(master));
  // ...so the next is told so at once.
  int refused = ConnectLocal(path);
  EXPECT_EQ(ReadAll(refused, 2000).substr(0, 6), "ERROR\n");
  close(refused);
  EXPECT_EQ(Ctl(master, {"status"}).status, 1);

  // Garbage and a line too long get an error, not a crash.
  for (int fd : silent) close(fd);
  ASSERT_TRUE(WaitServing(master));
  for (const std::string& junk : {std::string("\x01\xff\x00zz\n", 6), std::string(2000, 'a')}) {
    int fd = -1;
    for (int tries = 0; tries < 50 && fd < 0; ++tries) {
      fd = ConnectLocal(path);
      if (fd < 0) usleep(20000);
    }
    ASSERT_GE(fd, 0);
    (void)!write(fd, junk.data(), junk.size());
    EXPECT_EQ(ReadAll(fd).substr(0, 6), "ERROR\n");
    close(fd);
  }

  // A client that asks for the list and never reads is cut off at the time
  // limit; a silent one too.
  for (int i = 0; i < 300; ++i) {
    UdpPeer server;
    server.Send(master.port(), Datagram(5));
  }
  int sleeper = ConnectLocal(path);
  int hoarder = ConnectLocal(path);
  std::string ask = "list\n";
  (void)!write(hoarder, ask.data(), ask.size());
  EXPECT_TRUE(QueryAnswered(master));
  EXPECT_TRUE(master.WaitForFile("log2.txt", "timed out", 15000));
  EXPECT_EQ(Ctl(master, {"status"}).status, 0);
  close(sleeper);
  close(hoarder);
}

// The settings in force, however they came to be: an option deleted from
// the file keeps its value until set again, and status says so, with the
// last reading's problems.
TEST(Control, StatusShowsTheSettingsInForceAndWhatAReadingKept) {
  uint16_t httpPort = Master::FreePort();
  Master master(WithMetrics(httpPort) + "NETWORK_LIMIT: 3\nTIMEOUT: 120\nPACKET_SIZE: 1400\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  const std::string fields =
      "s['network_limit'], s['timeout_seconds'], s['packet_size'], s['server_limit'], s['reply_rate'], "
      "s['reply_burst'], s['reply_prefix'], s['outcome']['problems'], s['outcome']['kept'], s['outcome']['read'] > 0";
  auto settings = [&] {
    return PythonOnJson(master, Get(httpPort, "/status.json").body, "(lambda s: (" + fields + "))(d['settings'])");
  };
  EXPECT_EQ(settings(), "(3, 120, 1400, 15, 65536, 1048576, 24, 0, [], True)\n");

  master.WriteFile("KALVORN.CFG", "DEFAULT_PORT: " + std::to_string(master.port()) +
                                      "\nMETRICS_PORT: " + std::to_string(httpPort) + "\nTIMEOUT: 120\nBOGUS: 1\n");
  EXPECT_EQ(Ctl(master, {"reload"}).status, 1);
  EXPECT_EQ(settings(),
            "(3, 120, 1400, 15, 65536, 1048576, 24, 1, ['MASTER_NAME', 'NETWORK_LIMIT', 'PACKET_SIZE'], True)\n");
  std::string status = Ctl(master, {"status"}).output;
  for (const char* line :
       {"\nconfig problems: 1\n",
        "\nconfig kept: MASTER_NAME, NETWORK_LIMIT, PACKET_SIZE (no longer in the file; in force "
        "until set again)\n",
        "\ntimeout: 120 s\n", "\nserver limit: 15 a host\n", "\nnetwork limit: 3 a /24\n",
        "\nreply budget: 65536 bytes a second, 1048576 at once, a /24 network\n", "\npacket size: 1400 bytes\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << status;
  }
}

// With no port asked for, the system picks one; standard error says which
// and why (the console's own line stays as it is).
TEST(Control, StandardErrorNamesAPortTheSystemChose) {
  const std::pair<const char*, const char*> cases[] = {
      {"MASTER_NAME: Portless\n", "KALVORN.CFG names no DEFAULT_PORT."},
      {"DEFAULT_PORT: 99999\n", "the DEFAULT_PORT of KALVORN.CFG is out of range (2000-32768)."},
  };
  for (const auto& [config, why] : cases) {
    Master master(config, {}, Input::DevNull);
    ASSERT_TRUE(master.WaitFor("chosen by the system")) << config << master.Output();
    std::string port = Ctl(master, {"status"}).output;
    port = port.substr(port.find("port: ") + 6);
    port = port.substr(0, port.find('\n'));
    EXPECT_NE(master.Output().find("kalvorn: listening on UDP port " + port +
                                   ", chosen by the system: no port on the command line, and " + why + "\n"),
              std::string::npos)
        << config << master.Output();
  }
}

TEST(Http, ServesMetricsAndTheListThatMoveWithTraffic) {
  uint16_t httpPort = Master::FreePort();
  Master master(WithMetrics(httpPort), {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on 127.0.0.1:" + std::to_string(httpPort)));

  HttpReply before = Get(httpPort, "/metrics");
  EXPECT_NE(before.head.find("HTTP/1.1 200"), std::string::npos) << before.head;
  EXPECT_NE(before.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(before.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  std::string problems;
  auto first = ParseMetrics(before.body, &problems);
  EXPECT_EQ(problems, "");
  for (const char* family : {"kalvorn_datagrams_received_total", "kalvorn_servers_listed", "kalvorn_servers_pending",
                             "kalvorn_reply_budgets", "kalvorn_datagrams_dropped_total{reason=\"banned\"}"}) {
    EXPECT_EQ(first.count(family), 1u) << family;
  }

  // Named as Prometheus users expect, and taken by Prometheus' own checker
  // where it is installed (scripts/install-deps.sh --test puts it there).
  for (const char* family : {"kalvorn_build_info{version=\"", "\nprocess_cpu_seconds_total ",
                             "\nprocess_resident_memory_bytes ", "\nprocess_open_fds ", "\nprocess_max_fds ",
                             "\nprocess_start_time_seconds ", "\nkalvorn_config_last_reload_successful 1\n",
                             "\nkalvorn_config_last_reload_success_timestamp_seconds ", "\nkalvorn_sent_bytes_total ",
                             "\nkalvorn_receive_buffer_bytes ", "\nkalvorn_kernel_dropped_datagrams_total "}) {
    EXPECT_NE(before.body.find(family), std::string::npos) << family;
  }
  std::string promtool = std::string(KALVORN_SOURCE_DIR) + "/build/promtool/promtool";
  if (access(promtool.c_str(), X_OK) == 0) {
    master.WriteFile("metrics.txt", before.body);
    Finished check = RunProgram("/bin/sh", {"-c", promtool + " check metrics < metrics.txt"}, master.Folder());
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "") << "promtool's findings";
  }

  UdpPeer server;
  ASSERT_TRUE(Announce(master, server, "<img src=x onerror=alert(1)>"));
  ASSERT_TRUE(QueryAnswered(master));
  auto second = ParseMetrics(Get(httpPort, "/metrics").body, &problems);
  EXPECT_EQ(problems, "");
  EXPECT_GE(second["kalvorn_datagrams_received_total"], first["kalvorn_datagrams_received_total"] + 3);
  EXPECT_EQ(second["kalvorn_queries_received_total"], first["kalvorn_queries_received_total"] + 1);
  EXPECT_EQ(second["kalvorn_servers_listed"], 1);

  // The first request builds the list; later ones within a second share it.
  HttpReply list = Get(httpPort, "/servers.json");
  EXPECT_NE(list.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(list.body.find("<"), std::string::npos) << list.body;
  EXPECT_EQ(PythonOnJson(master, list.body,
                         "d[0]['name'], d[0]['port'] == " + std::to_string(server.port()) +
                             ", d[0]['listed_since'] <= d[0]['last_heard']"),
            "<img src=x onerror=alert(1)> True True\n");

  EXPECT_NE(Get(httpPort, "/nothing").head.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(Get(httpPort, "/metrics", nullptr, "POST").head.find("HTTP/1.1 405"), std::string::npos);
}

TEST(Http, IdleAndSlowClientsHoldUpNoDatagram) {
  uint16_t httpPort = Master::FreePort();
  Master master(WithMetrics(httpPort), {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  // A thousand connections that say nothing, from one address.
  std::vector<int> idle;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(httpPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    idle.push_back(fd);
  }
  // And one that sends a header a byte at a time.
  int slow = ConnectTcp(httpPort, "127.0.0.3");
  std::string header = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; i < 10; ++i) {
    (void)!write(slow, &header[i], 1);
    EXPECT_TRUE(QueryAnswered(master));
    usleep(100 * 1000);
  }
  // Another address is still served.
  EXPECT_NE(Get(httpPort, "/metrics", "127.0.0.4").head.find("HTTP/1.1 200"), std::string::npos);
  UdpPeer server;
  EXPECT_TRUE(Announce(master, server, "Beside the crowd"));
  for (int fd : idle) close(fd);
  close(slow);
  EXPECT_EQ(Ctl(master, {"status"}).status, 0);
}

}  // namespace
