#include "registry/name_ban_index.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

// ASCII only, and inline: the C library's, with its locale, costs more than
// the rest of the check.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = LowerChar(c);
  return out;
}

size_t BitOf(uint32_t trigram) { return static_cast<size_t>((trigram * 0x9E3779B97F4A7C15ull) >> 48); }

uint32_t Trigram(const char* at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(at[0])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(at[1])) << 8 | static_cast<unsigned char>(at[2]);
}

// Added for a glob held and taken away for one gone, so that the digest
// follows every step without a walk.
uint64_t Share(const std::string& written, bool fromFile) {
  uint64_t h = std::hash<std::string>{}(written) ^ (fromFile ? 0x9E3779B97F4A7C15ull : 0);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h | 1;
}

}  // namespace

void NameBanIndex::Clear() { *this = NameBanIndex(); }

bool NameBanIndex::ShedSome(size_t most) {
  EraseSome(entries_, &most);
  EraseSome(byWritten_, &most);
  EraseSome(byTrigram_, &most);
  EraseSome(refused_, &most);
  EraseSome(refusedByWritten_, &most);
  if (most > 0 && loose_.ShedSome(most)) return true;
  if (most == 0) return true;
  held_ = 0;
  first_ = last_ = NONE;
  digest_ = 0;
  std::fill(filedBits_.begin(), filedBits_.end(), 0);
  return false;
}

void NameBanIndex::Reserve(size_t count) {
  entries_.reserve(count);
  byWritten_.reserve(count);
  byTrigram_.reserve(count);
  loose_.Reserve(count);
}

bool NameBanIndex::Add(const std::string& written, bool fromFile, std::string* part) {
  uint32_t id = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{Lower(written), written, "", "", 0, State::kGone, fromFile});
  byWritten_[written].push_back(id);
  ++held_;
  digest_ += Share(written, fromFile);
  std::string shared;
  Entry& entry = entries_[id];
  if (FileUnderTrigram(id, &shared)) {
    entry.state = State::kTrigram;
  } else if (shared.empty() && loose_.Add(id, entry.lower, &shared)) {
    entry.state = State::kLoose;
  } else {
    entry.state = State::kRefused;
    refused_.insert(id);
    ++refusedByWritten_[written];
    if (part != nullptr) *part = shared;
    entry.shared = std::move(shared);
    return false;
  }
  Link(id);
  return true;
}

bool NameBanIndex::RemoveNewestGiven(const std::string& written) {
  auto found = byWritten_.find(written);
  if (found == byWritten_.end() || entries_[found->second.back()].fromFile) return false;
  uint32_t id = found->second.back();
  found->second.pop_back();
  if (found->second.empty()) byWritten_.erase(found);
  Entry& entry = entries_[id];
  if (entry.state == State::kTrigram) {
    std::vector<uint32_t>& filed = byTrigram_[entry.trigram];
    filed.erase(std::remove(filed.begin(), filed.end(), id), filed.end());
  } else if (entry.state == State::kLoose) {
    loose_.Remove(id);
  }
  if (entry.state == State::kRefused) {
    refused_.erase(id);
    if (--refusedByWritten_[written] == 0) refusedByWritten_.erase(written);
  } else {
    Unlink(id);
  }
  entry.state = State::kGone;
  --held_;
  digest_ -= Share(written, entry.fromFile);
  return true;
}

std::string NameBanIndex::NewestRefusal() const {
  return entries_.empty() || entries_.back().state != State::kRefused ? "" : entries_.back().shared;
}

bool NameBanIndex::IsRefused(const std::string& written) const { return refusedByWritten_.contains(written); }

// Files the glob under the least filled of its three-letter runs; false
// (and `*part` the run) when even that one is full.
bool NameBanIndex::FileUnderTrigram(uint32_t id, std::string* part) {
  // Any run without a wildcard must be in every name the glob matches, and
  // so must each of its three-letter runs. Of those, the glob is filed
  // under the one fewest globs are filed under yet: globs that share a
  // stem ("casino1*", "casino2*") spread over their differences instead of
  // piling up under the stem. Ties go to the later run, since names share
  // beginnings more than ends.
  Entry& entry = entries_[id];
  const std::string& p = entry.lower;
  size_t best = std::string::npos;
  size_t bestFiled = 0;
  for (size_t at = 0; at < p.size();) {
    size_t end = p.find_first_of("*?", at);
    if (end == std::string::npos) end = p.size();
    if (end - at > entry.longestRun.size()) entry.longestRun = p.substr(at, end - at);
    for (size_t k = at; k + 3 <= end; ++k) {
      auto found = byTrigram_.find(Trigram(p.c_str() + k));
      size_t filed = found == byTrigram_.end() ? 0 : found->second.size();
      if (best == std::string::npos || filed <= bestFiled) {
        best = k;
        bestFiled = filed;
      }
    }
    at = end + 1;
  }
  if (best == std::string::npos) return false;  // none: the loose index's
  if (bestFiled >= GlobIndex::MAX_PER_KEY) {
    *part = p.substr(best, 3);
    return false;
  }
  entry.trigram = Trigram(p.c_str() + best);
  byTrigram_[entry.trigram].push_back(id);
  filedBits_[BitOf(entry.trigram) >> 6] |= uint64_t{1} << (BitOf(entry.trigram) & 63);
  return true;
}

const std::string* NameBanIndex::Match(const char* name) const {
  if (first_ == NONE) return nullptr;
  // Names are at most 31 characters; a longer text is judged by its start.
  char lower[64];
  size_t length = 0;
  for (; name[length] != '\0' && length < sizeof lower; ++length) lower[length] = LowerChar(name[length]);
  std::string_view text(lower, length);
  for (size_t i = 0; i + 3 <= length; ++i) {
    uint32_t trigram = Trigram(lower + i);
    size_t bit = BitOf(trigram);
    if ((filedBits_[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) continue;
    auto found = byTrigram_.find(trigram);
    if (found == byTrigram_.end()) continue;
    for (uint32_t id : found->second) {
      const Entry& entry = entries_[id];
      // A run the name lacks rules the glob out before the full match.
      if (text.find(entry.longestRun) == std::string_view::npos) continue;
      if (GlobMatches(entry.lower, text)) return &entry.written;
    }
  }
  size_t loose = loose_.FirstMatch(text);
  return loose == GlobIndex::NONE ? nullptr : &entries_[loose].written;
}

void NameBanIndex::Link(uint32_t id) {
  entries_[id].prev = last_;
  entries_[id].next = NONE;
  (last_ == NONE ? first_ : entries_[last_].next) = id;
  last_ = id;
}

void NameBanIndex::Unlink(uint32_t id) {
  Entry& entry = entries_[id];
  (entry.prev == NONE ? first_ : entries_[entry.prev].next) = entry.next;
  (entry.next == NONE ? last_ : entries_[entry.next].prev) = entry.prev;
}
