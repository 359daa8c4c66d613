// printf-style formatting onto the end of a string, for the answers the
// control socket and the HTTP listener build.
#pragma once

#include <string>

// Appends the whole formatted text, however long.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
