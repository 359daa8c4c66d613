#include "registry/name_bans.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log/event_log.h"
#include "platform/udp.h"
#include "registry/glob_index.h"
#include "registry/server_events.h"
#include "registry/server_list.h"

namespace {

std::vector<std::string> filePatterns;
std::vector<std::string> runTimePatterns;

// Every pattern, lower-cased, with the index built over them; and as it
// was written, for the log.
std::vector<std::string> patterns;
std::vector<std::string> written;
std::vector<std::string> longestRun;  // each pattern's longest run without a wildcard
std::unordered_map<uint32_t, std::vector<size_t>> byTrigram;
GlobIndex loose;  // those with no literal run of three
// One bit for each trigram some pattern is filed under (by a hash): most
// of a name's trigrams are ruled out without a lookup.
std::vector<uint64_t> filedBits(1024);
bool stale = false;  // the patterns changed since the index was built
// Patterns not in force because every part they could be filed under holds
// GlobIndex::MAX_PER_KEY already; and the part the last pattern would have
// shared, when it is one of them.
size_t refused = 0;
std::unordered_set<std::string> refusedPatterns;  // as written
std::string lastRefusedPart;
bool saidRefused = false;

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

// The patterns as they now stand, in order, as `written` holds them.
bool Unchanged() {
  size_t count = filePatterns.size() + runTimePatterns.size();
  if (count != written.size()) return false;
  return std::equal(filePatterns.begin(), filePatterns.end(), written.begin()) &&
         std::equal(runTimePatterns.begin(), runTimePatterns.end(),
                    written.begin() + static_cast<std::ptrdiff_t>(filePatterns.size()));
}

uint64_t digest = 0;  // of `written`, in order; 0 for none

uint64_t DigestOf(const std::vector<std::string>& list) {
  uint64_t sum = 0;
  for (const std::string& pattern : list) sum = sum * 0x100000001B3ull + std::hash<std::string>{}(pattern) + 1;
  return sum;
}

// Said once while some are refused, so that a peer writing thousands of
// them fills no log.
void SayRefused(const std::string& example, const std::string& part) {
  if (refused == 0) saidRefused = false;
  if (refused == 0 || saidRefused) return;
  saidRefused = true;
  LogMessage(logChannel, "%zu name bans not in force, such as %s: too many name bans share the part %s (%zu at most)",
             refused, example.c_str(), part.c_str(), GlobIndex::MAX_PER_KEY);
}

// Files pattern `i` under the least filled of its three-letter runs; false
// (and `*part` the run) when even that one is full.
bool FileUnderTrigram(size_t i, std::string* part);

void Rebuild() {
  stale = false;
  // A reading of the file that leaves the patterns as they were keeps the
  // index: it costs a comparison, not a filing of every pattern.
  if (Unchanged()) return;
  refused = 0;
  refusedPatterns.clear();
  lastRefusedPart.clear();
  std::string example, examplePart;
  patterns.clear();
  written.clear();
  longestRun.clear();
  byTrigram.clear();
  loose.Clear();
  std::fill(filedBits.begin(), filedBits.end(), 0);
  for (const auto* source : {&filePatterns, &runTimePatterns}) {
    for (const std::string& pattern : *source) {
      patterns.push_back(Lower(pattern));
      written.push_back(pattern);
    }
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string part;
    longestRun.emplace_back();
    if (FileUnderTrigram(i, &part)) continue;
    if (part.empty() && loose.Add(i, patterns[i], &part)) continue;
    refusedPatterns.insert(written[i]);
    if (refused++ == 0) {
      example = written[i];
      examplePart = part;
    }
    if (i + 1 == patterns.size()) lastRefusedPart = part;
  }
  SayRefused(example, examplePart);
  digest = DigestOf(written);
}

bool FileUnderTrigram(size_t i, std::string* part) {
  // Any run without a wildcard must be in every name the pattern matches,
  // and so must each of its three-letter runs. Of those, the pattern is
  // filed under the one fewest patterns are filed under yet: patterns
  // that share a stem ("casino1*", "casino2*") spread over their
  // differences instead of piling up under the stem. Ties go to the
  // later run, since names share beginnings more than ends.
  const std::string& p = patterns[i];
  size_t best = std::string::npos;
  size_t bestFiled = 0;
  for (size_t at = 0; at < p.size();) {
    size_t end = p.find_first_of("*?", at);
    if (end == std::string::npos) end = p.size();
    if (end - at > longestRun[i].size()) longestRun[i] = p.substr(at, end - at);
    for (size_t k = at; k + 3 <= end; ++k) {
      auto found = byTrigram.find(Trigram(p.c_str() + k));
      size_t filed = found == byTrigram.end() ? 0 : found->second.size();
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
  uint32_t trigram = Trigram(p.c_str() + best);
  byTrigram[trigram].push_back(i);
  filedBits[BitOf(trigram) >> 6] |= uint64_t{1} << (BitOf(trigram) & 63);
  return true;
}

}  // namespace

void ClearFileNameBans() {
  filePatterns.clear();
  stale = true;
}

void AddFileNameBan(const std::string& pattern) {
  filePatterns.push_back(pattern);
  stale = true;
}

void SetRunTimeNameBans(const std::vector<std::string>& list) {
  runTimePatterns = list;
  stale = true;
}

const std::string* MatchingNameBan(const char* name) {
  if (stale) Rebuild();
  if (patterns.empty()) return nullptr;
  // Names are at most 31 characters; a longer text is judged by its start.
  char lower[64];
  size_t length = 0;
  for (; name[length] != '\0' && length < sizeof lower; ++length) {
    lower[length] = LowerChar(name[length]);
  }
  std::string_view text(lower, length);
  for (size_t i = 0; i + 3 <= length; ++i) {
    uint32_t trigram = Trigram(lower + i);
    size_t bit = BitOf(trigram);
    if ((filedBits[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) continue;
    auto found = byTrigram.find(trigram);
    if (found == byTrigram.end()) continue;
    for (size_t index : found->second) {
      // A run the name lacks rules the pattern out before the full match.
      if (text.find(longestRun[index]) == std::string_view::npos) continue;
      if (GlobMatches(patterns[index], text)) return &written[index];
    }
  }
  size_t found = loose.FirstMatch(text);
  return found == GlobIndex::NONE ? nullptr : &written[found];
}

void SayDroppedByName(const ServerEntry& entry, const std::string& pattern) {
  LogMessage(logChannel, "Server %s:%ld dropped: its name matches BAN_NAME %s",
             platform::AddressText(entry.address.ip).c_str(),
             static_cast<long>(platform::NetToHost16(entry.address.port)), pattern.c_str());
  NoteServerEvent(entry.address, EventKind::kDroppedByName, 0, pattern.c_str());
}

void DropNamed(ServerEntry* entry) {
  if (gameList.droppedByBan) gameList.droppedByBan(*entry);
  gameList.RemoveEntry(entry);
}

int DropNameBanned() {
  if (stale) Rebuild();
  if (patterns.empty()) return 0;
  int dropped = 0;
  std::vector<ServerAddress> doomed;
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) {
    if (const std::string* pattern = MatchingNameBan(e->name)) {
      SayDroppedByName(*e, *pattern);
      doomed.push_back(e->address);
    }
  }
  for (const ServerAddress& address : doomed) {
    if (ServerEntry* entry = gameList.Find(address)) {
      DropNamed(entry);
      ++dropped;
    }
  }
  return dropped;
}

std::string LastNameBanRefusal() {
  if (stale) Rebuild();
  return lastRefusedPart;
}

size_t RefusedNameBanCount() {
  if (stale) Rebuild();
  return refused;
}

bool NameBanRefused(const std::string& pattern) {
  if (stale) Rebuild();
  return refused != 0 && refusedPatterns.count(pattern) != 0;
}

uint64_t NameBansDigest() {
  if (stale) Rebuild();
  return digest;
}

const std::vector<std::string>& FileNameBans() { return filePatterns; }
