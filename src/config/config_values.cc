#include "config/config_values.h"

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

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
