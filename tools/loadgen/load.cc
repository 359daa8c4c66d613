#include "loadgen/load.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace bench {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Peer i of a group, as an address in 127.0.0.0/8 (never 127.0.0.x).
uint32_t PeerIp(int group, long i) {
  uint32_t host =
      (127u << 24) | (static_cast<uint32_t>(group * 16 + 1 + (i >> 16)) << 16) | static_cast<uint32_t>(i & 0xFFFF);
  return htonl(host);
}

// Inverse of PeerIp for the same group. An address of another group gives a negative or too large
// index, so callers must check the range before using it.
long PeerIndex(int group, uint32_t ipNetwork) {
  uint32_t host = ntohl(ipNetwork);
  long high = static_cast<long>((host >> 16) & 0xFF) - group * 16 - 1;
  return (high << 16) | static_cast<long>(host & 0xFFFF);
}

Wire::Wire(const std::string& host, uint16_t port, uint16_t sourcePort) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  // Without this option recvmsg would not say which peer's address a datagram was sent to, and
  // Receive could not tell the peers apart.
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bytes = 16 << 20;
  // The forced form may exceed the system's limit but needs privilege; the plain one is capped at
  // that limit.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The address stays the wildcard, so replies to every simulated peer arrive on this one socket.
  any.sin_port = htons(sourcePort);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "kalvorn-bench: cannot bind source port %u\n", sourcePort);
    std::exit(2);
  }
  master_.sin_family = AF_INET;
  master_.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &master_.sin_addr);
}
Wire::~Wire() { close(fd_); }

void Wire::Send(uint32_t ip, const uint8_t* bytes, size_t length) {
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
  // On sending, this field selects the source address; `ip` is in network order, as PeerIp returns
  // it.
  info.ipi_spec_dst.s_addr = ip;
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  // A full queue is waited out, while any other error drops this datagram without a report.
  while (sendmsg(fd_, &message, 0) < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
    std::this_thread::yield();
  }
}

void Wire::SendFromEach(const std::vector<uint32_t>& ips, const uint8_t* bytes, size_t length) {
  constexpr size_t BATCH = 256;
  struct Control {
    // The CMSG macros treat this buffer as a cmsghdr, so it needs that type's alignment.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::vector<mmsghdr> messages(BATCH);
  std::vector<Control> controls(BATCH);
  iovec part{const_cast<uint8_t*>(bytes), length};
  for (size_t first = 0; first < ips.size(); first += BATCH) {
    size_t count = std::min(BATCH, ips.size() - first);
    for (size_t i = 0; i < count; ++i) {
      msghdr& message = messages[i].msg_hdr;
      message = msghdr{};
      message.msg_name = &master_;
      message.msg_namelen = sizeof master_;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = controls[i].bytes;
      message.msg_controllen = sizeof controls[i].bytes;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = ips[first + i];
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    // The kernel may take only part of a batch, so the next call resumes after the messages
    // already sent. An error other than a full queue abandons all remaining addresses, later
    // batches included.
    for (size_t sent = 0; sent < count;) {
      int n = sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno == ENOBUFS || errno == EAGAIN) {
        std::this_thread::yield();
      } else {
        return;
      }
    }
  }
}

bool Wire::Receive(int timeoutMs, std::vector<uint8_t>* bytes, uint32_t* toIp) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return ReadOne(bytes, toIp);
}

bool Wire::ReceiveSpinning(int timeoutMs, std::vector<uint8_t>* bytes, uint32_t* toIp) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ReadOne(bytes, toIp)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

bool Wire::ReadOne(std::vector<uint8_t>* bytes, uint32_t* toIp) {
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

// Asks the kernel, so the answer is right even when the socket was bound to port 0.
uint16_t Wire::LocalPort() const {
  sockaddr_in self{};
  socklen_t length = sizeof self;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length);
  return ntohs(self.sin_port);
}

// Every thread's: the master's saves are written by a helper thread.
long ProcessCpuNs(long pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    long ns = 0;
    schedstat >> ns;
    total += ns;
  }
  closedir(dir);
  return total;
}

Probe Measure(long pid, uint16_t port) {
  Probe probe;
  if (pid <= 0) return probe;
  probe.cpuNs = ProcessCpuNs(pid);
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

long QueuedBytes(uint16_t port) {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  std::ifstream udp("/proc/net/udp");
  long queued = 0;
  for (std::string line; std::getline(udp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    size_t colon = queues.find(':');
    if (local.size() > 5 && local.substr(local.size() - 5) == portHex && colon != std::string::npos) {
      // The column reads sent:received in hex, so "00000000:00000300" adds 768. The sum is also 0
      // when no socket has the port.
      queued += std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
  }
  return queued;
}

Lockstep::Lockstep(long pid) {
  if (pid <= 0) return;
  std::string base = "/proc/" + std::to_string(pid);
  schedstat_ = open((base + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
  stat_ = open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
}

Lockstep::~Lockstep() {
  if (schedstat_ >= 0) close(schedstat_);
  if (stat_ >= 0) close(stat_);
}

// The third figure of schedstat: how many times the thread was put on a
// processor.
long Lockstep::RunCount() {
  char text[128];
  ssize_t n = pread(schedstat_, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  long runtime = 0, waited = 0, runs = -1;
  if (std::sscanf(text, "%ld %ld %ld", &runtime, &waited, &runs) != 3) return -1;
  return runs;
}

// The state after the command's name in stat: S while it waits for work.
bool Lockstep::Sleeping() {
  char text[512];
  ssize_t n = pread(stat_, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

void Lockstep::Mark() {
  if (schedstat_ >= 0) runs_ = RunCount();
}

bool Lockstep::Settle(int timeoutMs) {
  if (schedstat_ < 0 || stat_ < 0) return true;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (RunCount() > runs_ && Sleeping()) return true;
    std::this_thread::yield();
  }
  ++unsettled;
  return false;
}

Progress::Progress(const std::string& label, long total) : label_(label), total_(total), shown_(isatty(2) == 1) {}

void Progress::Update(long done) {
  if (!shown_ || total_ <= 0) return;
  int percent = static_cast<int>(done * 100 / total_);
  // Redraws only when the whole percentage changes, so callers may update in tight loops. 250 of
  // 1000 draws 25% and 10 marks.
  if (percent == last_) return;
  last_ = percent;
  std::fprintf(stderr, "\r%-8s [%-40s] %3d%%", label_.c_str(),
               std::string(static_cast<size_t>(percent * 40 / 100), '#').c_str(), percent);
  if (percent >= 100) std::fprintf(stderr, "\n");
}

void Header(uint8_t* out, uint8_t type, uint8_t packetNo, uint16_t key) {
  PacketHeader header;
  header.type = type;
  header.packetNo = packetNo;
  header.key = key;
  WriteHeader(out, header);
}

bool IsChallenge(const std::vector<uint8_t>& bytes) {
  // The length is compared first, so a shorter datagram is not indexed.
  return bytes.size() == INFO_REQUEST_SIZE && bytes[TYPE_OFFSET] == QUERY;
}

void AnswerChallenge(Wire& wire, const std::vector<uint8_t>& challenge, uint32_t from) {
  uint8_t reply[NAME_OFFSET + 6] = {};
  // Echoes the challenge's own key. The read is unchecked, so the datagram must have passed
  // IsChallenge.
  Header(reply, GAMESVR_REPLY, 0, ReadBig16(challenge.data() + KEY_OFFSET));
  std::memcpy(reply + NAME_OFFSET, "srv", 4);
  wire.Send(from, reply, sizeof reply);
}

void Pace(long rate, long done, Clock::time_point start) {
  if (rate <= 0) return;
  // Due times count from the start, so a late step is caught up instead of delaying the rest: at
  // 50000 a second, step 64 is due after 1.28 ms.
  auto due = start + std::chrono::nanoseconds(done * 1000000000L / rate);
  while (Clock::now() < due) std::this_thread::yield();
}

long AnswerChallenges(Wire& wire, int waitMs) {
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long answered = 0;
  // The wait begins anew after each datagram, so this ends after `waitMs` of silence; 0 just
  // drains what is queued.
  while (wire.Receive(waitMs, &bytes, &to)) {
    if (!IsChallenge(bytes)) continue;
    AnswerChallenge(wire, bytes, to);
    ++answered;
  }
  return answered;
}

// Servers 0..n-1 of group 0 send a heartbeat and answer their challenge.

long QueryOnce(Wire& wire, long client, int timeoutMs, int* packetsSeen, long* bytesSeen, bool spin) {
  // Clients come from many networks, as they do on the Internet: each its
  // own /24, so that no network's reply budget is shared between them.
  uint32_t from = PeerIp(1, (client % 4096) << 8);
  uint8_t query[HEADER_SIZE];
  Header(query, QUERY, ALL_PACKETS, static_cast<uint16_t>(client));
  wire.Send(from, query, sizeof query);
  std::vector<uint8_t> bytes;
  uint32_t to = 0;
  long entries = 0, length = 0;
  int packets = 0, expected = -1;
  while (expected < 0 || packets < expected) {
    if (!(spin ? wire.ReceiveSpinning(timeoutMs, &bytes, &to) : wire.Receive(timeoutMs, &bytes, &to))) return -1;
    ListPacket packet;
    if (to != from || !ReadListPacket(bytes.data(), bytes.size(), &packet).empty()) continue;
    expected = packet.header.packetCount;
    ++packets;
    entries += static_cast<long>(packet.entryCount);
    length += static_cast<long>(bytes.size());
  }
  *packetsSeen = packets;
  if (bytesSeen != nullptr) *bytesSeen = length;
  return entries;
}

}  // namespace bench
