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

#include "config/settings.h"

constexpr uint8_t QUERY = 3;
constexpr uint8_t GAMESVR_REPLY = 4;
constexpr uint8_t HEARTBEAT = 5;
constexpr uint8_t MASTER_REPLY = 6;
// Received and dropped without a word.
constexpr uint8_t SILENT_TYPE = 7;

constexpr size_t HEADER_SIZE = 8;
constexpr size_t INFO_REQUEST_SIZE = 17;
constexpr size_t ENTRY_SIZE = 7;
constexpr size_t NAME_OFFSET = 10;
constexpr size_t MAX_NAME_LENGTH = 31;
constexpr size_t MAX_PACKET_SIZE = 2048;
constexpr size_t MIN_PACKET_SIZE = 128;
constexpr int MAX_PACKETS = 255;
// A client's QUERY asks for every packet with this packet number.
constexpr uint8_t ALL_PACKETS = 255;

static_assert(INFO_REQUEST_SIZE == HEADER_SIZE + 9, "information request is a header and 9 bytes");

// Fewest bytes each received type needs before it can be handled.
constexpr size_t MIN_QUERY_SIZE = 6;
constexpr size_t MIN_GAMESVR_REPLY_SIZE = 6;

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
  out[0] = header.version;
  out[1] = header.type;
  out[2] = header.packetNo;
  out[3] = header.packetCount;
  WriteBig16(out + 4, header.key);
  WriteBig16(out + 6, header.masterId);
}

// Writes the information request's payload (bytes 8-16) at `buffer` and
// returns its length, 9.
size_t BuildInfoRequest(uint8_t* buffer);
