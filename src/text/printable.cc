#include "text/printable.h"

#include <algorithm>

namespace {

bool Control(unsigned char byte) { return byte < 32 || byte == 127; }

}  // namespace

bool IsPrintable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return Control(static_cast<unsigned char>(c)); });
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
