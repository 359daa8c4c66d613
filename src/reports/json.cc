/*
 * Escapes decoded characters, not bytes, so a multi-byte character becomes one escape or one
 * surrogate pair.
 */
#include "reports/json.h"

#include <vector>

#include "reports/text_encoding.h"

namespace {

// Writes exactly four digits, highest first, so value must fit in 16 bits.
void AppendEscape(std::string& out, unsigned value) {
  static const char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char32_t c : Characters(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      // Beyond the first plane: a surrogate pair, as JSON writes it.
      AppendEscape(out, 0xD800 + ((c - 0x10000) >> 10));
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give d83d, its low ten, 0x200, give
      // de00.
      AppendEscape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else if (c < 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') {
      AppendEscape(out, static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}
