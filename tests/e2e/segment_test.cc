// A list reply sent with segmentation offload puts the same datagrams on the
// wire, in the same order, as one sent packet by packet; where the kernel
// refuses to segment, the reply still arrives whole and the refusal is
// counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Enough servers that a reply at every packet size spans several segmented
// sends, and at 128 and 512 bytes is cut at 255 packets.
constexpr int SERVERS = 20000;

// Lists the servers through the saved list the master reads at start-up:
// each in a /24 of its own, so that no per-network limit applies.
void PlantServers(const std::string& folder) {
  std::ofstream out(folder + "/kalvorn.state");
  long now = static_cast<long>(std::time(nullptr));
  out << "kalvorn-state 1\n" << SERVERS << "\n";
  for (int i = 0; i < SERVERS; ++i) {
    out << "10." << (i >> 8) << "." << (i & 255) << ".1 " << 27960 + i % 100 << " " << now << " " << now << " s" << i
        << "\n";
  }
  out << "end\n";
}

// A client with a receive buffer that holds a whole reply of 255 packets.
class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bytes = 16 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~Client() { close(fd_); }

  // Asks for every packet and collects them until the last has come, or no
  // more come for a while.
  Packets Query(uint16_t port) {
    std::vector<uint8_t> query = Datagram(3, 0x1234, 255);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Packets packets;
    std::vector<uint8_t> buffer(4096);
    pollfd wait{fd_, POLLIN, 0};
    while ((packets.empty() || packets.size() < packets[0][3]) && poll(&wait, 1, PATIENCE_MS) == 1) {
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return packets;
  }

 private:
  int fd_ = -1;
};

long Figure(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return -1;
  return std::stol(match[1]);
}

struct Answer {
  Packets packets;
  long fallbacks = -1;
};

// A master listing SERVERS, started with KALVORN_UDP_SEGMENT set to
// `choice` (nullptr: unset), asked once for its whole list.
Answer FullReply(const std::string& config, const char* choice) {
  std::string folder = TempFolder("segment");
  PlantServers(folder);
  if (choice != nullptr) setenv("KALVORN_UDP_SEGMENT", choice, 1);
  Answer answer;
  {
    Master master(config, {}, Input::DevNull, folder);
    unsetenv("KALVORN_UDP_SEGMENT");
    EXPECT_TRUE(master.WaitForFile("log2.txt", "Restored " + std::to_string(SERVERS) + " servers"));
    Client client;
    answer.packets = client.Query(master.port());
    std::string stats = RunProgram(KALVORN_CTL_BINARY, {"stats", "--json"}, folder, 30000).output;
    answer.fallbacks = Figure(stats, "\"segmentation_fallbacks\":(\\d+)");
  }
  std::filesystem::remove_all(folder);
  return answer;
}

std::string Config(int packetSize, const std::string& motd) {
  return "DEFAULT_PORT: {port}\nREPLY_RATE: 0\nMASTER_NAME: kalvorn\nMOTD_STRING: " + motd +
         "\nPACKET_SIZE: " + std::to_string(packetSize) + "\n";
}

// Every packet of the reply came, numbered 1..count in order.
void ExpectWhole(const Packets& packets, const std::string& what) {
  ASSERT_FALSE(packets.empty()) << what;
  size_t count = packets[0][3];
  ASSERT_EQ(packets.size(), count) << what;
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(packets[i][2], i + 1) << what;
}

TEST(Segmentation, AReplyIsTheSameOnTheWireWithAndWithout) {
  // A message of 5 characters makes the master text 14 bytes, so that the
  // first packet is as long as the later ones and goes as a segment too.
  static const struct {
    int packetSize;
    const char* motd;
  } cases[] = {
      {128, "segments"}, {512, "segments"}, {512, "abcde"}, {1400, "segments"}, {2048, "segments"}, {2048, "abcde"},
  };
  for (const auto& c : cases) {
    std::string what = "PACKET_SIZE " + std::to_string(c.packetSize) + ", message '" + c.motd + "'";
    Answer on = FullReply(Config(c.packetSize, c.motd), nullptr);
    Answer off = FullReply(Config(c.packetSize, c.motd), "off");
    ExpectWhole(on.packets, what);
    EXPECT_EQ(on.packets.size(), c.packetSize <= 512 ? 255u : on.packets.size()) << what;
    EXPECT_TRUE(on.packets == off.packets) << what;
    EXPECT_EQ(on.fallbacks, 0) << what;
    EXPECT_EQ(off.fallbacks, 0) << what;
  }
}

TEST(Segmentation, ARefusedSendFallsBackWithoutLosingAPacketAndIsCounted) {
  std::string config = Config(1400, "segments");
  Answer off = FullReply(config, "off");
  Answer refused = FullReply(config, "refuse");
  ExpectWhole(refused.packets, "refused");
  EXPECT_TRUE(refused.packets == off.packets);
  EXPECT_EQ(refused.fallbacks, 1);
}

// In a network namespace of its own, loopback's MTU is set below the packet
// size: the kernel then refuses to segment (it would have to send a segment
// larger than the route allows) and the packets go one by one, fragmented.
TEST(Segmentation, ARouteWithASmallMtuFallsBackWithoutLosingAPacket) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not permitted here";
  if (std::system("ip link set lo up mtu 1000 2>/dev/null") != 0) {
    GTEST_SKIP() << "no ip command, or loopback cannot be set up in a new namespace";
  }
  std::string config = Config(1400, "segments");
  Answer off = FullReply(config, "off");
  Answer small = FullReply(config, nullptr);
  ExpectWhole(small.packets, "small MTU");
  EXPECT_TRUE(small.packets == off.packets);
  EXPECT_EQ(small.fallbacks, 1);
}

}  // namespace
