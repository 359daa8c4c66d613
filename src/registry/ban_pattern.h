// Address ban patterns ("10.1.*.*"): four octets, each 0-255 or "*". The
// one home of their reading, text, list entry and matching: the
// configuration's BAN_ADDRESS lines and their check, the run-time bans and
// their file, `why`, the ban list and the cluster's words all go through it.
// A pattern in a list is a ServerAddress whose `reserved` holds a bit per
// "*" octet (bit k-1 for octet k) and `port` the position of the last "*"
// (0: none), the starred octets of `ip` reading 255.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "registry/server_address.h"

// The strict form, as an operator gives a pattern at run time, as the bans
// file keeps it and as a peer sends it: "a.b.c.d" with "*" for every octet
// the pattern leaves open, leading zeros dropped. False when `text` is not
// four parts, each 0-255 (at most three digits) or "*".
bool CanonicalPattern(const std::string& text, std::string* canonical);

// The list entry of a pattern's text, read leniently, as a configuration
// file's BAN_ADDRESS line always was: four parts separated by "."; a part
// missing before the line ends reads as 0, a part that is no number as 0,
// a signed number as its low 8 bits ("-1" is 255), and what follows a
// fourth part is ignored. Never reads beyond the line. Of a canonical
// pattern, its exact entry.
ServerAddress PatternAddress(const char* text);
inline ServerAddress PatternAddress(const std::string& text) { return PatternAddress(text.c_str()); }

// What a BAN_ADDRESS value bans, as PatternText writes it, and in
// `*asWritten` whether the value (trailing blanks aside) is the pattern it
// reads as, rather than something the lenient reading made one of.
std::string PatternAsRead(const std::string& value, bool* asWritten);

// A pattern's text in the strict form.
std::string PatternText(const ServerAddress& pattern);

// A pattern's shape: bit k-1 set when octet k is "*". There are 16 shapes,
// so an address is tried against every pattern of a list in 16 lookups
// (these three are inline below: every datagram asks them).
unsigned PatternShape(const ServerAddress& pattern);
// The octets a pattern of `shape` leaves open, all bits set.
uint32_t OpenOctets(unsigned shape);
// The pattern of `shape` that covers `ip` (network order).
ServerAddress PatternOfShape(uint32_t ip, unsigned shape);

// Whether the pattern covers an IPv4 address (network order).
bool PatternCovers(const ServerAddress& pattern, uint32_t ip);

inline unsigned PatternShape(const ServerAddress& pattern) {
  unsigned shape = pattern.reserved & 0xFu;
  if (pattern.port >= 1 && pattern.port <= 4) shape |= 1u << (pattern.port - 1);
  return shape;
}

inline uint32_t OpenOctets(unsigned shape) {
  return MakeIp(shape & 1u ? 255 : 0, shape & 2u ? 255 : 0, shape & 4u ? 255 : 0, shape & 8u ? 255 : 0);
}

inline ServerAddress PatternOfShape(uint32_t ip, unsigned shape) {
  ServerAddress pattern;
  pattern.ip = ip | OpenOctets(shape);
  pattern.reserved = static_cast<uint16_t>(shape & 0xFu);
  pattern.port = static_cast<uint16_t>(std::bit_width(shape & 0xFu));  // the last "*"
  return pattern;
}
