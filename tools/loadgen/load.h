// The load tool's parts that every scenario uses: simulated peers in
// 127.0.0.0/8 on one socket, the master measured from /proc, pacing and
// progress.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string scenario;
  long n = 1000;
  long count = 0;
  long rate = 0;  // per second; 0: as fast as the window allows
  long pid = 0;
  long sourcePort = 0;  // 0: the master's port plus one
  bool csv = false;
  int timeoutMs = 10000;
  // The hostile scenarios.
  long budgetBurst = 1048576;  // the master's REPLY_BURST and REPLY_RATE,
  long budgetRate = 65536;     // to check what a victim received
  long delayMs = 300;          // how long a genuine server takes to answer
  long genuine = 300;          // genuine servers among forged traffic
  long seconds = 10;           // how long a guesser keeps at it
  // One request at a time, each sent once the measured process sleeps
  // again (admit, refresh, query; needs the pid).
  bool lockstep = false;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since);

// Peer i of a group, as an address in 127.0.0.0/8 (never 127.0.0.x);
// network order. A group holds 1,048,576 peers.
uint32_t PeerIp(int group, long i);
long PeerIndex(int group, uint32_t ipNetwork);

class Wire {
 public:
  // Every simulated peer sends from `sourcePort`, so that runs one after
  // another speak for the same servers.
  Wire(const std::string& host, uint16_t port, uint16_t sourcePort);
  ~Wire();
  // Sends `bytes` to the master from the source address `ip`.
  void Send(uint32_t ip, const uint8_t* bytes, size_t length);
  // Sends the same bytes from each address of `ips`, in batches of one
  // system call, as fast as this machine sends.
  void SendFromEach(const std::vector<uint32_t>& ips, const uint8_t* bytes, size_t length);
  // The next datagram within `timeoutMs`, with the address it was sent to.
  bool Receive(int timeoutMs, std::vector<uint8_t>* bytes, uint32_t* toIp);
  // The same without ever sleeping on the socket: the sender's datagrams
  // then never pay for waking this process.
  bool ReceiveSpinning(int timeoutMs, std::vector<uint8_t>* bytes, uint32_t* toIp);
  uint16_t LocalPort() const;

 private:
  bool ReadOne(std::vector<uint8_t>* bytes, uint32_t* toIp);

  int fd_ = -1;
  sockaddr_in master_{};
};

// Steps the measured process one request at a time. Whether a request
// finds the process asleep or still busy with the one before decides what
// it costs: a wakeup, or nothing. Paced at a fixed rate, a faster process
// sleeps more often and so pays more wakeups an operation than a slower
// one, and how often depends on the machine's load. Sent in lockstep,
// every request of every target wakes it once.
class Lockstep {
 public:
  explicit Lockstep(long pid);  // 0: no waiting at all
  ~Lockstep();
  Lockstep(const Lockstep&) = delete;
  Lockstep& operator=(const Lockstep&) = delete;
  // Before sending a request.
  void Mark();
  // Waits until the process has run since Mark() and sleeps again; false
  // when it has not within `timeoutMs`.
  bool Settle(int timeoutMs = 2000);
  long unsettled = 0;

 private:
  long RunCount();
  bool Sleeping();

  int schedstat_ = -1;
  int stat_ = -1;
  long runs_ = 0;
};

struct Probe {
  long cpuNs = 0;
  long rssKb = 0;
  long drops = 0;
};

// The master's CPU time (all its threads), resident memory and the drops
// of its socket.
Probe Measure(long pid, uint16_t port);
// Bytes waiting in the receive queue of the socket bound to `port`.
long QueuedBytes(uint16_t port);

class Progress {
 public:
  Progress(const std::string& label, long total);
  void Update(long done);

 private:
  std::string label_;
  long total_;
  bool shown_;
  int last_ = -1;
};

void Header(uint8_t* out, uint8_t type, uint8_t packetNo, uint16_t key);
bool IsChallenge(const std::vector<uint8_t>& bytes);
// Answers a challenge as a game server named "srv" would.
void AnswerChallenge(Wire& wire, const std::vector<uint8_t>& challenge, uint32_t from);
// Paces a loop to `rate` operations a second.
void Pace(long rate, long done, Clock::time_point start);

struct Result {
  long ops = 0;
  double seconds = 0;
  std::string note;
  bool ok = true;
  long cpuNs = -1;  // the process's CPU time over the operations proper, when measured apart
};

// Answers every challenge that arrives within `waitMs`; returns how many.
long AnswerChallenges(Wire& wire, int waitMs);
// One client of group 1 asks for all packets and collects them; returns the
// number of entries, or -1 when packets were missing. `bytes`, when given,
// gets the datagrams' length in all; `spin` receives without sleeping.
long QueryOnce(Wire& wire, long client, int timeoutMs, int* packetsSeen, long* bytes = nullptr, bool spin = false);

// The scenarios.
Result Admit(Wire& wire, const Options& options);
Result Query(Wire& wire, const Options& options);
Result Refresh(Wire& wire, const Options& options);
Result Flood(Wire& wire, const Options& options);
Result Burst(Wire& wire, const Options& options);
Result Reflect(Wire& wire, const Options& options);
Result Rotate(Wire& wire, const Options& options);
Result Guess(Wire& wire, const Options& options);
Result Crowd(Wire& wire, const Options& options);
Result Silent(Wire& wire, const Options& options);
Result Junk(Wire& wire, const Options& options);

}  // namespace bench
