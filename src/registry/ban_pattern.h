// Address ban patterns ("10.1.*.*"): four octets, each 0-255 or "*", as an
// operator gives them at run time, as the bans file keeps them and as every
// view prints them. A pattern in a list is a ServerAddress whose `reserved`
// holds a bit per "*" octet (bit k-1 for octet k) and `port` the position of
// the last "*" (0: none), the starred octets of `ip` reading 255.
#pragma once

#include <cstdint>
#include <string>

#include "registry/server_address.h"

// "a.b.c.d" with "*" for every octet the pattern leaves open, leading zeros
// dropped; false when `text` is not four parts, each 0-255 or "*".
bool CanonicalPattern(const std::string& text, std::string* canonical);

// The list entry's address of a canonical pattern.
ServerAddress PatternAddress(const std::string& canonical);

// A pattern's text as CanonicalPattern writes it.
std::string PatternText(const ServerAddress& pattern);

// Whether the pattern covers an IPv4 address (network order).
bool PatternCovers(const ServerAddress& pattern, uint32_t ip);
