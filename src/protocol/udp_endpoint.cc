#include "protocol/udp_endpoint.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "platform/fatal.h"

int sock = -1;
platform::Ipv4Address bindAddr;
platform::Ipv4Address peerAddr;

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
  if (!platform::SetSendBuffer(sock, Settings.sndBuffer)) {
    platform::ExitFatally("Unable to set SNDBUF, error: %d\n", platform::LastError());
  }
  if (!platform::SetReceiveBuffer(sock, Settings.rcvBuffer)) {
    platform::ExitFatally("Unable to set RCVBUF, error: %d", platform::LastError());
  }
  peerAddr = bindAddr;
}

long SendToPeer(const uint8_t* data, size_t length) { return platform::SendTo(sock, data, length, peerAddr); }
