#include "registry/run_bans.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config_values.h"
#include "log/event_log.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "registry/name_bans.h"
#include "registry/server_list.h"

const char* const RUN_BANS_FILE_NAME = "kalvorn.bans";

namespace {

// Format, one line each, fields separated by a tab (no field holds one):
//   kalvorn-bans 1
//   address|name <tab> <pattern> <tab> <since, epoch seconds> <tab> <reason>
//   end
const char* const MAGIC = "kalvorn-bans 1";
constexpr size_t MAX_NAME_PATTERN = 63;
constexpr size_t MAX_REASON = 100;
constexpr size_t MAX_RUN_BANS = 65536;
constexpr size_t MAX_FILE_BYTES = 16 << 20;

std::vector<RunBan> bans;

ServerAddress AsBanEntry(const std::string& pattern) {
  BanPattern parsed = ParsePattern(pattern.c_str());
  ServerAddress address;
  address.ip = parsed.ip;
  address.port = parsed.lastStar;
  address.reserved = parsed.starMask;
  return address;
}

// The ban list's entry for a pattern, whatever put it there.
ServerEntry* EntryOf(const std::string& pattern) {
  ServerAddress address = AsBanEntry(pattern);
  ServerEntry* entry = banList.Find(address);
  return entry != nullptr && entry->address.reserved == address.reserved ? entry : nullptr;
}

// Marks the entry in the ban list, so that b shows where it came from.
void Apply(const RunBan& ban) {
  if (EntryOf(ban.pattern) == nullptr && !banList.Match(AsBanEntry(ban.pattern))) {
    banList.Add(AsBanEntry(ban.pattern), platform::Ticks(), nullptr, STATUS_BANNED);
  }
  if (ServerEntry* entry = EntryOf(ban.pattern)) {
    std::snprintf(entry->name, sizeof entry->name, "run time: %s", ban.reason.c_str());
  }
}

int DropCovered() { return gameList.RemoveBanned(banList) + pendingList.RemoveBanned(banList) + DropNameBanned(); }

void PassNameBans() {
  std::vector<std::string> names;
  for (const RunBan& ban : bans) {
    if (ban.byName) names.push_back(ban.pattern);
  }
  SetRunTimeNameBans(names);
}

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= MAX_REASON) break;
    auto byte = static_cast<unsigned char>(c);
    out += byte >= 32 && byte != 127 ? c : '?';
  }
  return out;
}

bool Save() {
  std::string text = std::string(MAGIC) + "\n";
  for (const RunBan& ban : bans) {
    text += std::string(ban.byName ? "name" : "address") + "\t" + ban.pattern + "\t" + std::to_string(ban.since) +
            "\t" + ban.reason + "\n";
  }
  text += "end\n";
  if (platform::WriteFileAtomically(RUN_BANS_FILE_NAME, text)) return true;
  LogMessage(logChannel, "Unable to write '%s': %s; the run-time bans hold until the master stops", RUN_BANS_FILE_NAME,
             platform::ErrorText(platform::LastFileError()).c_str());
  return false;
}

}  // namespace

std::string BanPatternText(const ServerEntry& ban) {
  std::string pattern;
  for (int k = 1; k <= 4; ++k) {
    if (k > 1) pattern += '.';
    pattern +=
        (ban.address.reserved & (1u << (k - 1))) != 0 ? std::string("*") : std::to_string(Octet(ban.address.ip, k));
  }
  return pattern;
}

bool BanCovers(const ServerEntry& ban, uint32_t ip) {
  for (int k = 1; k <= 4; ++k) {
    if ((ban.address.reserved & (1u << (k - 1))) == 0 && Octet(ban.address.ip, k) != Octet(ip, k)) return false;
  }
  return true;
}

bool CanonicalPattern(const std::string& text, std::string* canonical) {
  std::string out;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.', at);
    if ((part < 3) == (dot == std::string::npos)) return false;
    std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (piece == "*") {
      out += '*';
    } else {
      if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string::npos) return false;
      int value = std::atoi(piece.c_str());
      if (value > 255) return false;
      out += std::to_string(value);
    }
    if (part < 3) out += '.';
    at = dot + 1;
  }
  *canonical = out;
  return true;
}

BanResult GiveBan(const std::string& pattern, const std::string& reason, int* dropped) {
  *dropped = 0;
  std::string canonical;
  if (!CanonicalPattern(pattern, &canonical)) return BanResult::kNotAPattern;
  if (FindRunBan(canonical) != nullptr) return BanResult::kAlreadyGiven;
  if (bans.size() >= MAX_RUN_BANS) return BanResult::kAlreadyGiven;
  bans.push_back(RunBan{false, canonical, platform::WallClockSeconds(), Printable(reason)});
  Apply(bans.back());
  *dropped = DropCovered();
  Save();
  return BanResult::kDone;
}

BanResult LiftBan(const std::string& pattern) {
  std::string canonical;
  if (!CanonicalPattern(pattern, &canonical)) return BanResult::kNotAPattern;
  auto it = std::find_if(bans.begin(), bans.end(),
                         [&](const RunBan& ban) { return !ban.byName && ban.pattern == canonical; });
  if (it == bans.end()) return BanResult::kNotGiven;
  bans.erase(it);
  // The entry goes unless the file bans the same pattern; its mark goes
  // either way (the next reading restores the file's entry as it was).
  if (ServerEntry* entry = EntryOf(canonical)) banList.RemoveEntry(entry);
  Save();
  return BanResult::kDone;
}

const std::vector<RunBan>& RunBans() { return bans; }

const RunBan* FindRunBan(const std::string& pattern) {
  for (const RunBan& ban : bans) {
    if (!ban.byName && ban.pattern == pattern) return &ban;
  }
  return nullptr;
}

BanResult GiveNameBan(const std::string& pattern, const std::string& reason, int* dropped) {
  *dropped = 0;
  std::string glob = Printable(pattern);
  if (glob.empty() || glob.size() > MAX_NAME_PATTERN || glob != pattern) return BanResult::kNotAPattern;
  for (const RunBan& ban : bans) {
    if (ban.byName && ban.pattern == glob) return BanResult::kAlreadyGiven;
  }
  if (bans.size() >= MAX_RUN_BANS) return BanResult::kAlreadyGiven;
  bans.push_back(RunBan{true, glob, platform::WallClockSeconds(), Printable(reason)});
  PassNameBans();
  *dropped = DropNameBanned();
  Save();
  return BanResult::kDone;
}

BanResult LiftNameBan(const std::string& pattern) {
  auto it =
      std::find_if(bans.begin(), bans.end(), [&](const RunBan& ban) { return ban.byName && ban.pattern == pattern; });
  if (it == bans.end()) return BanResult::kNotGiven;
  bans.erase(it);
  PassNameBans();
  Save();
  return BanResult::kDone;
}

void ApplyRunBans() {
  for (const RunBan& ban : bans) {
    if (!ban.byName) Apply(ban);
  }
  PassNameBans();
}

void LoadRunBans() {
  std::string text;
  bool cut = false;
  if (!platform::ReadRegularFile(RUN_BANS_FILE_NAME, MAX_FILE_BYTES, &text, &cut)) return;
  std::vector<RunBan> read;
  bool ended = false;
  size_t at = 0;
  bool first = true;
  while (at < text.size() && !ended) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      if (line != MAGIC) break;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    // address|name, pattern, since, reason.
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos || fields.size() == 4) break;
      from = tab + 1;
    }
    std::string canonical;
    bool byName = fields[0] == "name";
    bool sound =
        fields.size() == 4 && (byName || fields[0] == "address") && read.size() < MAX_RUN_BANS &&
        (byName ? !fields[1].empty() && fields[1].size() <= MAX_NAME_PATTERN && Printable(fields[1]) == fields[1]
                : CanonicalPattern(fields[1], &canonical));
    if (!sound) break;
    read.push_back(RunBan{byName, byName ? fields[1] : canonical, std::atoll(fields[2].c_str()), Printable(fields[3])});
  }
  if (!ended || cut) {
    LogMessage(logChannel, "'%s' is damaged: no run-time ban of it is used", RUN_BANS_FILE_NAME);
    return;
  }
  bans = std::move(read);
  ApplyRunBans();
  DropCovered();
  LogMessage(logChannel, "%zu run-time bans read from '%s'", bans.size(), RUN_BANS_FILE_NAME);
}

void ResetRunBansForTesting() { bans.clear(); }
