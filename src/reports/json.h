// JSON text for everything the master and its tools write as JSON.
#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string, quoted. Bytes outside printable ASCII are read
// as Latin-1 (names from the network are bytes, not always UTF-8) and
// written as \u escapes, and so are < > & ' so that the text stays text
// inside a page or a script.
std::string JsonString(std::string_view text);
