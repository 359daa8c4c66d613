// The kinds of value a configuration line holds besides a number
// (LeadingNumber, text/numbers.h) and an address pattern (handed up whole,
// see options.h): a text and a path. Each reads from just after the colon's
// white space and never beyond the line.
#pragma once

#include <string>

// The value up to the line end or a "/" comment, less one trailing space.
std::string ParseText(const char* value);

// The value up to the line end, less trailing white space: a path, where
// "/" is no comment.
std::string ParsePath(const char* value);
