// The master's one UDP socket and the peer address that receives and sends
// share.
#pragma once

#include "platform/udp.h"

extern int sock;
extern platform::Ipv4Address bindAddr;
// Written by every receive; the destination of every send.
extern platform::Ipv4Address peerAddr;

// Creates, configures and binds the socket on Settings.port, or prints why
// it cannot and ends the process (platform::ExitFatally).
void InitSocket();

// Sends to peerAddr; the bytes sent or -1.
long SendToPeer(const uint8_t* data, size_t length);
