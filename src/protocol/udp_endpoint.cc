#include "protocol/udp_endpoint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/fatal.h"
#include "protocol/stats.h"

int sock = -1;
platform::Ipv4Address bindAddr;
platform::Ipv4Address peerAddr;
int receiveBufferBytes = 0;
int sendBufferBytes = 0;

namespace {

uint32_t dropsSeen = 0;
uint64_t dropsTotal = 0;

// Whether replies are sent segmented: off when the environment says so,
// refused for the whole socket when the kernel has no segmentation.
bool segmenting = true;
bool socketRefuses = false;

// Addresses toward which the kernel refused to segment (a route whose MTU
// is below the packet size), one slot each by a hash of the address: a
// bounded memory, where a collision costs at most one more refused send.
constexpr size_t REFUSING_SLOTS = 256;
uint32_t refusing[REFUSING_SLOTS];
bool refusingUsed[REFUSING_SLOTS];

size_t RefusingSlot(uint32_t ip) { return (ip * 2654435761u) >> 24; }

bool Refuses(uint32_t ip) {
  size_t slot = RefusingSlot(ip);
  return socketRefuses || (refusingUsed[slot] && refusing[slot] == ip);
}

void RememberRefusal(uint32_t ip, int error) {
  if (platform::IsSegmentationUnsupported(error)) {
    socketRefuses = true;
    return;
  }
  size_t slot = RefusingSlot(ip);
  refusing[slot] = ip;
  refusingUsed[slot] = true;
}

void SetUpSegmentation() {
  platform::SegmentationSwitch choice = platform::SegmentationSwitchFromEnvironment();
  segmenting = choice != platform::SegmentationSwitch::OFF;
  platform::SetSegmentationRefusedForTesting(choice == platform::SegmentationSwitch::REFUSE);
  socketRefuses = !platform::SegmentationOffered(sock);
  std::fill(std::begin(refusingUsed), std::end(refusingUsed), false);
}

// The buffer sizes configured are far below what bursts need; they can only
// ask for more.
void GrowBuffers() {
  int asked = std::max<int>(Settings.sndBuffer, SEND_BUFFER_ASKED);
  sendBufferBytes = platform::GrowSendBuffer(sock, asked);
  if (sendBufferBytes < 0) platform::ExitFatally("Unable to set SNDBUF, error: %d\n", platform::LastError());
  asked = std::max<int>(Settings.rcvBuffer, RECEIVE_BUFFER_ASKED);
  receiveBufferBytes = platform::GrowReceiveBuffer(sock, asked);
  if (receiveBufferBytes < 0) platform::ExitFatally("Unable to set RCVBUF, error: %d\n", platform::LastError());
  // For the record, not the screen: the console at start-up shows what it
  // always has, and a shortfall is said on standard error below.
  LogChannel recordOnly = logChannel;
  recordOnly.echo = 0;
  if (receiveBufferBytes >= asked) {
    LogMessage(recordOnly, "UDP receive buffer set to %d bytes.", receiveBufferBytes);
  } else {
    LogMessage(recordOnly, "UDP receive buffer set to %d bytes, less than the %d asked", receiveBufferBytes, asked);
  }
  if (receiveBufferBytes >= asked) return;
  std::fprintf(stderr,
               "kalvorn: the system granted a UDP receive buffer of %d bytes, not the %d asked, so a burst of more "
               "datagrams than it holds is dropped. To raise the cap: sysctl -w net.core.rmem_max=%d (the package's "
               "sysctl.d file does so at boot), or give the master CAP_NET_ADMIN.\n",
               receiveBufferBytes, asked, asked);
}

// With no port asked for, the system picks one: say which, and why, where
// an operator looks when clients find nothing (the console's own line says
// port 0).
void SayChosenPort() {
  if (Settings.port != 0) return;
  std::string why = ConfigNamed("DEFAULT_PORT")
                        ? "the DEFAULT_PORT of " + configFileName + " is out of range (2000-32768)"
                        : configFileName + " names no DEFAULT_PORT";
  std::fprintf(stderr,
               "kalvorn: listening on UDP port %u, chosen by the system: no port on the command line, and %s.\n",
               platform::BoundPortHost(sock), why.c_str());
}

}  // namespace

void InitSocket() {
  sock = platform::UdpOpen();
  if (sock < 0) platform::ExitFatally("Unable to create a socket!\n");
  if (!platform::SetNonBlocking(sock)) {
    platform::ExitFatally("Unable to unblock socket, error: %d\n", platform::LastError());
  }
  bindAddr = platform::Ipv4Address{0, platform::HostToNet16(Settings.port)};
  if (!platform::Bind(sock, bindAddr)) {
    int error = platform::LastError();
    // In words too, for whoever reads standard error (the journal, say).
    std::fprintf(stderr, "kalvorn: cannot bind UDP port %u: %s\n", static_cast<unsigned>(Settings.port),
                 std::strerror(error));
    platform::ExitFatally("Unable to bind socket, error: %d\n", error);
  }
  SayChosenPort();
  GrowBuffers();
  SetUpSegmentation();
  peerAddr = bindAddr;
  dropsSeen = 0;
  dropsTotal = 0;
  platform::KernelDrops(sock, &dropsSeen);
}

long SendToPeer(const uint8_t* data, size_t length) { return platform::SendTo(sock, data, length, peerAddr); }

int SendSegmentedToPeer(const uint8_t* buffers, size_t stride, const size_t* lengths, int count) {
  if (!segmenting || count < 2) return 0;
  if (Refuses(peerAddr.ip)) {
    ++stats.segmentationFallbacks;
    return 0;
  }
  int sent = platform::SendSegmented(sock, buffers, stride, lengths, count, peerAddr);
  if (sent == count) return count;
  int error = platform::LastError();
  if (platform::IsSegmentationRefused(error)) {
    ++stats.segmentationFallbacks;
    RememberRefusal(peerAddr.ip, error);
  }
  return sent < 0 ? 0 : sent;
}

uint64_t KernelDrops() {
  uint32_t now = 0;
  // The kernel's count is 32 bits; read at least every few seconds, its
  // wrap is never missed.
  if (sock >= 0 && platform::KernelDrops(sock, &now)) {
    dropsTotal += now - dropsSeen;
    dropsSeen = now;
  }
  return dropsTotal;
}
