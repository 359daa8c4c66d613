// JSON text for everything the master and its tools write as JSON.
#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string, quoted. Text that is valid UTF-8 is read as
// UTF-8, any other as Latin-1 (names from the network are bytes, not always
// UTF-8); every character outside printable ASCII is written as a \u
// escape, and so are < > & ' so that the text stays text inside a page or a
// script.
std::string JsonString(std::string_view text);
