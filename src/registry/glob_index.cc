#include "registry/glob_index.h"

#include <algorithm>
#include <string>

namespace {

bool IsWild(char c) { return c == '*' || c == '?'; }

// The keys a glob is filed under, each a kind and what the name must show.
enum KeyKind : uint64_t { kPair = 1, kFromStart = 2, kFromEnd = 3, kAnywhere = 4 };

// The kind sits above bit 56 and a, b and c take a byte each below it, so each must stay under
// 256. Kinds start at 1, which leaves 0 free to mean no key.
uint64_t Key(KeyKind kind, uint64_t a, uint64_t b, uint64_t c = 0) {
  return static_cast<uint64_t>(kind) << 56 | a << 16 | b << 8 | c;
}
uint64_t PairKey(char first, size_t distance, char second) {
  return Key(kPair, distance, static_cast<unsigned char>(first), static_cast<unsigned char>(second));
}
uint64_t PlaceKey(KeyKind kind, size_t place, char c) { return Key(kind, 0, place, static_cast<unsigned char>(c)); }

// Letters and digits have a bit each; the rest share the others.
uint64_t CharBit(char c) {
  unsigned u = static_cast<unsigned char>(c);
  // Characters outside a-z and 0-9 share bits 36 to 63: '-' (45) and 'I' (73) both get bit 53.
  // Sharing can only let a candidate through to the full match, not rule one out wrongly.
  unsigned bit = u >= 'a' && u <= 'z' ? u - 'a' : u >= '0' && u <= '9' ? 26 + (u - '0') : 36 + u % 28;
  return uint64_t{1} << bit;
}

// The key as the part of a glob every name under it shows.
std::string KeyText(uint64_t key) {
  char first = static_cast<char>(key >> 8 & 0xFF), last = static_cast<char>(key & 0xFF);
  size_t place = key >> 8 & 0xFF;
  std::string text;
  switch (key >> 56) {
    case kPair:
      text.push_back(first);
      text.append((key >> 16 & 0xFF) - 1, '?');
      text.push_back(last);
      break;
    case kFromStart:
      text.append(place, '?');
      text.push_back(last);
      text.push_back('*');
      break;
    case kFromEnd:
      text.push_back('*');
      text.push_back(last);
      text.append(place, '?');
      break;
    default:
      text = {'*', last, '*'};
  }
  return text;
}

// The top 16 bits of the product pick one of 65,536 bits, which is the filter's 1024 words of 64.
size_t FilterBit(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 48); }

// A literal no further than this from another is paired with it; and each
// with the next two at most, so that filing a long glob stays cheap.
constexpr size_t PAIRED_AHEAD = 2;
// At most 63, so every distance and place fits as a bit of a 64-bit mask.
constexpr size_t FARTHEST = GlobIndex::LONGEST_NAME - 1;

}  // namespace

bool GlobMatches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // Only the latest star is retried, taking one character more: "a*bc" on "abbc" fails at the
      // second 'b', goes back with resume at 2, and then matches "bc".
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasLiteralRunOfThree(std::string_view pattern) {
  size_t run = 0;
  for (char c : pattern) {
    run = IsWild(c) ? 0 : run + 1;
    if (run == 3) return true;
  }
  return false;
}

void GlobIndex::Clear() {
  globs_.clear();
  byId_.clear();
  for (auto* wild : {&wildOpen_, &wildExact_}) {
    for (std::set<size_t>& ids : *wild) ids.clear();
  }
  byKey_.clear();
  std::fill(filter_.begin(), filter_.end(), 0);
  pairDistances_ = fromStart_ = fromEnd_ = 0;
  anywhere_ = false;
  std::fill(byLength_.begin(), byLength_.end(), NONE);
  triedAt_.clear();
  lookup_ = 0;
}

void GlobIndex::Reserve(size_t count) {
  globs_.reserve(count);
  triedAt_.reserve(count);
  byId_.reserve(count);
  byKey_.reserve(count);
}

bool GlobIndex::ShedSome(size_t most) {
  EraseSome(globs_, &most);
  EraseSome(triedAt_, &most);
  EraseSome(byId_, &most);
  EraseSome(byKey_, &most);
  for (auto* wild : {&wildOpen_, &wildExact_}) {
    for (std::set<size_t>& ids : *wild) EraseSome(ids, &most);
  }
  if (most == 0) return true;
  std::fill(filter_.begin(), filter_.end(), 0);
  pairDistances_ = fromStart_ = fromEnd_ = 0;
  anywhere_ = false;
  std::fill(byLength_.begin(), byLength_.end(), NONE);
  lookup_ = 0;
  return false;
}

size_t GlobIndex::FiledUnder(uint64_t key) const {
  if (!Filed(key)) return 0;
  auto found = byKey_.find(key);
  return found == byKey_.end() ? 0 : found->second.size();
}

bool GlobIndex::Filed(uint64_t key) const {
  size_t bit = FilterBit(key);
  // A clear bit proves the key unused; a set one may belong to another key, so callers still look
  // in byKey_.
  return (filter_[bit >> 6] & uint64_t{1} << (bit & 63)) != 0;
}

void GlobIndex::File(uint64_t key, uint32_t glob) {
  byKey_[key].push_back(glob);
  size_t bit = FilterBit(key);
  filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  size_t place = (key >> 8) & 0xFF;
  switch (key >> 56) {
    case kPair:
      pairDistances_ |= uint64_t{1} << ((key >> 16) & 63);
      break;
    case kFromStart:
      fromStart_ |= uint64_t{1} << place;
      break;
    case kFromEnd:
      fromEnd_ |= uint64_t{1} << place;
      break;
    default:
      anywhere_ = true;
  }
}

// Of the keys the glob shows, the one fewest globs are filed under yet, so
// that globs sharing a stem spread over their differences; a character
// anywhere only when nothing else is shown. 0: wildcards alone.
uint64_t GlobIndex::BestKey(const Glob& glob, std::string_view p) const {
  size_t firstStar = std::min(p.find('*'), p.size());
  size_t lastStar = p.rfind('*');
  uint64_t best = 0;
  size_t bestFiled = 0;
  auto consider = [&](uint64_t key) {
    size_t filed = FiledUnder(key);
    // Ties go to the key considered last: in an empty index "ab*" is filed under 'b' at place 1.
    if (best == 0 || filed <= bestFiled) {
      best = key;
      bestFiled = filed;
    }
  };
  for (size_t i = 0; i < p.size(); ++i) {
    if (IsWild(p[i])) continue;
    size_t paired = 0;
    // A star ends the pairing, since past it the distance is no longer fixed.
    for (size_t j = i + 1; j < p.size() && p[j] != '*' && j - i <= FARTHEST && paired < PAIRED_AHEAD; ++j) {
      if (p[j] == '?') continue;
      consider(PairKey(p[i], j - i, p[j]));
      ++paired;
    }
    if (i < firstStar && i <= FARTHEST) consider(PlaceKey(kFromStart, i, p[i]));
    size_t fromEnd = p.size() - 1 - i;
    if ((lastStar == std::string_view::npos || i > lastStar) && fromEnd <= FARTHEST) {
      consider(PlaceKey(kFromEnd, fromEnd, p[i]));
    }
  }
  if (best != 0 || glob.chars == 0) return best;
  for (char c : p) {
    if (!IsWild(c)) consider(PlaceKey(kAnywhere, 0, c));
  }
  return best;
}

bool GlobIndex::Add(size_t id, std::string_view pattern, std::string* part) {
  Glob glob;
  glob.text = std::string(pattern);
  glob.id = id;
  glob.exact = pattern.find('*') == std::string_view::npos;
  for (char c : pattern) {
    if (c != '*') ++glob.minLength;
    if (!IsWild(c)) glob.chars |= CharBit(c);
  }
  // No name judged is long enough for it.
  if (glob.minLength > LONGEST_NAME) return true;
  uint64_t key = BestKey(glob, pattern);
  if (key == 0) {
    (glob.exact ? wildExact_ : wildOpen_)[glob.minLength].insert(id);
    SetLengths();
    return true;
  }
  // The least filled of its keys is full: so are the others.
  if (FiledUnder(key) >= MAX_PER_KEY) {
    if (part != nullptr) *part = KeyText(key);
    return false;
  }
  glob.key = key;
  globs_.push_back(std::move(glob));
  triedAt_.push_back(0);
  byId_[id] = static_cast<uint32_t>(globs_.size() - 1);
  File(key, static_cast<uint32_t>(globs_.size() - 1));
  return true;
}

// A few dozen steps whatever the number of globs: they fall into one set
// per least length, with "*" or without.
void GlobIndex::SetLengths() {
  size_t open = NONE;
  for (size_t length = 0; length <= LONGEST_NAME; ++length) {
    if (!wildOpen_[length].empty()) open = std::min(open, *wildOpen_[length].begin());
    size_t exact = wildExact_[length].empty() ? NONE : *wildExact_[length].begin();
    byLength_[length] = std::min(open, exact);
  }
}

void GlobIndex::Remove(size_t id) {
  auto found = byId_.find(id);
  if (found == byId_.end()) {
    size_t erased = 0;
    for (auto* wild : {&wildOpen_, &wildExact_}) {
      for (std::set<size_t>& ids : *wild) erased += ids.erase(id);
    }
    if (erased != 0) SetLengths();
    return;
  }
  Glob& glob = globs_[found->second];
  std::vector<uint32_t>& filed = byKey_[glob.key];
  filed.erase(std::remove(filed.begin(), filed.end(), found->second), filed.end());
  // Never tried again: a lookup skips globs whose id is not below its best.
  glob.id = NONE;
  glob.text.clear();
  byId_.erase(found);
}

void GlobIndex::Try(uint64_t key, std::string_view name, uint64_t chars, size_t* best) const {
  if (!Filed(key)) return;
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return;
  for (uint32_t index : found->second) {
    const Glob& glob = globs_[index];
    // A name can show one key repeatedly, as "aaa" does the pair "aa", and the mark keeps a glob
    // from being tried twice.
    if (glob.id >= *best || triedAt_[index] == lookup_) continue;
    triedAt_[index] = lookup_;
    ++tried_;
    if (name.size() < glob.minLength || (glob.exact && name.size() != glob.minLength)) continue;
    if ((glob.chars & ~chars) != 0) continue;
    if (GlobMatches(glob.text, name)) *best = glob.id;
  }
}

size_t GlobIndex::FirstMatch(std::string_view name) const {
  // The cut keeps the byLength_ index and the mask shifts below in range.
  name = name.substr(0, LONGEST_NAME);
  // Starting from the wildcard-only globs' least id lets Try skip every glob with a higher one.
  size_t best = byLength_[name.size()];
  tried_ = 0;
  if (globs_.empty()) return best;
  // When the counter wraps to 0, old marks could equal new lookup numbers, so they are wiped
  // first.
  if (++lookup_ == 0) {
    std::fill(triedAt_.begin(), triedAt_.end(), 0);
    lookup_ = 1;
  }
  uint64_t chars = 0;
  for (char c : name) chars |= CharBit(c);
  size_t length = name.size();
  for (size_t d = 1; d < length; ++d) {
    if ((pairDistances_ >> d & 1) == 0) continue;
    for (size_t i = 0; i + d < length; ++i) Try(PairKey(name[i], d, name[i + d]), name, chars, &best);
  }
  for (size_t p = 0; p < length; ++p) {
    if (fromStart_ >> p & 1) Try(PlaceKey(kFromStart, p, name[p]), name, chars, &best);
    if (fromEnd_ >> p & 1) Try(PlaceKey(kFromEnd, p, name[length - 1 - p]), name, chars, &best);
  }
  if (anywhere_) {
    // One bit for each byte value, so a repeated character costs no second lookup.
    uint64_t seen[4] = {};
    for (char c : name) {
      unsigned u = static_cast<unsigned char>(c);
      if (seen[u >> 6] >> (u & 63) & 1) continue;
      seen[u >> 6] |= uint64_t{1} << (u & 63);
      Try(PlaceKey(kAnywhere, 0, c), name, chars, &best);
    }
  }
  return best;
}
