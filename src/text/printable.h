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
// Whether every byte of `text` is from 32 to 126.
bool IsPrintableAscii(std::string_view text);
// Whether `text`, read as UTF-8 when it is valid UTF-8 and else as Latin-1
// (one character a byte), holds no control character (C0, DEL, C1) and no
// format character (bidirectional controls, zero-width ones): what a
// terminal shows as it is, without acting on it or reordering the line.
bool IsShowable(std::string_view text);

// `text` with each byte below 32 and DEL as '?', bytes past 127 as they
// are; at most `longest` bytes of it.
std::string Printable(std::string_view text, size_t longest);

// `text` with each byte outside 32-126 as '?'; past `longest` bytes, cut
// and followed by "...".
std::string PrintableAscii(std::string_view text, size_t longest);
