// The answer to a client's QUERY: the master's name, its message of the day
// and the live game servers, cut into numbered MASTER_REPLY packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registry/server_address.h"
#include "registry/server_list.h"

void HandleQuery(const uint8_t* data, size_t length, const ServerAddress& sender);

// Packets needed for `entries` entries of `entrySize` bytes when each packet
// holds `capacity` bytes of entries and the first also `headerLength` bytes
// of master text; 1 to 255.
int CountPackets(int32_t entries, int32_t entrySize, int32_t capacity, int32_t headerLength);

// Packs the next whole entries of `list` from its cursor into
// `destination`, at most `space` bytes, and advances the cursor; true when
// entries remain after them. A cursor past the end is reported on standard
// output and reset.
bool FillBuffer(ServerList& list, int32_t* entryCount, int32_t* byteCount, uint8_t* destination, int32_t space);

// Writes the master text (name and message of the day, each behind its
// length byte) at `out`; returns its length.
int32_t WriteMasterText(uint8_t* out);
