// udp-floor: the least program that answers the master's datagrams. One
// thread, blocking receive, a hash lookup, then a challenge or the packed
// list; no console, no log, no checks beyond what answering needs. What it
// costs per datagram is what the system calls alone cost on this machine.
//
// Usage: udp-floor PORT   (packets of 512 bytes, empty name and message)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: udp-floor PORT\n");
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
  std::unordered_map<uint64_t, Server> servers;
  std::vector<uint64_t> listed;  // newest last
  std::mt19937 random(12345);
  uint8_t in[2048];
  uint8_t out[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 6 || in[0] != 16) continue;
    uint64_t key = Key(from);
    if (in[1] == 5) {  // heartbeat
      auto it = servers.find(key);
      if (it != servers.end() && it->second.key == 0) continue;
      uint16_t challenge = static_cast<uint16_t>(4 + random() % 65532);
      servers[key] = Server{from.sin_addr.s_addr, from.sin_port, challenge};
      uint8_t request[INFO_REQUEST_SIZE];
      PacketHeader header;
      header.type = QUERY;
      header.key = challenge;
      WriteHeader(request, header);
      BuildInfoRequest(request + HEADER_SIZE);
      sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), length);
    } else if (in[1] == 4) {  // reply to a challenge
      auto it = servers.find(key);
      uint16_t sent = static_cast<uint16_t>(in[4] << 8 | in[5]);
      if (it == servers.end() || it->second.key == 0 || it->second.key != sent) continue;
      it->second.key = 0;
      listed.push_back(key);
    } else if (in[1] == 3) {  // query: every packet
      const size_t perPacket = (512 - 10) / 7;
      size_t first = (512 - 12) / 7;
      size_t total = listed.size() <= first ? 1 : 1 + (listed.size() - first + perPacket - 1) / perPacket;
      if (total > 255) total = 255;
      size_t next = 0;
      for (size_t p = 1; p <= total; ++p) {
        size_t at = 8;
        out[0] = 16;
        out[1] = 6;
        out[2] = static_cast<uint8_t>(p);
        out[3] = static_cast<uint8_t>(total);
        out[4] = in[4];
        out[5] = in[5];
        out[6] = out[7] = 0;
        if (p == 1) {
          out[at++] = 0;
          out[at++] = 0;
        }
        size_t room = p == 1 ? first : perPacket;
        size_t count = 0;
        uint8_t* entries = out + at + 2;
        for (; count < room && next < listed.size(); ++count, ++next) {
          const Server& s = servers[listed[listed.size() - 1 - next]];
          WriteEntry(entries + ENTRY_SIZE * count, s.ip, s.port);
        }
        out[at] = static_cast<uint8_t>(count >> 8);
        out[at + 1] = static_cast<uint8_t>(count);
        sendto(fd, out, at + 2 + 7 * count, 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }
}
