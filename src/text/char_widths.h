// How many columns a character takes on a terminal, and which characters
// are invisible there: what lines a name up in a table of text.
#pragma once

// 0 for a combining mark, 2 for a wide (East Asian) character, else 1.
int CharColumns(char32_t c);
// Format characters (bidirectional controls, zero-width spaces and joiners,
// tags) and the line and paragraph separators: invisible, or reordering
// what follows them.
bool IsFormatCharacter(char32_t c);
