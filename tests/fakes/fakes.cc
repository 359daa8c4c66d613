/*
 * Runs loopback UDP peers, resets the process around each test, and helps tests build datagrams,
 * fill the server list and replace sending or random keys. A test typically opens the master's
 * socket, sends to the returned port from a Peer, and calls DispatchOne to have the datagram
 * handled. The hooks, lists and working folder are process-wide, so what a test changes lasts
 * until TearDown puts it back.
 */
#include "fakes/fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/layer_reset.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "log/layer_reset.h"
#include "platform/random.h"
#include "program/wiring.h"
#include "protocol/dispatch.h"
#include "protocol/layer_reset.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/layer_reset.h"
#include "registry/server_list.h"
#include "reports/layer_reset.h"

Peer::Peer(const char* ip) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  // Room for a whole 255-packet reply at once.
  int bytes = 8 << 20;
  // The forced size may exceed the system's limit but needs privilege; without it the plain option
  // is used, which the kernel caps.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << ip;
  // The address was bound with port 0, so the kernel picked a free port, and only asking the
  // socket tells which.
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ip_ = address.sin_addr.s_addr;
}

Peer::~Peer() { close(fd_); }

// The port is kept in host order and swapped here; ip_ is already in network order.
ServerAddress Peer::Address() const {
  ServerAddress address;
  address.ip = ip_;
  address.port = htons(port_);
  return address;
}

void Peer::SendTo(uint16_t portHost, const std::vector<uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portHost);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// An empty datagram looks the same as a timeout, and one longer than 4096 bytes is cut to that
// length. A timeout leaves the remembered sender port alone.
std::vector<uint8_t> Peer::Receive(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  std::vector<uint8_t> bytes(4096);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  lastSenderPort_ = ntohs(from.sin_port);
  return bytes;
}

// Only the sender's port is remembered, so call this after a Receive that returned data.
void Peer::Reply(const std::vector<uint8_t>& bytes) { SendTo(lastSenderPort_, bytes); }

std::string Peer::Text() const {
  char text[INET_ADDRSTRLEN];
  in_addr address{};
  address.s_addr = ip_;
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port_);
}

// The timeout starts again with each datagram, so the whole call can last far longer than
// timeoutMs; the count bounds it if traffic never stops.
std::vector<std::vector<uint8_t>> Peer::ReceiveAll(int timeoutMs) {
  std::vector<std::vector<uint8_t>> all;
  for (int i = 0; i < 100000; ++i) {
    std::vector<uint8_t> bytes = Receive(timeoutMs);
    if (bytes.empty()) break;
    all.push_back(bytes);
  }
  return all;
}

void MasterTest::SetUp() {
  // Each layer's one reset, from the top: a layer lets go of what it holds
  // of the layers below before they are reset.
  ResetReportsForTesting();
  ResetProtocolForTesting();
  ResetRegistryForTesting();
  ResetConfigForTesting();
  platform::SetTimeOfDaySourceForTesting(&timeOfDay);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/kalvorn-test-XXXXXX";
  folder = mkdtemp(pattern);
  oldFolder = std::filesystem::current_path();
  // The log and the files a test writes have relative names, so from here on they land in this
  // test's folder.
  std::filesystem::current_path(folder);
  ResetLogLayerForTesting();
  logChannel = LogChannel{1, 0, "log2.txt", nullptr};
  ConnectLayers();
}

void MasterTest::TearDown() {
  // The source points at a member of this fixture, so it must be unhooked before the fixture is
  // destroyed.
  platform::SetTimeOfDaySourceForTesting(nullptr);
  platform::SetSendHookForTesting(nullptr);
  platform::SetRandom16ForTesting(nullptr);
  if (sock >= 0) {
    platform::Close(sock);
    sock = -1;
  }
  gameList.Clear();
  banList.Clear();
  pendingList.Clear();
  ResetLogForTesting();
  // Step out before deleting: a process standing in a removed folder could not read its current
  // path in the next SetUp.
  std::filesystem::current_path(oldFolder);
  std::filesystem::remove_all(folder);
}

// A log file that does not exist reads as an empty string.
std::string MasterTest::LogText() const {
  std::ifstream in("log2.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void MasterTest::ClearLog() const { std::remove("log2.txt"); }

std::vector<std::string> MasterTest::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(LogText());
  // The stamp "12:34:56 " is 9 characters, so "12:34:56 Ready" becomes "Ready"; a shorter line is
  // kept whole.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 9 ? line.substr(9) : line);
  return lines;
}

void MasterTest::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

uint16_t MasterTest::OpenMasterSocket() {
  Settings.port = 0;
  InitSocket();
  // The socket's set-up lines belong to start-up, not to what a test does.
  ClearLog();
  return platform::BoundPortHost(sock);
}

// Waits at most a second, and dispatches even if nothing came.
void MasterTest::DispatchOne() {
  pollfd p{sock, POLLIN, 0};
  poll(&p, 1, 1000);
  DispatchDatagram();
}

std::vector<uint8_t> Datagram(uint8_t type, uint16_t key, uint8_t packetNo, const std::string& payload,
                              uint8_t version) {
  // The header is 8 bytes with the key high byte first: key 0x1234 puts 0x12 at offset 4 and 0x34
  // at offset 5. The payload starts at offset 8.
  std::vector<uint8_t> bytes = {
      version, type, packetNo, 0, static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key & 0xFF), 0, 0};
  for (char c : payload) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

void ListServers(int count, uint16_t basePort, const char* namePrefix) {
  uint8_t toFile = logChannel.toFile;
  logChannel.toFile = 0;
  for (int i = 1; i <= count; ++i) {
    ServerAddress address;
    address.ip = MakeIp(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    address.port = platform::HostToNet16(static_cast<uint16_t>(basePort + i));
    std::string name = namePrefix == nullptr ? "" : namePrefix + std::to_string(i);
    gameList.Add(address, platform::Ticks(), namePrefix == nullptr ? nullptr : name.c_str(), STATUS_ONLINE);
  }
  logChannel.toFile = toFile;
}

void AcceptEverySend() {
  platform::SetSendHookForTesting(
      [](const uint8_t*, size_t length, const platform::Ipv4Address&) { return static_cast<long>(length); });
}

namespace {
// The hook captures nothing, so the keys live here, where they outlast the call that set them.
std::vector<uint16_t> challengeKeys;
size_t nextChallengeKey = 0;
}  // namespace

void UseChallengeKeys(const std::vector<uint16_t>& keys) {
  challengeKeys = keys;
  nextChallengeKey = 0;
  platform::SetRandom16ForTesting([] {
    uint16_t key = challengeKeys[nextChallengeKey];
    // Stops on the last key: {7, 9} gives 7, 9, 9 and so on. The hook always reads an element, so
    // keys must not be empty.
    if (nextChallengeKey + 1 < challengeKeys.size()) ++nextChallengeKey;
    return key;
  });
}

int ListEntries(const std::vector<uint8_t>& packet) {
  ListPacket read;
  // The reader returns an empty result on success and a non-empty one for a malformed packet.
  if (!ReadListPacket(packet.data(), packet.size(), &read).empty()) return -1;
  return static_cast<int>(read.entryCount);
}

std::string Stdout(const std::function<void()>& action) {
  // Flushed first so that text buffered earlier is not captured, and again after the action so
  // that its own text is.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
