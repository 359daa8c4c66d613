// The one way the program ends on an error it cannot serve through.
#pragma once

namespace platform {

// Prints the message printf-style to standard output and ends the process
// with status 1 through the ordinary exit path: output is flushed, the
// terminal restored and the event log written out. Never returns.
[[noreturn]] void ExitFatally(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
