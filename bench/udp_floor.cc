// udp-floor: the least program that answers the master's datagrams. One
// thread, blocking receive, a hash lookup, then a challenge or the packed
// list; no console, no log, no checks beyond what answering needs. What it
// costs per datagram is what the system calls alone cost on this machine.
//
// Usage: udp-floor PORT [--batch | --segment] [--packet-size BYTES]
// (packets of 512 bytes unless told, empty name and message). With --batch
// it receives up to 64 datagrams a call (recvmmsg) and sends each reply's
// packets in one call (sendmmsg), packing every reply afresh. With
// --segment it receives as --batch does and sends each reply as segmented
// sends (UDP_SEGMENT: the kernel cuts one send into datagrams of one size),
// the first packet alone, then at most 64 segments and 64 KB a send, all in
// one sendmmsg.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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

constexpr int BATCH = 64;
constexpr size_t MOST_SEGMENTS = 64;
constexpr size_t MOST_SEGMENTED_BYTES = 65535 - 20 - 8;

enum class Mode { ONE_CALL, BATCHING, SEGMENTING };

class Floor {
 public:
  Floor(int fd, Mode mode, size_t packet) : fd_(fd), mode_(mode), packet_(packet), out_(MAX_PACKETS * packet) {}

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
    const size_t perPacket = (packet_ - LIST_OVERHEAD) / ENTRY_SIZE;
    size_t first = (packet_ - LIST_OVERHEAD - 2) / ENTRY_SIZE;
    size_t total = listed_.size() <= first ? 1 : 1 + (listed_.size() - first + perPacket - 1) / perPacket;
    if (total > MAX_PACKETS) total = MAX_PACKETS;
    size_t next = 0;
    std::vector<iovec> parts(total);
    for (size_t p = 1; p <= total; ++p) {
      uint8_t* out = &out_[(p - 1) * packet_];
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
      if (mode_ == Mode::ONE_CALL) {
        sendto(fd_, out, parts[p - 1].iov_len, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      }
    }
    if (mode_ == Mode::ONE_CALL) return;
    std::vector<mmsghdr> messages(total);
    std::vector<Control> controls(total);
    total = mode_ == Mode::BATCHING ? OnePerMessage(parts, &messages) : Segmented(parts, &messages, &controls);
    for (size_t p = 0; p < total; ++p) {
      messages[p].msg_hdr.msg_name = const_cast<sockaddr_in*>(&from);
      messages[p].msg_hdr.msg_namelen = sizeof from;
    }
    for (size_t sent = 0; sent < total;) {
      int n = sendmmsg(fd_, &messages[sent], static_cast<unsigned>(total - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };

  static size_t OnePerMessage(std::vector<iovec>& parts, std::vector<mmsghdr>* messages) {
    for (size_t p = 0; p < parts.size(); ++p) {
      (*messages)[p] = mmsghdr{};
      (*messages)[p].msg_hdr.msg_iov = &parts[p];
      (*messages)[p].msg_hdr.msg_iovlen = 1;
    }
    return parts.size();
  }

  // The first packet alone (it carries the master text), then runs of
  // packets of one size, the last of the reply perhaps shorter.
  static size_t Segmented(std::vector<iovec>& parts, std::vector<mmsghdr>* messages, std::vector<Control>* controls) {
    size_t count = 0;
    for (size_t p = 0; p < parts.size(); ++count) {
      size_t size = parts[p].iov_len, n = 1, bytes = size;
      while (p > 0 && p + n < parts.size() && n < MOST_SEGMENTS &&
             bytes + parts[p + n].iov_len <= MOST_SEGMENTED_BYTES) {
        bytes += parts[p + n++].iov_len;
      }
      mmsghdr& message = (*messages)[count];
      message = mmsghdr{};
      message.msg_hdr.msg_iov = &parts[p];
      message.msg_hdr.msg_iovlen = n;
      if (n > 1) {
        message.msg_hdr.msg_control = (*controls)[count].bytes;
        message.msg_hdr.msg_controllen = sizeof(Control::bytes);
        cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
      }
      p += n;
    }
    return count;
  }

  int fd_;
  Mode mode_;
  size_t packet_;
  std::vector<uint8_t> out_;
  std::unordered_map<uint64_t, Server> servers_;
  std::vector<uint64_t> listed_;  // newest last
  std::mt19937 random_{12345};
};

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::ONE_CALL;
  size_t packet = 512;
  bool understood = argc >= 2;
  for (int i = 2; i < argc && understood; ++i) {
    std::string option = argv[i];
    if (option == "--batch") {
      mode = Mode::BATCHING;
    } else if (option == "--segment") {
      mode = Mode::SEGMENTING;
    } else if (option == "--packet-size" && i + 1 < argc) {
      packet = static_cast<size_t>(std::atoi(argv[++i]));
      understood = packet >= 64 && packet <= MAX_PACKET_SIZE;
    } else {
      understood = false;
    }
  }
  if (!understood) {
    std::fprintf(stderr, "Usage: udp-floor PORT [--batch | --segment] [--packet-size BYTES]\n");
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
  Floor floor(fd, mode, packet);
  bool batch = mode != Mode::ONE_CALL;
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
