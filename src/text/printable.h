// Text from outside (a request, a reason, a name or a reply from the store)
// as it may be kept, logged or shown: what a terminal would act on becomes
// '?'. Two strengths: bytes past 127 kept (names and reasons, which may be
// UTF-8 or Latin-1), or plain ASCII (log lines quoting a request or a
// store's reply, which must stay one line of plain text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether no byte of `text` is below 32 or DEL.
bool IsPrintable(std::string_view text);

// `text` with each byte below 32 and DEL as '?', bytes past 127 as they
// are; at most `longest` bytes of it.
std::string Printable(std::string_view text, size_t longest);

// `text` with each byte outside 32-126 as '?'; past `longest` bytes, cut
// and followed by "...".
std::string PrintableAscii(std::string_view text, size_t longest);
