// Reading UTF-8 one character at a time, strictly: what decides whether
// bytes from outside are shown as the text they spell.
#pragma once

#include <cstddef>
#include <string_view>

// The code point of the sequence at `at` in `text`, its length in
// `*length`; false when the bytes there are no valid UTF-8 (an overlong
// form, a surrogate, past U+10FFFF, or cut short).
bool DecodeUtf8(std::string_view text, size_t at, char32_t* point, size_t* length);
