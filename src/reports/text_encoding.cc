/*
 * Turns the bytes of a name into text a terminal can show. ShownText takes the code points from
 * Characters, replaces those that must not be shown, encodes each one back to UTF-8 and adds up
 * the columns for the padding. Characters sets aside a character cut at the end, then decodes; one
 * bad sequence turns the whole name into Latin-1.
 */
#include "reports/text_encoding.h"

#include "protocol/wire.h"
#include "text/char_widths.h"
#include "text/utf8.h"

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A name is cut at MAX_NAME_LENGTH bytes, which may fall inside its last
// character: those last bytes (a lead byte and fewer continuations than it
// announces) are the cut, not a sign that the name is not UTF-8.
std::string_view WithoutCutCharacter(std::string_view text) {
  // Only a name of exactly the limit can have been cut. With 0xE2 0x82 at its end, back is 2 and
  // wanted is 3, so both bytes go.
  if (text.size() != MAX_NAME_LENGTH) return text;
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    size_t wanted = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return wanted > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

}  // namespace

std::vector<char32_t> Characters(std::string_view whole) {
  std::string_view text = WithoutCutCharacter(whole);
  std::vector<char32_t> points;
  points.reserve(text.size());
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    char32_t point = 0;
    if (!DecodeUtf8(text, at, &point, &length)) {
      points.clear();
      // Starts over from the whole name, so bytes set aside as a cut character are shown too.
      for (char c : whole) points.push_back(static_cast<unsigned char>(c));
      return points;
    }
    points.push_back(point);
  }
  return points;
}

std::string ShownText(std::string_view text, size_t width) {
  std::string out;
  out.reserve(text.size() + width);
  size_t columns = 0;
  for (char32_t c : Characters(text)) {
    // Replaced before the columns are counted, so the padding fits the '?'.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || IsFormatCharacter(c)) c = U'?';
    AppendUtf8(out, c);
    columns += static_cast<size_t>(CharColumns(c));
  }
  if (columns < width) out.append(width - columns, ' ');
  return out;
}
