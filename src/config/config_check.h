// The mistakes a reading of the configuration takes in silence: a word where
// a number belongs, a pattern that is no address, a line without a colon, a
// text cut at a "/". The master reads such lines as it always has; the
// --check-config run reports each, so that the operator learns what the
// master will make of it.
#pragma once

#include <string>
#include <vector>

// One "LINE: what was written, and what the master will do with it" for
// each mistake in `text`, a configuration file's content.
std::vector<std::string> FindMistakes(const std::string& text);

struct ConfigOutcome;

// What a reading found, for the operator: a "FILE:LINE: ..." line for each
// finding of the reading and each mistake of the file, in line order, then
// "FILE: no problems found" or "FILE: N problems found". `*problems` gets N.
std::string CheckReport(const ConfigOutcome& outcome, int* problems);
