#include "registry/run_bans.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config_values.h"
#include "log/event_log.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "registry/server_list.h"

const char* const RUN_BANS_FILE_NAME = "kalvorn.bans";

namespace {

// Format, one line each:
//   kalvorn-bans 1
//   <pattern> <since, epoch seconds> <reason, to the line end>
//   end
const char* const MAGIC = "kalvorn-bans 1";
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

int DropCovered() { return gameList.RemoveBanned(banList) + pendingList.RemoveBanned(banList); }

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
  for (const RunBan& ban : bans) text += ban.pattern + " " + std::to_string(ban.since) + " " + ban.reason + "\n";
  text += "end\n";
  if (platform::WriteFileAtomically(RUN_BANS_FILE_NAME, text)) return true;
  LogMessage(logChannel, "Unable to write '%s': %s; the run-time bans hold until the master stops", RUN_BANS_FILE_NAME,
             platform::ErrorText(platform::LastFileError()).c_str());
  return false;
}

}  // namespace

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
  bans.push_back(RunBan{canonical, platform::WallClockSeconds(), Printable(reason)});
  Apply(bans.back());
  *dropped = DropCovered();
  Save();
  return BanResult::kDone;
}

BanResult LiftBan(const std::string& pattern) {
  std::string canonical;
  if (!CanonicalPattern(pattern, &canonical)) return BanResult::kNotAPattern;
  auto it = std::find_if(bans.begin(), bans.end(), [&](const RunBan& ban) { return ban.pattern == canonical; });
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
    if (ban.pattern == pattern) return &ban;
  }
  return nullptr;
}

void ApplyRunBans() {
  for (const RunBan& ban : bans) Apply(ban);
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
    size_t space = line.find(' ');
    size_t second = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
    std::string canonical;
    if (second == std::string::npos || !CanonicalPattern(line.substr(0, space), &canonical) ||
        read.size() >= MAX_RUN_BANS) {
      break;
    }
    read.push_back(RunBan{canonical, std::atoll(line.substr(space + 1, second - space - 1).c_str()),
                          Printable(line.substr(second + 1))});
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
