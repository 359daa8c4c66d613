/*
 * Converts ban patterns between text and list entry, and matches addresses against them. Text goes
 * through CanonicalPattern first, since PatternAddress checks nothing and relies on four
 * well-formed parts. PatternText and PatternCovers go by the star bits in `reserved`, so a literal
 * 255 stays distinct from a star.
 */
#include "registry/ban_pattern.h"

#include <cstdlib>

bool CanonicalPattern(const std::string& text, std::string* canonical) {
  std::string out;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.', at);
    // Parts 1 to 3 need a dot after them and part 4 must have none, so "1.2.3" and "1.2.3.4.5"
    // both fail.
    if ((part < 3) == (dot == std::string::npos)) return false;
    std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (piece == "*") {
      out += '*';
    } else {
      // At most three digits, so atoi sees no sign and cannot overflow.
      if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos) return false;
      int value = std::atoi(piece.c_str());
      if (value > 255) return false;
      out += std::to_string(value);
    }
    if (part < 3) out += '.';
    at = dot + 1;
  }
  *canonical = out;
  return true;
}

ServerAddress PatternAddress(const std::string& canonical) {
  uint8_t octets[4] = {0, 0, 0, 0};
  ServerAddress address;
  size_t at = 0;
  for (int k = 1; k <= 4; ++k) {
    if (canonical[at] == '*') {
      octets[k - 1] = 255;
      address.port = static_cast<uint16_t>(k);
      address.reserved = static_cast<uint16_t>(address.reserved | (1u << (k - 1)));
    } else {
      octets[k - 1] = static_cast<uint8_t>(std::atoi(canonical.c_str() + at));
    }
    at = canonical.find('.', at) + 1;
  }
  address.ip = MakeIp(octets[0], octets[1], octets[2], octets[3]);
  return address;
}

std::string PatternText(const ServerAddress& pattern) {
  std::string text;
  for (int k = 1; k <= 4; ++k) {
    if (k > 1) text += '.';
    text += (pattern.reserved & (1u << (k - 1))) != 0 ? std::string("*") : std::to_string(Octet(pattern.ip, k));
  }
  return text;
}

bool PatternCovers(const ServerAddress& pattern, uint32_t ip) {
  for (int k = 1; k <= 4; ++k) {
    if ((pattern.reserved & (1u << (k - 1))) == 0 && Octet(pattern.ip, k) != Octet(ip, k)) return false;
  }
  return true;
}
