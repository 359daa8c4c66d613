// Runs the real master in a fresh folder, under a pseudo-terminal as an
// operator would (or with another standard input), and talks to it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fakes.h"

enum class Input { Terminal, DevNull, Pipe };

// How long a test waits for what must happen: a guard against hanging, not
// a measure. A loaded machine (or a sanitizer build) may take seconds for
// what an idle one does at once; a test that measures time says so itself.
constexpr int PATIENCE_MS = 20000;

class Master {
 public:
  // `config` is the configuration file's text; nullopt for no file.
  // `args` follow the program name; "{port}" in them, or in the
  // configuration, stands for a free port chosen for this run.
  // A non-empty `folder` is used as it is and left in place.
  explicit Master(std::optional<std::string> config = std::string(), std::vector<std::string> args = {"{port}"},
                  Input input = Input::Terminal, const std::string& folder = "", uint16_t port = 0);
  ~Master();

  void Type(const std::string& keys);
  // Waits until the output since the last Consume() contains `text`.
  bool WaitFor(const std::string& text, int timeoutMs = PATIENCE_MS);
  // Drops the output read so far from what WaitFor searches.
  void Consume();
  // Waits until the file in the master's folder contains `text`.
  bool WaitForFile(const std::string& name, const std::string& text, int timeoutMs = PATIENCE_MS);
  std::string Output();  // everything printed so far
  // Waits for the program to end; its exit status, or -1 on time-out.
  int WaitExit(int timeoutMs = PATIENCE_MS);
  // The same without reading its output meanwhile, as a stalled reader.
  int WaitExitWithoutReading(int timeoutMs);
  void Signal(int signo);
  // Closes the writing end of a piped standard input.
  void CloseInput();
  std::string File(const std::string& name) const;
  void WriteFile(const std::string& name, const std::string& text) const;
  const std::string& Folder() const { return folder_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  int terminalFd() const { return fd_; }

  // A port in 2000..32767 that was free and that no other test process on
  // the machine holds; this process holds it until it ends.
  static uint16_t FreePort();

  // The largest file the next master started may write (RLIMIT_FSIZE), in
  // bytes; 0 for no limit. Reset by each start.
  static inline long nextFileSizeLimit = 0;
  // Starts the next master without CAP_NET_ADMIN (a no-op unless root), so
  // that it cannot pass the system's socket buffer cap. Reset by each start.
  static inline bool nextWithoutNetAdmin = false;

 private:
  void Pump(int timeoutMs);

  std::string folder_;
  bool ownsFolder_ = true;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;       // the terminal's master side, or the output pipe
  int inputFd_ = -1;  // writing end of a piped standard input
  int status_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t mark_ = 0;
};

struct Finished {
  int status = -1;     // -1: killed at the deadline
  std::string output;  // standard output and standard error together
};
// Runs `program` with `args` in `folder` and waits for it, at most `timeoutMs`.
Finished RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                    int timeoutMs = 10000);

// A game server or client on loopback, with the names the scenarios use.
class UdpPeer : public Peer {
 public:
  using Peer::Peer;
  void Send(uint16_t port, const std::vector<uint8_t>& bytes) { SendTo(port, bytes); }
  std::vector<uint8_t> Receive(int timeoutMs = PATIENCE_MS) { return Peer::Receive(timeoutMs); }
  uint16_t port() const { return PortHost(); }
};

// Waits until the master answers a list query: its port is bound and
// served (its log names the port before it binds). The query is sent again
// while no answer comes, since a burst before it may have filled the
// master's receive buffer. False after `timeoutMs`.
bool WaitServing(Master& master, int timeoutMs = PATIENCE_MS);

// Heartbeat, challenge and reply under `name`. True when the challenge came
// and, with `waitListed`, the log file shows the server online.
bool Announce(Master& master, UdpPeer& server, const std::string& name, bool waitListed = true);

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what);

// User and system time of a process, in clock ticks.
long CpuTicks(pid_t pid);

// Resident memory of a process, in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid);

// The figure `name` in a Prometheus text; -1 when it is not there.
long Metric(const std::string& text, const std::string& name);

// kalvorn-ctl with `args`, run in the master's folder (where its control
// socket is).
Finished Ctl(Master& master, const std::vector<std::string>& args, int timeoutMs = PATIENCE_MS);

// A stream connection to the control socket at `path` (port 0) or to the
// HTTP port on loopback, that has sent `request`; -1 when it cannot. A
// `receiveBuffer` above 0 is set before connecting, so that a reader that
// never reads holds the answer on the master's side.
int ConnectAndSend(uint16_t port, const std::string& path, const std::string& request, int receiveBuffer = 0);

// A fresh folder under /tmp, named /tmp/kalvorn-WHAT-XXXXXX; the test
// removes it.
std::string TempFolder(const std::string& what = "e2e");

// Sends `request` raw to the HTTP port on loopback and reads until the
// master closes or `patienceMs` passes ("" when it cannot connect; with a
// patience of 0 it sends and closes at once).
std::string Http(uint16_t port, const std::string& request, int patienceMs = PATIENCE_MS);
// A GET of `path`, with `host` as the Host header, the connection closed
// after it.
std::string HttpGet(uint16_t port, const std::string& path, const std::string& host = "127.0.0.1");

// A datagram socket standing in for the service manager's: give its path
// as NOTIFY_SOCKET to the master started next. Its folder goes with it.
class FakeServiceManager {
 public:
  FakeServiceManager();
  ~FakeServiceManager();
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;
  const std::string& Path() const { return path_; }
  // The next notification, or "" after `timeoutMs`.
  std::string Next(int timeoutMs = 3000);

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};
