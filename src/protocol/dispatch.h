// Routing of received datagrams: the poll hook of the command reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_address.h"

// Takes at most one datagram off the socket and handles it; returns at once
// when none is waiting.
void DispatchDatagram();

// Screens one received datagram (bans, version, length) and hands it to its
// handler by type. `length` bytes of `data` are all there is to read.
void HandleDatagram(const uint8_t* data, size_t length, const ServerAddress& sender);
