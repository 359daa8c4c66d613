// The kinds of value a configuration line holds besides a number
// (LeadingNumber, text/numbers.h): a text, a path and an address pattern.
// Each reads from just after the colon's white space and never beyond the
// line.
#pragma once

#include <cstdint>
#include <string>

// The value up to the line end or a "/" comment, less one trailing space.
std::string ParseText(const char* value);

// The value up to the line end, less trailing white space: a path, where
// "/" is no comment.
std::string ParsePath(const char* value);

// A ban pattern as the file writes it: four octets in network order, a "*"
// octet stored as 255.
struct BanPattern {
  uint32_t ip = 0;
  uint16_t lastStar = 0;  // position (1-4) of the last "*" octet; 0: none
  uint16_t starMask = 0;  // bit k-1 set when octet k is "*"
};

// Four parts separated by "."; parts missing before the line ends read as 0.
BanPattern ParsePattern(const char* value);
