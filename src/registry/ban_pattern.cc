#include "registry/ban_pattern.h"

#include "text/numbers.h"

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// One part of an address, as atoi reads it, but never past the line end.
int64_t SignedPart(const char* p) { return SignedLeadingNumber(p, " \t\v\f"); }

// Four parts, each "*" or one to three digits worth at most 255.
bool IsStrictPattern(const std::string& text) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.', at);
    if ((part < 3) == (dot == std::string::npos)) return false;
    std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (piece != "*") {
      if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos) return false;
      if (LeadingNumber(piece.c_str()) > 255) return false;
    }
    at = dot + 1;
  }
  return true;
}

}  // namespace

bool CanonicalPattern(const std::string& text, std::string* canonical) {
  if (!IsStrictPattern(text)) return false;
  *canonical = PatternText(PatternAddress(text));
  return true;
}

ServerAddress PatternAddress(const char* text) {
  uint8_t octets[4] = {0, 0, 0, 0};
  ServerAddress pattern;
  const char* p = text;
  for (int k = 1; k <= 4; ++k) {
    if (*p == '*') {
      octets[k - 1] = 255;
      pattern.port = static_cast<uint16_t>(k);
      pattern.reserved = static_cast<uint16_t>(pattern.reserved | (1u << (k - 1)));
    } else {
      octets[k - 1] = static_cast<uint8_t>(SignedPart(p) & 0xFF);
    }
    while (*p != '.' && !IsLineEnd(*p)) ++p;
    if (*p != '.') break;
    ++p;
  }
  pattern.ip = MakeIp(octets[0], octets[1], octets[2], octets[3]);
  return pattern;
}

std::string PatternAsRead(const std::string& value, bool* asWritten) {
  std::string rest = value;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
  *asWritten = IsStrictPattern(rest);
  return PatternText(PatternAddress(value));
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
  uint32_t open = OpenOctets(PatternShape(pattern));
  return (ip | open) == (pattern.ip | open);
}
