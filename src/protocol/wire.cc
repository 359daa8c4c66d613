/*
 * Builds and parses pieces of the protocol's datagrams byte by byte, so neither alignment nor the
 * host's byte order matters. ReadListPacket checks a whole list packet and leaves views into the
 * caller's bytes, which must outlive them. ListPacket::Entry then decodes single entries, in the
 * layout WriteEntry produces.
 */
#include "protocol/wire.h"

#include <cstring>

size_t BuildInfoRequest(uint8_t* buffer) {
  static const uint8_t payload[INFO_PAYLOAD_SIZE] = {0x01, 0x00, 's', '_', 'n', 'a', 'm', 'e', 0};
  std::memcpy(buffer, payload, sizeof payload);
  return sizeof payload;
}

void WriteEntry(uint8_t* out, uint32_t ipNetworkOrder, uint16_t portNetworkOrder) {
  out[0] = ENTRY_MARKER;
  std::memcpy(out + ENTRY_IP_OFFSET, &ipNetworkOrder, 4);
  // Unlike every other field, the port goes least significant byte first:
  // the reverse of network order.
  uint8_t port[2];
  std::memcpy(port, &portNetworkOrder, 2);
  // Port 5000 is 0x1388: network order holds 13 88, the entry 88 13.
  out[ENTRY_PORT_OFFSET] = port[1];
  out[ENTRY_PORT_OFFSET + 1] = port[0];
}

ListEntry ListPacket::Entry(size_t i) const {
  // `i` is not checked here and must be below entryCount.
  const uint8_t* at = entries + i * ENTRY_SIZE;
  ListEntry entry;
  std::memcpy(&entry.ip, at + ENTRY_IP_OFFSET, 4);
  entry.portHost = static_cast<uint16_t>(at[ENTRY_PORT_OFFSET] | (at[ENTRY_PORT_OFFSET + 1] << 8));
  return entry;
}

namespace {

// A length byte and that many characters at `at`; false when they run past
// `length`.
bool ReadLengthText(const uint8_t* data, size_t length, size_t* at, std::string_view* text) {
  // The first test guards the read of the length byte in the second. A length of 0 gives an empty
  // text.
  if (*at >= length || *at + 1 + data[*at] > length) return false;
  *text = std::string_view(reinterpret_cast<const char*>(data + *at + 1), data[*at]);
  *at += 1 + data[*at];
  return true;
}

}  // namespace

std::string ReadListPacket(const uint8_t* data, size_t length, ListPacket* packet) {
  if (length < LIST_OVERHEAD) return "shorter than a list packet";
  packet->header = ReadHeader(data);
  const PacketHeader& header = packet->header;
  if (header.version != PROTOCOL_VERSION || header.type != MASTER_REPLY) return "not a list packet";
  if (header.packetCount == 0 || header.packetNo == 0 || header.packetNo > header.packetCount) {
    return "packet number " + std::to_string(header.packetNo) + " of " + std::to_string(header.packetCount);
  }
  size_t at = HEADER_SIZE;
  packet->hasMasterText = header.packetNo == 1;
  if (packet->hasMasterText) {
    if (!ReadLengthText(data, length, &at, &packet->masterName)) return "master name runs past the packet";
    if (!ReadLengthText(data, length, &at, &packet->motd) || at + ENTRY_COUNT_SIZE > length) {
      return "message of the day runs past the packet";
    }
  }
  // In bounds on both paths: LIST_OVERHEAD covers packets without master text, the check above
  // covers packet 1.
  packet->entryCount = ReadBig16(data + at);
  at += ENTRY_COUNT_SIZE;
  packet->entries = data + at;
  // Exact, so trailing bytes fail too: packet 2 with 3 entries is 8 + 2 + 21 = 31 bytes. It also
  // bounds the loop below.
  if (length != at + packet->entryCount * ENTRY_SIZE) return "entry count does not match the length";
  for (size_t i = 0; i < packet->entryCount; ++i) {
    if (packet->entries[i * ENTRY_SIZE] != ENTRY_MARKER) return "entry without its marker";
  }
  return "";
}
