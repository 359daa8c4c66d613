/*
 * Finds the characters a terminal would act on, and copies text with such bytes replaced. The
 * copying functions and the two plainer tests judge single bytes. IsShowable first settles whether
 * the whole text is UTF-8 and then judges characters, so it also finds controls spelled in several
 * bytes.
 */
#include "text/printable.h"

#include <algorithm>

#include "text/char_widths.h"
#include "text/utf8.h"

namespace {

bool Control(unsigned char byte) { return byte < 32 || byte == 127; }

bool Hidden(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0) || IsFormatCharacter(c); }

bool IsUtf8(std::string_view text) {
  char32_t point = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    if (!DecodeUtf8(text, at, &point, &length)) return false;
  }
  return true;
}

}  // namespace

bool IsPrintable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return Control(static_cast<unsigned char>(c)); });
}

bool IsPrintableAscii(std::string_view text) {
  // Where char is signed, bytes past 127 are negative and fail the first comparison; where it is
  // unsigned, they fail the second.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c < 127; });
}

bool IsShowable(std::string_view text) {
  if (!IsUtf8(text)) {
    // One invalid sequence turns the whole text to Latin-1, where a lone byte 0x9B is a C1
    // control.
    return std::none_of(text.begin(), text.end(), [](char c) { return Hidden(static_cast<unsigned char>(c)); });
  }
  char32_t point = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    // The result can go unchecked: IsUtf8 has decoded these same positions, so `length` is at
    // least 1 and the loop moves on.
    DecodeUtf8(text, at, &point, &length);
    if (Hidden(point)) return false;
  }
  return true;
}

std::string Printable(std::string_view text, size_t longest) {
  std::string out(text.substr(0, longest));
  for (char& c : out) {
    if (Control(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

std::string PrintableAscii(std::string_view text, size_t longest) {
  std::string out(text.substr(0, longest));
  for (char& c : out) {
    if (Control(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) c = '?';
  }
  if (text.size() > longest) out += "...";
  return out;
}
