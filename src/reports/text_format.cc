/*
 * Formats into a stack buffer, and again into the string itself when the text does not fit.
 */
#include "reports/text_format.h"

#include <cstdarg>
#include <cstdio>

void AppendFormat(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length >= static_cast<int>(sizeof line)) {
    // Longer than the usual line: formatted again straight into its room.
    size_t at = out.size();
    // One byte more for the terminating null, cut off again below.
    out.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(length) + 1, format, again);
    out.resize(at + static_cast<size_t>(length));
  } else if (length > 0) {
    out.append(line, static_cast<size_t>(length));
  }
  va_end(again);
}
