/*
 * Prints the formatted message to standard output, flushes it and exits with status 1.
 */
#include "platform/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {

void ExitFatally(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace platform
