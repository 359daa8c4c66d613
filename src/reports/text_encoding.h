// Names from the network are bytes. One that is valid UTF-8 is shown as
// the text it spells; any other as its Latin-1 reading, one character a
// byte. What goes on the wire is never changed: these are for showing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The characters `text` spells when it is valid UTF-8 (no overlong forms,
// no surrogates, nothing past U+10FFFF); otherwise its Latin-1 reading.
std::vector<char32_t> Characters(std::string_view text);

// `text` as UTF-8 for a terminal or a text answer, as Characters reads it,
// with control characters (C0, DEL and C1) and invisible format characters
// (bidirectional controls among them) as '?', padded with spaces to at
// least `width` columns: a wide character takes two, a combining mark none.
std::string ShownText(std::string_view text, size_t width = 0);
