// The key of every list operation: an IPv4 address and a UDP port.
#pragma once

#include <cstdint>

// Laid out as the first eight bytes of an IPv4 socket address; `port` and
// `ip` are in network byte order. In a ban pattern `port` holds the position
// (1-4) of the pattern's last "*" octet and `reserved` a bit per "*" octet
// (bit k-1 for octet k); `reserved` is otherwise never compared or sent.
struct ServerAddress {
  uint16_t reserved = 0;
  uint16_t port = 0;
  uint32_t ip = 0;
};

// Octet k (1-4) of an address, in the order of its dotted text.
inline uint8_t Octet(uint32_t ipNetworkOrder, int k) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ipNetworkOrder);
  return bytes[k - 1];
}

// The address a.b.c.d in network order.
inline uint32_t MakeIp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t ip = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&ip);
  bytes[0] = a;
  bytes[1] = b;
  bytes[2] = c;
  bytes[3] = d;
  return ip;
}

// The /24 network an address (network order) is in: its last octet 0.
inline uint32_t NetworkOf(uint32_t ip) { return ip & MakeIp(255, 255, 255, 0); }

// The 48-bit hash key of an address and port.
inline uint64_t AddressKey(uint32_t ip, uint16_t port) { return (static_cast<uint64_t>(ip) << 16) | port; }
