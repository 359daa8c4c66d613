// The datagram formats of the master protocol. Every datagram starts with
// the same 8-byte header; multi-byte header fields are big-endian.
//
//   0         1         2          3             4     5     6     7
//   +---------+---------+----------+-------------+-----------+-----------+
//   | version |  type   | packetNo | packetCount |    key    | masterId  |
//   +---------+---------+----------+-------------+-----------+-----------+
//
// Information request (master to game server), 17 bytes:
//   header | 0x01 0x00 | "s_name" 0x00
//
// Game server's reply (GAMESVR_REPLY):
//   header | 2 bytes not read | name, zero-terminated, at most 31 taken
//
// List packet (MASTER_REPLY):
//   header | [packet 1 only: N, N name bytes, M, M motd bytes]
//          | entry count E (big-endian 16) | E entries of 7 bytes
// Entry:
//   0x06 | octet 1 | octet 2 | octet 3 | octet 4 | port low | port high
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

constexpr uint8_t QUERY = 3;
constexpr uint8_t GAMESVR_REPLY = 4;
constexpr uint8_t HEARTBEAT = 5;
constexpr uint8_t MASTER_REPLY = 6;
// Received and dropped without a word.
constexpr uint8_t SILENT_TYPE = 7;

// Header fields, by offset.
constexpr size_t VERSION_OFFSET = 0;
constexpr size_t TYPE_OFFSET = 1;
constexpr size_t PACKET_NO_OFFSET = 2;
constexpr size_t PACKET_COUNT_OFFSET = 3;
constexpr size_t KEY_OFFSET = 4;
constexpr size_t MASTER_ID_OFFSET = 6;
constexpr size_t HEADER_SIZE = 8;
static_assert(MASTER_ID_OFFSET + 2 == HEADER_SIZE, "the master id ends the header");

// The information request's payload: a count of one name, then the name.
constexpr size_t INFO_PAYLOAD_SIZE = 9;
constexpr size_t INFO_REQUEST_SIZE = HEADER_SIZE + INFO_PAYLOAD_SIZE;
static_assert(INFO_REQUEST_SIZE == 17, "an information request is 17 bytes");

// A game server's reply carries its name from this offset on.
constexpr size_t NAME_OFFSET = HEADER_SIZE + 2;
constexpr size_t MAX_NAME_LENGTH = 31;

// List packets: the master text (packet 1 only), the entry count, entries.
constexpr size_t MAX_MASTER_NAME = 31;
constexpr size_t MAX_MOTD = 255;
constexpr size_t MAX_MASTER_TEXT = 1 + MAX_MASTER_NAME + 1 + MAX_MOTD;
constexpr size_t ENTRY_COUNT_SIZE = 2;
// What a list packet holds besides the master text and the entries.
constexpr size_t LIST_OVERHEAD = HEADER_SIZE + ENTRY_COUNT_SIZE;
static_assert(LIST_OVERHEAD == 10, "header and entry count take 10 bytes");

// Entry: marker, the four octets in dotted order, the port low byte first.
constexpr uint8_t ENTRY_MARKER = 6;
constexpr size_t ENTRY_IP_OFFSET = 1;
constexpr size_t ENTRY_PORT_OFFSET = 5;
constexpr size_t ENTRY_SIZE = 7;
static_assert(ENTRY_PORT_OFFSET + 2 == ENTRY_SIZE, "the port ends an entry");

constexpr size_t MAX_PACKET_SIZE = 2048;
constexpr size_t MIN_PACKET_SIZE = 128;
constexpr int MAX_PACKETS = 255;
// A client's QUERY asks for every packet with this packet number.
constexpr uint8_t ALL_PACKETS = 255;

// Fewest bytes each received type needs before it can be handled: the key
// ends at byte 6.
constexpr size_t MIN_QUERY_SIZE = KEY_OFFSET + 2;
constexpr size_t MIN_GAMESVR_REPLY_SIZE = KEY_OFFSET + 2;

struct PacketHeader {
  uint8_t version = PROTOCOL_VERSION;
  uint8_t type = 0;
  uint8_t packetNo = 0;
  uint8_t packetCount = 0;
  uint16_t key = 0;
  uint16_t masterId = 0;
};

inline void WriteBig16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value & 0xFF);
}

inline uint16_t ReadBig16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// Writes the 8 header bytes.
inline void WriteHeader(uint8_t* out, const PacketHeader& header) {
  out[VERSION_OFFSET] = header.version;
  out[TYPE_OFFSET] = header.type;
  out[PACKET_NO_OFFSET] = header.packetNo;
  out[PACKET_COUNT_OFFSET] = header.packetCount;
  WriteBig16(out + KEY_OFFSET, header.key);
  WriteBig16(out + MASTER_ID_OFFSET, header.masterId);
}

// Reads the 8 header bytes; `in` must hold them.
inline PacketHeader ReadHeader(const uint8_t* in) {
  PacketHeader header;
  header.version = in[VERSION_OFFSET];
  header.type = in[TYPE_OFFSET];
  header.packetNo = in[PACKET_NO_OFFSET];
  header.packetCount = in[PACKET_COUNT_OFFSET];
  header.key = ReadBig16(in + KEY_OFFSET);
  header.masterId = ReadBig16(in + MASTER_ID_OFFSET);
  return header;
}

// Writes the information request's payload (bytes 8-16) at `buffer` and
// returns its length, 9.
size_t BuildInfoRequest(uint8_t* buffer);

// Writes one 7-byte entry for the address and port (both network order).
void WriteEntry(uint8_t* out, uint32_t ipNetworkOrder, uint16_t portNetworkOrder);

// One entry of a list packet as read back.
struct ListEntry {
  uint32_t ip = 0;  // network order
  uint16_t portHost = 0;
};

// A MASTER_REPLY packet as read back; views into the packet's bytes.
struct ListPacket {
  PacketHeader header;
  bool hasMasterText = false;  // packet 1
  std::string_view masterName;
  std::string_view motd;
  const uint8_t* entries = nullptr;
  size_t entryCount = 0;

  ListEntry Entry(size_t i) const;
};

// Reads one list packet: empty when it is well formed, else why not.
std::string ReadListPacket(const uint8_t* data, size_t length, ListPacket* packet);
