// Why a server is listed or not, in one sentence with its time, for every
// server of an address: kalvorn-ctl why, and GET /why?address=A[:P].
#pragma once

#include <string>

// "OK\n" and one "ADDRESS:PORT: SENTENCE" line a server (or "ADDRESS:
// SENTENCE" when nothing is known of a port), or "ERROR\n" and why the
// argument is not an address.
std::string WhyText(const std::string& where);
// The same as a JSON array of {address, port, state, at, sentence}; empty
// when the argument is not an address.
std::string WhyJson(const std::string& where);
