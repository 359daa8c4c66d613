// Routing of received datagrams: the poll hook of the command reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_address.h"

// Handles at most one received datagram; returns at once when none is
// waiting. The socket is drained in batches of up to 64 datagrams, which
// are then handled one a call.
void DispatchDatagram();

// Gives the event loop the socket's batch, so that it can wait in the
// receive itself. After InitSocket.
void AttachDatagramsToLoop();

// Screens one received datagram (bans, version, length) and hands it to its
// handler by type. `length` bytes of `data` are all there is to read.
void HandleDatagram(const uint8_t* data, size_t length, const ServerAddress& sender);
