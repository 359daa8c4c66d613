// Text kept in a fixed field of a record (a server's name, an event's
// note): cut to fit and always ended, as snprintf("%s") would leave it,
// without the formatting machinery each admission would otherwise pay.
#pragma once

#include <cstddef>
#include <cstring>

template <size_t N>
void CopyIntoField(char (&field)[N], const char* text) {
  static_assert(N > 0);
  size_t length = strnlen(text, N - 1);
  std::memcpy(field, text, length);
  field[length] = '\0';
}
