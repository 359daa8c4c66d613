// kalvorn-bench: drives a master on loopback with simulated game servers
// and clients, and measures the master from /proc.
//
// Every simulated peer has its own source address in 127.0.0.0/8: one
// socket sends for all of them, choosing each datagram's source address,
// and learns from each reply which peer it was for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"

namespace {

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
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Peer i of a group, as an address in 127.0.0.0/8 (never 127.0.0.x).
uint32_t PeerIp(int group, long i) {
  uint32_t host =
      (127u << 24) | (static_cast<uint32_t>(group * 16 + 1 + (i >> 16)) << 16) | static_cast<uint32_t>(i & 0xFFFF);
  return htonl(host);
}

long PeerIndex(int group, uint32_t ipNetwork) {
  uint32_t host = ntohl(ipNetwork);
  long high = static_cast<long>((host >> 16) & 0xFF) - group * 16 - 1;
  return (high << 16) | static_cast<long>(host & 0xFFFF);
}

class Wire {
 public:
  // Every simulated peer sends from `sourcePort`, so that runs one after
  // another speak for the same servers.
  Wire(const std::string& host, uint16_t port, uint16_t sourcePort) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bytes = 16 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(sourcePort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      std::fprintf(stderr, "kalvorn-bench: cannot bind source port %u\n", sourcePort);
      std::exit(2);
    }
    master_.sin_family = AF_INET;
    master_.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &master_.sin_addr);
  }
  ~Wire() { close(fd_); }

  // Sends `bytes` to the master from the source address `ip`.
  void Send(uint32_t ip, const uint8_t* bytes, size_t length) {
    iovec part{const_cast<uint8_t*>(bytes), length};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &master_;
    message.msg_namelen = sizeof master_;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = ip;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    while (sendmsg(fd_, &message, 0) < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      std::this_thread::yield();
    }
  }

  // The next datagram within `timeoutMs`, with the address it was sent to.
  bool Receive(int timeoutMs, std::vector<uint8_t>* bytes, uint32_t* toIp) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    bytes->resize(4096);
    iovec part{bytes->data(), bytes->size()};
    char control[256];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) return false;
    bytes->resize(static_cast<size_t>(n));
    *toIp = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        *toIp = info.ipi_addr.s_addr;
      }
    }
    return true;
  }

  uint16_t LocalPort() const {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
    return ntohs(self.sin_port);
  }

 private:
  int fd_ = -1;
  sockaddr_in master_{};
};

struct Probe {
  long cpuNs = 0;
  long rssKb = 0;
  long drops = 0;
};

// The master's CPU time, resident memory and the drops of its socket.
Probe Measure(long pid, uint16_t port) {
  Probe probe;
  if (pid <= 0) return probe;
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  schedstat >> probe.cpuNs;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) probe.rssKb = std::atol(line.c_str() + 6);
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  std::ifstream udp("/proc/net/udp");
  for (std::string line; std::getline(udp, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.substr(local.size() - 5) == portHex) {
      std::string last;
      for (std::string field; fields >> field;) last = field;
      probe.drops += std::atol(last.c_str());
    }
  }
  return probe;
}

class Progress {
 public:
  Progress(const std::string& label, long total) : label_(label), total_(total), shown_(isatty(2) == 1) {}
  void Update(long done) {
    if (!shown_ || total_ <= 0) return;
    int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_) return;
    last_ = percent;
    std::fprintf(stderr, "\r%-8s [%-40s] %3d%%", label_.c_str(),
                 std::string(static_cast<size_t>(percent * 40 / 100), '#').c_str(), percent);
    if (percent >= 100) std::fprintf(stderr, "\n");
  }

 private:
  std::string label_;
  long total_;
  bool shown_;
  int last_ = -1;
};

void Header(uint8_t* out, uint8_t type, uint8_t packetNo, uint16_t key) {
  PacketHeader header;
  header.type = type;
  header.packetNo = packetNo;
  header.key = key;
  WriteHeader(out, header);
}

bool IsChallenge(const std::vector<uint8_t>& bytes) {
  return bytes.size() == INFO_REQUEST_SIZE && bytes[TYPE_OFFSET] == QUERY;
}

// Answers a challenge as a game server named "srv" would.
void AnswerChallenge(Wire& wire, const std::vector<uint8_t>& challenge, uint32_t from) {
  uint8_t reply[NAME_OFFSET + 6] = {};
  Header(reply, GAMESVR_REPLY, 0, ReadBig16(challenge.data() + KEY_OFFSET));
  std::memcpy(reply + NAME_OFFSET, "srv", 4);
  wire.Send(from, reply, sizeof reply);
}

// Paces a loop to `rate` operations a second.
void Pace(long rate, long done, Clock::time_point start) {
  if (rate <= 0) return;
  auto due = start + std::chrono::nanoseconds(done * 1000000000L / rate);
  while (Clock::now() < due) std::this_thread::yield();
}

struct Result {
  long ops = 0;
  double seconds = 0;
  std::string note;
  bool ok = true;
};

long QueryOnce(Wire& wire, long client, int timeoutMs, int* packets);

// Answers every challenge that arrives within `waitMs`; returns how many.
long AnswerChallenges(Wire& wire, int waitMs) {
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long answered = 0;
  while (wire.Receive(waitMs, &bytes, &to)) {
    if (!IsChallenge(bytes)) continue;
    AnswerChallenge(wire, bytes, to);
    ++answered;
  }
  return answered;
}

// Servers 0..n-1 of group 0 send a heartbeat and answer their challenge.
Result Admit(Wire& wire, const Options& options) {
  Result result;
  Progress progress("admit", options.n);
  std::vector<uint8_t> answered(static_cast<size_t>(options.n), 0);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  auto start = Clock::now();
  long sent = 0, done = 0;
  // Stays well inside a default receive buffer.
  const long window = 128;
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  auto deadline = start + std::chrono::milliseconds(options.timeoutMs) + std::chrono::seconds(options.n / 2000);
  while (done < options.n && Clock::now() < deadline) {
    while (sent < options.n && sent - done < window) {
      wire.Send(PeerIp(0, sent), heartbeat, sizeof heartbeat);
      ++sent;
    }
    if (!wire.Receive(200, &bytes, &to)) {
      // Lost on the way: ask again for the servers not yet answered.
      for (long i = 0; i < sent; ++i) {
        if (answered[static_cast<size_t>(i)] == 0) wire.Send(PeerIp(0, i), heartbeat, sizeof heartbeat);
      }
      continue;
    }
    long i = PeerIndex(0, to);
    if (!IsChallenge(bytes) || i < 0 || i >= options.n || answered[static_cast<size_t>(i)] != 0) continue;
    AnswerChallenge(wire, bytes, to);
    answered[static_cast<size_t>(i)] = 1;
    ++done;
    progress.Update(done);
  }
  result.seconds = Seconds(start);
  result.ops = done;
  // A reply lost on the way leaves its server unlisted. A listed server's
  // heartbeat earns no challenge, so another round of heartbeats shows,
  // and admits, any that are missing.
  long missing = 0;
  for (int round = 0; round < 5; ++round) {
    missing = 0;
    auto roundStart = Clock::now();
    for (long i = 0; i < options.n; ++i) {
      Pace(50000, i, roundStart);
      wire.Send(PeerIp(0, i), heartbeat, sizeof heartbeat);
      if ((i & 63) == 63) missing += AnswerChallenges(wire, 0);
    }
    missing += AnswerChallenges(wire, 300);
    if (missing == 0) break;
  }
  int packets = 0;
  long entries = QueryOnce(wire, 0, 2000, &packets);
  result.ok = done == options.n && missing == 0 && (entries == options.n || (packets == 255 && entries > 0));
  result.note = std::to_string(entries) + " in the list reply";
  if (packets == 255 && entries < options.n) result.note += " (cut at 255 packets)";
  if (missing > 0) result.note += ", " + std::to_string(missing) + " still unlisted";
  return result;
}

// One client of group 1 asks for all packets and collects them; returns the
// number of entries, or -1 when packets were missing.
long QueryOnce(Wire& wire, long client, int timeoutMs, int* packetsSeen) {
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, static_cast<uint16_t>(client));
  wire.Send(PeerIp(1, client), query, sizeof query);
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long entries = 0;
  int packets = 0, expected = -1;
  while (expected < 0 || packets < expected) {
    if (!wire.Receive(timeoutMs, &bytes, &to)) return -1;
    ListPacket packet;
    if (to != PeerIp(1, client) || !ReadListPacket(bytes.data(), bytes.size(), &packet).empty()) continue;
    expected = packet.header.packetCount;
    ++packets;
    entries += static_cast<long>(packet.entryCount);
  }
  *packetsSeen = packets;
  return entries;
}

Result Query(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : 200;
  Progress progress("query", count);
  auto start = Clock::now();
  long entries = 0;
  for (long i = 0; i < count; ++i) {
    int packets = 0;
    entries = QueryOnce(wire, i % 60000, 2000, &packets);
    if (entries < 0) {
      result.ok = false;
      result.note = "query " + std::to_string(i) + " incomplete";
      break;
    }
    ++result.ops;
    progress.Update(i + 1);
  }
  result.seconds = Seconds(start);
  if (result.ok) result.note = std::to_string(entries) + " entries a reply";
  return result;
}

Result Refresh(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : options.n * 5;
  Progress progress("refresh", count);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  auto start = Clock::now();
  long challenged = 0;
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(options.rate, i, start);
    wire.Send(PeerIp(0, i % options.n), heartbeat, sizeof heartbeat);
    if ((i & 1023) == 0) {
      progress.Update(i);
      while (wire.Receive(0, &bytes, &to)) ++challenged;
    }
  }
  // A listed server is never challenged again: any challenge means it was not listed.
  while (wire.Receive(300, &bytes, &to)) ++challenged;
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  result.ok = challenged == 0;
  result.note = std::to_string(challenged) + " challenged";
  return result;
}

Result Flood(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : options.n;
  Progress progress("flood", count);
  uint8_t heartbeat[HEADER_SIZE];
  Header(heartbeat, HEARTBEAT, 0, 0);
  auto start = Clock::now();
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(options.rate, i, start);
    wire.Send(PeerIp(2, i % (200L << 16)), heartbeat, sizeof heartbeat);
    if ((i & 1023) == 0) {
      progress.Update(i);
      while (wire.Receive(0, &bytes, &to)) {
      }
    }
  }
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  return result;
}

// Forged queries that name one victim as their sender: the bytes the master
// reflects onto it, over the second half of the run (after any burst).
Result Reflect(Wire& wire, const Options& options) {
  Result result;
  long count = options.count > 0 ? options.count : 10000;
  long rate = options.rate > 0 ? options.rate : 1000;
  Progress progress("reflect", count);
  uint32_t victim = PeerIp(3, 0);
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, 0);
  auto start = Clock::now();
  long long total = 0, secondHalf = 0;
  Clock::time_point halfway{};
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  for (long i = 0; i < count; ++i) {
    Pace(rate, i, start);
    if (i == count / 2) halfway = Clock::now();
    wire.Send(victim, query, sizeof query);
    while (wire.Receive(0, &bytes, &to)) {
      if (to != victim) continue;
      total += static_cast<long long>(bytes.size());
      if (i >= count / 2) secondHalf += static_cast<long long>(bytes.size());
    }
    if ((i & 255) == 0) progress.Update(i);
  }
  progress.Update(count);
  result.seconds = Seconds(start);
  result.ops = count;
  double steady = static_cast<double>(secondHalf) / Seconds(halfway);
  result.note = std::to_string(static_cast<long long>(steady)) + " bytes/s reflected in the second half, " +
                std::to_string(total) + " bytes in all";
  return result;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: kalvorn-bench HOST PORT SCENARIO [options]\n"
               "Scenarios: admit, refresh, query, flood, reflect (or all: admit, refresh, query)\n"
               "   -n N          servers (default 1000)\n"
               "   --count C     operations for refresh, query and flood\n"
               "   --rate R      operations a second (default: as fast as possible)\n"
               "   --pid PID     the master's process id, to measure it\n"
               "   --source-port P  the port every simulated peer sends from (default PORT+1)\n"
               "   --csv         machine-readable rows\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&]() -> long { return i + 1 < argc ? std::atol(argv[++i]) : -1; };
    if (arg == "-n") {
      options.n = number();
    } else if (arg == "--count") {
      options.count = number();
    } else if (arg == "--rate") {
      options.rate = number();
    } else if (arg == "--pid") {
      options.pid = number();
    } else if (arg == "--source-port") {
      options.sourcePort = number();
    } else if (arg == "--csv") {
      options.csv = true;
    } else if (arg.rfind("-", 0) == 0) {
      return Usage();
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() != 3 || options.n <= 0 || options.n > 3000000) return Usage();
  options.host = words[0];
  options.port = static_cast<uint16_t>(std::atoi(words[1].c_str()));
  options.scenario = words[2];

  std::vector<std::string> scenarios;
  if (options.scenario == "all") {
    scenarios = {"admit", "refresh", "query"};
  } else {
    scenarios = {options.scenario};
  }
  if (options.sourcePort <= 0) options.sourcePort = options.port + 1;
  Wire wire(options.host, options.port, static_cast<uint16_t>(options.sourcePort));
  if (options.csv) std::printf("scenario,n,ops,seconds,ops_per_sec,master_cpu_us_per_op,master_rss_kb,drops,ok,note\n");
  bool allOk = true;
  for (const std::string& scenario : scenarios) {
    Probe before = Measure(options.pid, options.port);
    Result result;
    if (scenario == "admit") {
      result = Admit(wire, options);
    } else if (scenario == "refresh" || scenario == "sustained") {
      result = Refresh(wire, options);
    } else if (scenario == "query") {
      result = Query(wire, options);
    } else if (scenario == "reflect") {
      result = Reflect(wire, options);
    } else if (scenario == "flood") {
      result = Flood(wire, options);
    } else {
      return Usage();
    }
    // Let the master finish what is queued before reading its counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Probe after = Measure(options.pid, options.port);
    double perSecond = result.seconds > 0 ? static_cast<double>(result.ops) / result.seconds : 0;
    double cpuUs =
        result.ops > 0 ? static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / static_cast<double>(result.ops) : 0;
    long drops = after.drops - before.drops;
    allOk = allOk && result.ok;
    if (options.csv) {
      std::printf("%s,%ld,%ld,%.3f,%.0f,%.3f,%ld,%ld,%d,%s\n", scenario.c_str(), options.n, result.ops, result.seconds,
                  perSecond, cpuUs, after.rssKb, drops, result.ok ? 1 : 0, result.note.c_str());
    } else {
      std::printf("%-8s n=%-8ld %9ld ops %8.2f s %10.0f ops/s", scenario.c_str(), options.n, result.ops, result.seconds,
                  perSecond);
      if (options.pid > 0) std::printf("  master %.3f us/op, %ld kB resident, %ld dropped", cpuUs, after.rssKb, drops);
      std::printf("  %s%s\n", result.ok ? "" : "FAILED: ", result.note.c_str());
    }
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}
