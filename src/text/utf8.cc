/*
 * Decodes one UTF-8 sequence: the lead byte gives the length, the following bytes add six bits
 * each, and the finished value is checked for range. The outputs are written only on success, and
 * `at` must be inside `text`, since the lead byte is read unchecked.
 */
#include "text/utf8.h"

bool DecodeUtf8(std::string_view text, size_t at, char32_t* point, size_t* length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *point = lead;
    *length = 1;
    return true;
  }
  // A lead from 0x80 to 0xBF is a continuation byte and gets n = 0.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || lead > 0xF4 || at + n > text.size()) return false;
  char32_t value = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, the smallest value that needs it: C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  static const char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < LEAST[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *point = value;
  *length = n;
  return true;
}
