#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at each position and the loop would not
// end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// True when a UDP socket could be bound to `port` on every address just now.
bool PortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address is INADDR_ANY, so a socket that holds the port on a single loopback address
  // makes the bind fail too.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// Takes the machine-wide lock of `port` for the rest of this process, so
// that no other test run on the machine picks it meanwhile.
bool LockPort(uint16_t port) {
  std::string folder = "/tmp/kalvorn-test-ports";
  // The result is ignored because the folder usually exists already; if it could not be made, the
  // open below fails.
  mkdir(folder.c_str(), 01777);
  std::string path = folder + "/" + std::to_string(port);
  // Close-on-exec keeps the descriptor out of the programs started here, which could otherwise
  // hold the lock after the test process has ended.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The lock belongs to this opening of the file, so a second attempt conflicts even within the
  // same process, and FreePort never hands out one port twice.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock ends with the process
}

// In the child before exec: a master started by root then runs without
// CAP_NET_ADMIN, as the packaged service does.
void DropNetAdmin(bool drop) {
  // The bounding set limits what exec can grant, so this has to come before execv. Without the
  // privilege to change it the call fails, and that is ignored.
  if (drop) prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
}

// Runs in the child, so the test process keeps its own limit; the lowered one survives exec. Zero
// or less leaves the limit alone.
void LimitFileSize(long bytes) {
  if (bytes <= 0) return;
  // Only the soft limit: the test may raise it again from outside.
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace

uint16_t Master::FreePort() {
  // The configuration accepts ports 2000..32768, below the system's
  // ephemeral range, so the kernel cannot be asked for one: pick at random
  // and take the first that is both unlocked and free.
  static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(NowMs()));
  std::uniform_int_distribution<int> pick(2000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<uint16_t>(pick(random));
    // Locking comes first, so two test processes never probe the same port at once and mistake
    // each other's bind for a port in use. A port that is locked but not free stays locked and is
    // passed over from then on.
    if (LockPort(port) && PortFree(port)) return port;
  }
  ADD_FAILURE() << "no free port in 2000..32767";
  return 0;
}

Master::Master(std::optional<std::string> config, std::vector<std::string> args, Input input, const std::string& folder,
               uint16_t port) {
  if (folder.empty()) {
    folder_ = TempFolder();
  } else {
    folder_ = folder;
    ownsFolder_ = false;
  }
  // Ports the configuration accepts lie in 2000..32768.
  port_ = port != 0 ? port : FreePort();
  std::string portText = std::to_string(port_);
  if (config) WriteFile("KALVORN.CFG", Replace(*config, "{port}", portText));
  for (std::string& arg : args) arg = Replace(arg, "{port}", portText);

  long fileSizeLimit = nextFileSizeLimit;
  nextFileSizeLimit = 0;
  bool withoutNetAdmin = nextWithoutNetAdmin;
  nextWithoutNetAdmin = false;
  std::vector<char*> argv;
  std::string program = KALVORN_BINARY;
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  if (input == Input::Terminal) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(folder_.c_str()) != 0) _exit(126);
      LimitFileSize(fileSizeLimit);
      DropNetAdmin(withoutNetAdmin);
      execv(argv[0], argv.data());
      _exit(127);
    }
  } else {
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder_.c_str()) != 0) _exit(126);
      int stdinFd = input == Input::DevNull ? open("/dev/null", O_RDONLY) : in[0];
      dup2(stdinFd, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      for (int fd : {out[0], out[1], in[0], in[1], stdinFd}) {
        if (fd > 2) close(fd);
      }
      LimitFileSize(fileSizeLimit);
      DropNetAdmin(withoutNetAdmin);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fd_ = out[0];
    inputFd_ = in[1];
    if (input == Input::DevNull) CloseInput();
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// Asks politely with q, then kills after 2000 ms. A master on Input::DevNull has no input that
// could carry the q, so it is killed unless the test has already ended it and reaped it.
Master::~Master() {
  if (!exited_ && pid_ > 0) {
    Type("q\r");
    if (WaitExit(2000) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CloseInput();
  if (fd_ >= 0) close(fd_);
  if (ownsFolder_) std::filesystem::remove_all(folder_);
}

// Collects standard output and standard error together until the output ends or the deadline
// passes. A program that has to be killed returns its output so far, with `status` left unset.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                    int timeoutMs) {
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  Finished finished;
  long long deadline = NowMs() + timeoutMs;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    long long left = deadline - NowMs();
    if (left <= 0) break;
    // A time-out or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    finished.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Also reached when the output has ended but the process cannot be reaped yet, so the short
  // pause below serves a normal exit as well.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    // Still running at the deadline: give it a moment, then end it.
    timespec pause{0, 200000000};
    nanosleep(&pause, nullptr);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return finished;
    }
  }
  // Death by a signal is mapped as a shell does it: SIGKILL, 9, gives 137.
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

// Stops without a word at the first key that cannot be written, as when the master is gone.
void Master::Type(const std::string& keys) {
  int fd = inputFd_ >= 0 ? inputFd_ : fd_;
  for (char key : keys) {
    if (write(fd, &key, 1) != 1) return;
    // One key at a time, as typed.
    timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

// Waits up to the time-out for the first bytes, then takes whatever is there without waiting. The
// loop ends on an empty pipe, on end of file, and on the error a Linux terminal gives once its
// other side is closed.
void Master::Pump(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<size_t>(n));
  }
}

// Searches from the mark over the whole text collected, so words split between two reads are
// found. A match does not move the mark: the same text satisfies the next call too, until Consume.
// With a time-out of 0 it still looks once at what is already collected.
bool Master::WaitFor(const std::string& text, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    if (output_.find(text, mark_) != std::string::npos) return true;
    long long left = deadline - NowMs();
    if (left <= 0) return false;
    Pump(static_cast<int>(left < 50 ? left : 50));
  }
}

bool Master::WaitForFile(const std::string& name, const std::string& text, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  while (File(name).find(text) == std::string::npos) {
    if (NowMs() > deadline) return false;
    // Reading the output while waiting for the file keeps a full pipe from stalling the master
    // that should write it.
    Pump(20);
  }
  return true;
}

void Master::Consume() {
  // Output already waiting in the pipe is taken in first, so that it counts as old and not as an
  // answer to what comes next.
  Pump(0);
  mark_ = output_.size();
}

std::string Master::Output() {
  Pump(0);
  return output_;
}

int Master::WaitExitWithoutReading(int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (NowMs() > deadline) return -1;
    timespec pause{0, 5000000};
    nanosleep(&pause, nullptr);
  }
}

int Master::WaitExit(int timeoutMs) {
  // A process can be reaped only once, so later calls return the stored status.
  if (exited_) return status_;
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The last words of the master may still be in the pipe, and are collected here.
      Pump(0);
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (NowMs() > deadline) return -1;
    Pump(20);
  }
}

void Master::Signal(int signo) { kill(pid_, signo); }

// Clearing the descriptor makes repeated calls harmless; the constructor, a test and the
// destructor may each make one.
void Master::CloseInput() {
  if (inputFd_ >= 0) close(inputFd_);
  inputFd_ = -1;
}

// A missing file reads as "", the same as an empty one.
std::string Master::File(const std::string& name) const {
  std::ifstream in(folder_ + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Master::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream out(folder_ + "/" + name, std::ios::binary);
  out << text;
}

bool Announce(Master& master, UdpPeer& server, const std::string& name, bool waitListed) {
  server.Send(master.port(), Datagram(5));
  std::vector<uint8_t> challenge = server.Receive();
  if (challenge.size() != 17) return false;
  // High byte first: 0x12 and 0x34 give 0x1234. The master has to get this number back before it
  // lists the server.
  uint16_t key = static_cast<uint16_t>(challenge[4] << 8 | challenge[5]);
  // The length 2 is needed because a plain "\0\0" would end at its first zero and add nothing.
  server.Send(master.port(), Datagram(4, key, 0, std::string("\0\0", 2) + name + '\0'));
  return !waitListed || master.WaitForFile("log2.txt", "Server " + server.Text() + " online\n");
}

bool WaitServing(Master& master, int timeoutMs) {
  UdpPeer client;
  long long deadline = NowMs() + timeoutMs;
  // A datagram sent before the master has bound its port is lost, so the query is repeated, with
  // waits of 100, 200, 400, 800 and then 1000 ms.
  for (int wait = 100; NowMs() < deadline; wait = std::min(wait * 2, 1000)) {
    client.Send(master.port(), Datagram(3, 0, 255));
    if (!client.Receive(wait).empty()) {
      // The rest of a reply of several packets is not left for later.
      client.ReceiveAll(50);
      return true;
    }
  }
  return false;
}

// Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field, the command name in brackets, may itself contain blanks or brackets. Cutting
  // after the last ')' and its blank makes the next word field 3, where the loop starts counting.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The line end before and the blank after make only a whole name match: "up" is not found in
// "up_total 3". The 2 added to the offset skips those two characters.
long Metric(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 2);
}

Finished Ctl(Master& master, const std::vector<std::string>& args, int timeoutMs) {
  return RunProgram(KALVORN_CTL_BINARY, args, master.Folder(), timeoutMs);
}

std::string TempFolder(const std::string& what) {
  std::string pattern = "/tmp/kalvorn-" + what + "-XXXXXX";
  return mkdtemp(pattern.data());
}

// Port 0 selects the Unix socket at `path`. On success the caller owns the open connection and has
// to close it; on failure it is closed here and -1 returned.
int ConnectAndSend(uint16_t port, const std::string& path, const std::string& request, int receiveBuffer) {
  int fd = socket(port == 0 ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, since TCP settles its window scaling from the buffer during the
  // handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int connected = -1;
  if (port == 0) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  if (connected != 0 || write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Http(uint16_t port, const std::string& request, int patienceMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  // No patience means hanging up right after the request, with the answer left unread.
  if (patienceMs == 0) {
    close(fd);
    return "";
  }
  // 1500 ms becomes 1 s and 500000 µs. The limit holds for each read, not for the whole answer.
  timeval limit{patienceMs / 1000, (patienceMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// "Connection: close" asks the server to hang up after its answer, which ends the reading loop in
// Http without waiting out the time limit.
std::string HttpGet(uint16_t port, const std::string& path, const std::string& host) {
  return Http(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// path_ is built from folder_, so folder_ must be declared ahead of it in the class. Binding here
// lets messages queue before the first Next.
FakeServiceManager::FakeServiceManager() : folder_(TempFolder()), path_(folder_ + "/notify") {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path_;
}

FakeServiceManager::~FakeServiceManager() {
  close(fd_);
  std::filesystem::remove_all(folder_);
}

// Takes one datagram per call, cut at 512 bytes; "" means that none came in time.
std::string FakeServiceManager::Next(int timeoutMs) {
  pollfd slot{fd_, POLLIN, 0};
  if (poll(&slot, 1, timeoutMs) <= 0) return "";
  char buffer[512];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}
