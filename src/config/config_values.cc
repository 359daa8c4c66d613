/*
 * Turns the text after a configuration line's colon into typed values. The readers work on a
 * pointer into the caller's line and stop at a newline, a carriage return or a NUL, so the value
 * has to end in one of these. The text and path readers measure a length first and copy once,
 * while the pattern reader walks the dotted parts and stores one octet for each. No reader reports
 * an error; judging the result is left to the caller.
 */
#include "config/config_values.h"

#include "text/numbers.h"

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Like the C library's atoi, but confined to one part of an address.
int32_t ParseSignedPart(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Held in 64 bits so that negating the lowest 32-bit number cannot overflow.
  int64_t value = LeadingNumber(p);
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

std::string ParseText(const char* value) {
  // A single slash already ends the text, so "a/b" reads as "a"; values that may hold a slash go
  // through ParsePath.
  size_t length = 0;
  while (!IsLineEnd(value[length]) && value[length] != '/') ++length;
  // Takes off one space, not a run: "abc  / note" gives "abc" with one space still behind it, and
  // a tab stays.
  if (length > 0 && value[length - 1] == ' ') --length;
  return std::string(value, length);
}

std::string ParsePath(const char* value) {
  size_t length = 0;
  while (!IsLineEnd(value[length])) ++length;
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t')) --length;
  return std::string(value, length);
}

BanPattern ParsePattern(const char* value) {
  uint8_t octets[4] = {0, 0, 0, 0};
  BanPattern pattern;
  const char* p = value;
  for (int k = 1; k <= 4; ++k) {
    if (*p == '*') {
      octets[k - 1] = 255;
      // Parts are read from left to right, so the last star to write here wins: "10.*.3.*" ends
      // with lastStar 4, starMask 2 + 8 = 10 and the bytes 10, 255, 3, 255.
      pattern.lastStar = static_cast<uint16_t>(k);
      pattern.starMask = static_cast<uint16_t>(pattern.starMask | (1u << (k - 1)));
    } else {
      // Keeps the low byte: 300 is stored as 44 and -1 as 255. A written 255 gives the same byte
      // as a star, so only starMask tells the two apart.
      octets[k - 1] = static_cast<uint8_t>(ParseSignedPart(p) & 0xFF);
    }
    while (*p != '.' && !IsLineEnd(*p)) ++p;
    // Leaves at the line end, with the octets not reached still 0: "10.1" becomes 10.1.0.0. Text
    // after a fourth dot is not read.
    if (*p != '.') break;
    ++p;
  }
  // Network order: octet 1 is the first byte in memory.
  auto* bytes = reinterpret_cast<uint8_t*>(&pattern.ip);
  for (int k = 0; k < 4; ++k) bytes[k] = octets[k];
  return pattern;
}
