#include "protocol/udp_endpoint.h"

#include <cstdio>
#include <cstdlib>

#include "config/settings.h"

int sock = -1;
platform::Ipv4Address bindAddr;
platform::Ipv4Address peerAddr;

void FatalSocketError(const char* format, int error) {
  std::printf(format, error);
  std::fflush(stdout);
  std::exit(1);
}

void InitSocket() {
  sock = platform::UdpOpen();
  if (sock < 0) {
    std::printf("Unable to create a socket!\n");
    std::exit(1);
  }
  if (!platform::SetNonBlocking(sock)) FatalSocketError("Unable to unblock socket, error: %d\n", platform::LastError());
  bindAddr = platform::Ipv4Address{0, platform::HostToNet16(Settings.port)};
  if (!platform::Bind(sock, bindAddr)) FatalSocketError("Unable to bind socket, error: %d\n", platform::LastError());
  if (!platform::SetSendBuffer(sock, Settings.sndBuffer)) {
    FatalSocketError("Unable to set SNDBUF, error: %d\n", platform::LastError());
  }
  if (!platform::SetReceiveBuffer(sock, Settings.rcvBuffer)) {
    FatalSocketError("Unable to set RCVBUF, error: %d", platform::LastError());
  }
  peerAddr = bindAddr;
}

long SendToPeer(const uint8_t* data, size_t length) { return platform::SendTo(sock, data, length, peerAddr); }
