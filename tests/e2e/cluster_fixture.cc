#include "e2e/cluster_fixture.h"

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
#include <fstream>
#include <thread>

namespace {

// Starts `args` (the program first) with its output thrown away.
pid_t Spawn(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    // Built in the child from its own copy of args, so the pointers stay valid until execv
    // replaces the process.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    // Only standard output is redirected; what the program writes to standard error still shows up
    // in the test's output.
    dup2(null, 1);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child copied from the test process.
    _exit(127);
  }
  return pid;
}

void End(pid_t* pid) {
  // Makes a second call harmless, and matters for more than that: kill with -1 would signal every
  // process the user may signal, and with 0 the whole process group.
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  // Reaps the child, so when End returns the process is really gone and its port can be used by
  // the next one.
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace

// Tries a full connection every 20 ms, because a started process is not yet a listening one. The
// limit counts the sleeps only.
bool WaitAccepting(uint16_t port) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 20) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Store::Store(const std::string& password, const std::vector<std::string>& extra)
    : password_(password), extra_(extra), folder_(TempFolder("store")), port_(Master::FreePort()) {
  Start();
}

Store::~Store() {
  Kill();
  std::filesystem::remove_all(folder_);
}

// Uses the port and folder chosen in the constructor, so a restarted store has the same address.
// Saving and the append-only file are off, so it comes back empty unless the extra arguments turn
// persistence on.
void Store::Start() {
  std::vector<std::string> args = {
      REDIS,   "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save", "", "--appendonly", "no",
      "--dir", folder_,  "--daemonize",         "no",     "--loglevel", "warning"};
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_ = Spawn(args);
  WaitAccepting(port_);
}

void Store::Kill() { End(&pid_); }

void Store::Signal(int signo) const { kill(pid_, signo); }

std::string Store::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-p", std::to_string(port_)};
  if (!password_.empty()) all.insert(all.end(), {"-a", password_, "--no-auth-warning"});
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/redis-cli", all, folder_).output;
}

// Sends all commands in one write in the Redis protocol, with sizes in bytes: SET k v becomes *3,
// then $3 SET, $1 k and $1 v, each ended by CRLF.
void Store::Pipeline(const std::vector<std::vector<std::string>>& commands) const {
  std::string out;
  for (const auto& command : commands) {
    out.append(1, '*').append(std::to_string(command.size())).append("\r\n");
    for (const std::string& arg : command) {
      out.append(1, '$').append(std::to_string(arg.size())).append("\r\n").append(arg).append("\r\n");
    }
  }
  // Replies come in the order of the commands, so the answer to this closing PING proves that the
  // store has dealt with everything before it.
  out += "*1\r\n$4\r\nPING\r\n";
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<long>(out.size()));
  std::string in;
  char buffer[4096];
  // Searches all the text received so far, so a PONG split over two reads is still found. A closed
  // connection or a read error ends the loop as well.
  for (long n; in.find("+PONG\r\n") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
}

Sentinel::Sentinel(const std::string& group, uint16_t primaryPort, int quorum, int downAfterMs)
    : folder_(TempFolder("sentinel")), port_(Master::FreePort()) {
  // The sentinel rewrites its file as it learns: it has one of its own.
  std::string path = folder_ + "/sentinel.conf";
  std::ofstream(path) << "port " << port_ << "\nbind 127.0.0.1\ndaemonize no\ndir " << folder_
                      << "\nloglevel warning\nsentinel monitor " << group << " 127.0.0.1 " << primaryPort << " "
                      << quorum << "\nsentinel down-after-milliseconds " << group << " " << downAfterMs
                      << "\nsentinel failover-timeout " << group << " " << 2 * downAfterMs + 1000
                      << "\nsentinel parallel-syncs " << group << " 1\n";
  pid_ = Spawn({SENTINEL, path});
  WaitAccepting(port_);
}

Sentinel::~Sentinel() {
  Kill();
  std::filesystem::remove_all(folder_);
}

void Sentinel::Kill() { End(&pid_); }

std::string Sentinel::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-p", std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/redis-cli", all, folder_).output;
}

std::string CtlText(Master& master, const std::vector<std::string>& args) { return Ctl(master, args).output; }

// With present false it waits for the text to disappear, and an empty answer then counts as
// success.
bool WaitCtl(Master& master, const std::vector<std::string>& args, const std::string& text, bool present) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    if ((CtlText(master, args).find(text) != std::string::npos) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Takes least as a lower bound, so a counter that moves past it between two polls still ends the
// wait.
bool WaitMetric(Master& master, const std::string& name, long least) {
  for (int waited = 0; waited < PATIENCE_MS; waited += 50) {
    if (Metric(CtlText(master, {"stats", "--prometheus"}), name) >= least) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
