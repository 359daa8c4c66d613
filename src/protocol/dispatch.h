// Routing of received datagrams: the poll hook of the command reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_address.h"

// Handles at most one received datagram; returns at once when none is
// waiting. The socket is drained in batches of up to 64 datagrams, which
// are then handled one a call.
void DispatchDatagram();

// For a master without a console: waits in the receive itself until a
// datagram, a signal or `timeoutMs` (at most a second; 0: no wait), so that
// a wakeup costs one system call.
void WaitForDatagrams(int timeoutMs);

// True while received datagrams wait to be handled: the console wait must
// not block then.
bool DatagramsQueued();

// Screens one received datagram (bans, version, length) and hands it to its
// handler by type. `length` bytes of `data` are all there is to read.
void HandleDatagram(const uint8_t* data, size_t length, const ServerAddress& sender);
