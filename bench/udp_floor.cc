// udp-floor: the least program that answers the master's datagrams. One
// thread, blocking receive, a hash lookup, then a challenge or the packed
// list; no console, no log, no checks beyond what answering needs. What it
// costs per datagram is what the system calls alone cost on this machine.
//
// Usage: udp-floor PORT [--batch]   (packets of 512 bytes, empty name and
// message). With --batch it receives up to 64 datagrams a call (recvmmsg)
// and sends each reply's packets in one call (sendmmsg), packing every
// reply afresh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/wire.h"

namespace {

struct Server {
  uint32_t ip;
  uint16_t port;
  uint16_t key;  // 0 once listed
};

uint64_t Key(const sockaddr_in& a) { return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port; }

constexpr size_t PACKET = 512;
constexpr int BATCH = 64;

class Floor {
 public:
  Floor(int fd, bool batch) : fd_(fd), batch_(batch), out_(MAX_PACKETS * PACKET) {}

  void Handle(const uint8_t* in, ssize_t n, const sockaddr_in& from) {
    if (n < 6 || in[0] != PROTOCOL_VERSION) return;
    uint64_t key = Key(from);
    if (in[1] == HEARTBEAT) {
      auto it = servers_.find(key);
      if (it != servers_.end() && it->second.key == 0) return;
      auto challenge = static_cast<uint16_t>(4 + random_() % 65532);
      servers_[key] = Server{from.sin_addr.s_addr, from.sin_port, challenge};
      uint8_t request[INFO_REQUEST_SIZE];
      PacketHeader header;
      header.type = QUERY;
      header.key = challenge;
      WriteHeader(request, header);
      BuildInfoRequest(request + HEADER_SIZE);
      sendto(fd_, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    } else if (in[1] == GAMESVR_REPLY) {
      auto it = servers_.find(key);
      uint16_t sent = ReadBig16(in + KEY_OFFSET);
      if (it == servers_.end() || it->second.key == 0 || it->second.key != sent) return;
      it->second.key = 0;
      listed_.push_back(key);
    } else if (in[1] == QUERY) {
      Reply(in, from);
    }
  }

 private:
  // Every packet of the list, packed afresh.
  void Reply(const uint8_t* in, const sockaddr_in& from) {
    const size_t perPacket = (PACKET - LIST_OVERHEAD) / ENTRY_SIZE;
    size_t first = (PACKET - LIST_OVERHEAD - 2) / ENTRY_SIZE;
    size_t total = listed_.size() <= first ? 1 : 1 + (listed_.size() - first + perPacket - 1) / perPacket;
    if (total > MAX_PACKETS) total = MAX_PACKETS;
    size_t next = 0;
    std::vector<iovec> parts(total);
    for (size_t p = 1; p <= total; ++p) {
      uint8_t* out = &out_[(p - 1) * PACKET];
      size_t at = HEADER_SIZE;
      PacketHeader header;
      header.type = MASTER_REPLY;
      header.packetNo = static_cast<uint8_t>(p);
      header.packetCount = static_cast<uint8_t>(total);
      WriteHeader(out, header);
      out[KEY_OFFSET] = in[KEY_OFFSET];
      out[KEY_OFFSET + 1] = in[KEY_OFFSET + 1];
      if (p == 1) {
        out[at++] = 0;
        out[at++] = 0;
      }
      size_t room = p == 1 ? first : perPacket;
      size_t count = 0;
      uint8_t* entries = out + at + ENTRY_COUNT_SIZE;
      for (; count < room && next < listed_.size(); ++count, ++next) {
        const Server& s = servers_[listed_[listed_.size() - 1 - next]];
        WriteEntry(entries + ENTRY_SIZE * count, s.ip, s.port);
      }
      WriteBig16(out + at, static_cast<uint16_t>(count));
      parts[p - 1] = iovec{out, at + ENTRY_COUNT_SIZE + ENTRY_SIZE * count};
      if (!batch_) sendto(fd_, out, parts[p - 1].iov_len, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    if (!batch_) return;
    std::vector<mmsghdr> messages(total);
    for (size_t p = 0; p < total; ++p) {
      messages[p] = mmsghdr{};
      messages[p].msg_hdr.msg_name = const_cast<sockaddr_in*>(&from);
      messages[p].msg_hdr.msg_namelen = sizeof from;
      messages[p].msg_hdr.msg_iov = &parts[p];
      messages[p].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < total;) {
      int n = sendmmsg(fd_, &messages[sent], static_cast<unsigned>(total - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_;
  bool batch_;
  std::vector<uint8_t> out_;
  std::unordered_map<uint64_t, Server> servers_;
  std::vector<uint64_t> listed_;  // newest last
  std::mt19937 random_{12345};
};

}  // namespace

int main(int argc, char** argv) {
  bool batch = argc == 3 && std::string(argv[2]) == "--batch";
  if (argc != 2 && !batch) {
    std::fprintf(stderr, "Usage: udp-floor PORT [--batch]\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("bind");
    return 1;
  }
  Floor floor(fd, batch);
  static uint8_t in[BATCH][MAX_PACKET_SIZE];
  sockaddr_in from[BATCH];
  iovec parts[BATCH];
  mmsghdr messages[BATCH];
  for (;;) {
    int received = 1;
    if (batch) {
      for (int i = 0; i < BATCH; ++i) {
        parts[i] = iovec{in[i], sizeof in[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      received = recvmmsg(fd, messages, BATCH, MSG_WAITFORONE, nullptr);
      if (received <= 0) continue;
    } else {
      socklen_t length = sizeof from[0];
      ssize_t n = recvfrom(fd, in[0], sizeof in[0], 0, reinterpret_cast<sockaddr*>(&from[0]), &length);
      if (n < 0) continue;
      messages[0].msg_len = static_cast<unsigned>(n);
    }
    for (int i = 0; i < received; ++i) floor.Handle(in[i], messages[i].msg_len, from[i]);
  }
}
