// Reading numbers from text, two ways: as a configuration line or a command
// line always has (whatever digits lead, never an error), and strictly, as
// a field from the store must be (digits and nothing else).
#pragma once

#include <cstdint>
#include <string_view>

// The leading run of decimal digits of `text` as a number; 0 when there are
// none. A run beyond the signed 32-bit range reads as 2147483647.
int32_t LeadingNumber(const char* text);

// The C library's atoi without its undefined overflow: the characters of
// `blanks` skipped, an optional sign, then LeadingNumber's digits, negated
// after a "-".
int64_t SignedLeadingNumber(const char* text, std::string_view blanks);

// `text` as a whole number of 1 to 18 decimal digits (no sign, no space);
// false for anything else.
bool WholeNumber(std::string_view text, int64_t* value);
