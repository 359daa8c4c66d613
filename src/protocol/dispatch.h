// Routing of received datagrams: the poll hook of the command reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_address.h"

// Handles at most one received datagram; returns at once when none is
// waiting. The socket is drained in batches of up to 64 datagrams, which
// are then handled one a call.
void DispatchDatagram();

// True while received datagrams wait to be handled: the console wait must
// not block then.
bool DatagramsQueued();

// Screens one received datagram (bans, version, length) and hands it to its
// handler by type. `length` bytes of `data` are all there is to read.
void HandleDatagram(const uint8_t* data, size_t length, const ServerAddress& sender);
