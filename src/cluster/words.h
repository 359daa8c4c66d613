// Moderation shared by the masters of a cluster: each ban, unban, name ban
// and removal an operator gives on any master is a word, kept under
// "kalvorn:NAME:" in
//
//   moderation  hash: "KIND SUBJECT" -> "WHAT<tab>MS<tab>ORIGIN<tab>REASON",
//               the newest word on each subject (what a joiner reads)
//   changes     the stream the servers go by, an entry of "k" KIND "p"
//               SUBJECT "w" WHAT "t" MS "o" ORIGIN "r" REASON (what the
//               masters that follow apply within a read)
//
// KIND is "address" (SUBJECT a canonical pattern), "name" (a glob) or
// "remove" (ADDRESS:PORT); WHAT is "ban", "unban" or "remove"; MS the epoch
// milliseconds it was given at, by its master's clock; ORIGIN that master.
// Of two words on one subject the later wins, wherever and in whatever
// order they are read: see Newer.
//
// Pure: no system calls, no globals. Fuzzed by fuzz/store_fuzz.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/resp.h"

namespace words {

enum class Kind : uint8_t { kAddress, kName, kRemove };

struct Word {
  Kind kind = Kind::kAddress;
  bool lifted = false;  // an unban (a removal is never lifted)
  std::string subject;  // pattern, glob, or "a.b.c.d:port"
  int64_t ms = 0;       // epoch milliseconds, by its master's clock
  std::string origin;   // the master it was given on: a master's name
  std::string reason;   // printable, possibly empty; plain ASCII when read
};

constexpr size_t REASON_BYTES = 100;

// The hash field and the ledger's key: "KIND SUBJECT".
std::string Key(const Word& word);
std::string HashValue(const Word& word);
std::vector<std::string> StreamFields(const Word& word);

// Whether a stream entry's fields are a word's rather than a server's.
bool IsWord(const resp::Reply& fields);
// Each false when anything is out of shape or range: the word is skipped.
bool DecodeHash(const std::string& field, const std::string& value, Word* word);
bool DecodeStream(const resp::Reply& fields, Word* word);

// Whether `a` is to replace `b` on their subject: the later by its time;
// of two at one millisecond, the one from the greater origin, and on one
// origin the lifting. A total order, so every master keeps the same word.
bool Newer(const Word& a, const Word& b);

}  // namespace words
