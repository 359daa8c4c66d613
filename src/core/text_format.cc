/*
 * Appends printf-style text to a string through a 512-byte stack buffer.
 */
#include "core/text_format.h"

#include <cstdarg>
#include <cstdio>

void AppendFormat(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length, so 600 appends 511.
  if (length > 0) out.append(line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : 511);
}
