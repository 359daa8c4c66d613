// The master's one UDP socket and the peer address that receives and sends
// share.
#pragma once

#include <cstdint>

#include "platform/udp.h"

extern int sock;
extern platform::Ipv4Address bindAddr;
// Written by every receive; the destination of every send.
extern platform::Ipv4Address peerAddr;

// Game servers arrive in bursts (a data centre back after an outage, a host
// restarting its hundred servers): room for about 16,000 small datagrams
// while the master drains them.
constexpr int RECEIVE_BUFFER_ASKED = 16 << 20;
// A whole reply of 255 packets of 2048 bytes must fit while a network card
// sends it; half of this was the least that did (docs/performance.md).
constexpr int SEND_BUFFER_ASKED = 1 << 20;

// The buffer sizes in force, in bytes (as asked, not as the kernel counts).
extern int receiveBufferBytes;
extern int sendBufferBytes;

// Creates, configures and binds the socket on Settings.port, or prints why
// it cannot and ends the process (platform::ExitFatally).
void InitSocket();

// Sends to peerAddr; the bytes sent or -1.
long SendToPeer(const uint8_t* data, size_t length);

// Sends the first of `count` datagrams to peerAddr that the kernel will
// segment (platform::SendSegmented), in order, and returns how many went;
// the caller sends the rest one by one as it would have without. Where the
// kernel refuses, on the socket or toward the peer, nothing more is tried
// there, and each reply that goes unsegmented is counted
// (stats.segmentationFallbacks); no datagram is lost to the attempt.
int SendSegmentedToPeer(const uint8_t* buffers, size_t stride, const size_t* lengths, int count);

// Datagrams the kernel dropped at the socket before the master read them,
// since start-up: a burst bigger than the receive buffer.
uint64_t KernelDrops();
