// Name globs ("*" any run of characters, "?" one) and an index over those
// with no literal run of three, which the trigram index of name_bans.cc
// cannot file: finding the first of them a name matches costs about the
// same at one pattern and at a thousand.
//
// Each glob is filed under one thing every name it matches must show:
//   - two literal characters at a fixed distance within a stretch without
//     "*" ("a?b" shows 'a', then 'b' two further on);
//   - a literal character at a fixed place from the start (before the
//     first "*") or from the end (after the last "*");
//   - failing all of these, a literal character anywhere;
//   - a glob of wildcards alone only by the lengths of name it matches.
// A name looks up only the keys it shows, of the kinds and distances some
// glob is filed under, so most of it is ruled out by a bit filter.
// Candidates pass a length and a character-set test before the full match.
//
// A key holds at most MAX_PER_KEY globs: a glob whose every key is full is
// refused, so that a name, however many globs arrive, tries at most
// MAX_PER_KEY for each key it shows. Globs that need the same things
// ("*a*?*a*", "*a?*a*", ...) would otherwise all share one key, and every
// name showing it would try them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Whether `pattern` matches the whole of `name`, character for character
// (callers fold case first).
bool GlobMatches(std::string_view pattern, std::string_view name);

// Whether `pattern` has a literal run of three (and so belongs to the
// trigram index instead).
bool HasLiteralRunOfThree(std::string_view pattern);

// Takes up to `*most` entries out of `table` (a map, a set or a vector),
// counting them off `*most`: a large table is freed over several calls.
template <class Table>
void EraseSome(Table& table, size_t* most) {
  for (; *most > 0 && !table.empty(); --*most) {
    if constexpr (requires { table.pop_back(); }) {
      table.pop_back();
    } else {
      table.erase(table.begin());
    }
  }
}

class GlobIndex {
 public:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  // Names longer than this are judged by their start.
  static constexpr size_t LONGEST_NAME = 64;
  static constexpr size_t MAX_PER_KEY = 256;

  void Clear();
  // Room for `count` globs.
  void Reserve(size_t count);
  // Takes out up to `most` of what it holds, for an index no longer used,
  // keeping the room; true while some is left.
  bool ShedSome(size_t most);
  // Files `pattern` under `id`; `pattern` is kept. False when every key it
  // could go under is full: it is not filed, and `*part` (if given) shows
  // the key it would have shared, as a glob ("*a*", "a?b").
  bool Add(size_t id, std::string_view pattern, std::string* part = nullptr);
  // Takes the glob filed under `id` out, in steps bounded by MAX_PER_KEY;
  // its room in the index is given back only by Clear.
  void Remove(size_t id);
  // The least id of the filed globs that `name` matches, or NONE.
  size_t FirstMatch(std::string_view name) const;
  size_t Size() const { return globs_.size(); }
  // How many globs the last FirstMatch tried in full or in part.
  size_t Tried() const { return tried_; }

 private:
  struct Glob {
    std::string text;
    size_t id = 0;
    uint32_t minLength = 0;  // characters other than "*"
    bool exact = false;      // no "*": matches names of minLength alone
    uint64_t chars = 0;      // a bit for each literal character (folded)
    uint64_t key = 0;        // the key it is filed under
  };

  uint64_t BestKey(const Glob& glob, std::string_view pattern) const;
  size_t FiledUnder(uint64_t key) const;
  void File(uint64_t key, uint32_t glob);
  bool Filed(uint64_t key) const;
  void Try(uint64_t key, std::string_view name, uint64_t chars, size_t* best) const;
  void SetLengths();

  std::vector<Glob> globs_;
  std::unordered_map<size_t, uint32_t> byId_;  // the filed globs' places in globs_
  std::unordered_map<uint64_t, std::vector<uint32_t>> byKey_;
  std::vector<uint64_t> filter_ = std::vector<uint64_t>(1024);
  uint64_t pairDistances_ = 0;  // bit d: some glob is filed under a pair d apart
  uint64_t fromStart_ = 0;      // bit p: ... under a character at p from the start
  uint64_t fromEnd_ = 0;        // bit p: ... at p from the end (0: the last)
  bool anywhere_ = false;       // ... under a character anywhere
  // The least id of the globs of wildcards alone that match each length;
  // and their ids, by the least length they match, with "*" or without.
  std::vector<size_t> byLength_ = std::vector<size_t>(LONGEST_NAME + 1, NONE);
  std::vector<std::set<size_t>> wildOpen_ = std::vector<std::set<size_t>>(LONGEST_NAME + 1);
  std::vector<std::set<size_t>> wildExact_ = std::vector<std::set<size_t>>(LONGEST_NAME + 1);
  mutable std::vector<uint32_t> triedAt_;  // each glob's last lookup
  mutable uint32_t lookup_ = 0;
  mutable size_t tried_ = 0;
};
