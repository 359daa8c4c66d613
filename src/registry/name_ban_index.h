// One set of name globs, indexed so that a name tries only a few of them:
// each is filed under a three-letter run it must contain, and only those
// whose run the name contains are tried in full; those with no such run
// are found through a GlobIndex (glob_index.h).
//
// Globs come in newest last and go one at a time, each step bounded (a run
// or key holds at most GlobIndex::MAX_PER_KEY): a name ban given or lifted
// at run time walks none of the others, and a reading can build a new
// index in slices beside the one in force (name_bans.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/glob_index.h"

class NameBanIndex {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  void Clear();
  // Takes out up to `most` of the globs and table entries held, for an
  // index no longer used, so that emptying a large one spreads over
  // passes; true while some are left. The room stays, for the next
  // building: handing back the memory of a large index at once takes a
  // pass of milliseconds.
  bool ShedSome(size_t most);
  // Room for `count` globs, so that a building in slices does not grow its
  // tables, all of them at once, in one of its passes.
  void Reserve(size_t count);
  // Files `written` as the newest glob. False when every part it could go
  // under is full: it is held, but refused (not in force), and `*part` is
  // the part it would have shared.
  bool Add(const std::string& written, bool fromFile, std::string* part = nullptr);
  // Takes out the newest glob written so, unless that one came from the
  // file; false when there is none.
  bool RemoveNewestGiven(const std::string& written);
  // The first glob in force, in order, that `name` matches, or null.
  const std::string* Match(const char* name) const;

  size_t Held() const { return held_; }
  // Globs taken out whose room is not given back until Clear.
  size_t Holes() const { return entries_.size() - held_; }
  size_t RefusedCount() const { return refused_.size(); }
  bool IsRefused(const std::string& written) const;
  // The oldest refused glob, or NONE; and the part a refused one would
  // have shared.
  uint32_t FirstRefused() const { return refused_.empty() ? NONE : *refused_.begin(); }
  const std::string& SharedPart(uint32_t id) const { return entries_[id].shared; }
  // That part for the newest glob when it was refused, else empty.
  std::string NewestRefusal() const;
  // Of the globs held, whatever their order: equal digests, the same globs
  // (but for a chance of 2^-64); 0 when there are none.
  uint64_t Digest() const { return digest_; }

  // The globs in force, oldest first, without a walk of the others.
  uint32_t FirstInForce() const { return first_; }
  uint32_t NextInForce(uint32_t id) const { return entries_[id].next; }
  const std::string& Written(uint32_t id) const { return entries_[id].written; }
  bool FromFile(uint32_t id) const { return entries_[id].fromFile; }

 private:
  enum class State : uint8_t { kTrigram, kLoose, kRefused, kGone };
  struct Entry {
    std::string lower;       // folded, as matched
    std::string written;     // as written, for the log and the listings
    std::string longestRun;  // its longest run without a wildcard
    std::string shared;      // the full part that refused it (kRefused)
    uint32_t trigram = 0;    // the run it is filed under (kTrigram)
    State state = State::kGone;
    bool fromFile = false;
    uint32_t prev = NONE, next = NONE;  // among those in force
  };

  bool FileUnderTrigram(uint32_t id, std::string* part);
  void Link(uint32_t id);
  void Unlink(uint32_t id);

  std::vector<Entry> entries_;
  size_t held_ = 0;
  std::unordered_map<std::string, std::vector<uint32_t>> byWritten_;  // ids, oldest first
  std::unordered_map<uint32_t, std::vector<uint32_t>> byTrigram_;
  GlobIndex loose_;
  // One bit for each trigram some glob is filed under (by a hash): most of
  // a name's trigrams are ruled out without a lookup.
  std::vector<uint64_t> filedBits_ = std::vector<uint64_t>(1024);
  std::set<uint32_t> refused_;
  std::unordered_map<std::string, size_t> refusedByWritten_;
  uint32_t first_ = NONE, last_ = NONE;
  uint64_t digest_ = 0;
};
