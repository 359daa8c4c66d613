#include "registry/state_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/background_writer.h"
#include "platform/files.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "registry/server_list.h"

const char* const STATE_FILE_NAME = "kalvorn.state";

namespace {

// Format, one line each:
//   kalvorn-state 1
//   <number of servers>
//   <address> <port> <first heard> <last heard> <name>   (times: epoch seconds)
//   end
const char* const MAGIC = "kalvorn-state 1";

// No more servers are restored than the largest reply carries (255 packets
// of 2048 bytes), and no more of the file is read than they take.
constexpr uint64_t MAX_RESTORED = 74204;
constexpr size_t MAX_STATE_BYTES = 8 << 20;

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > limit) return false;
  *value = result;
  return true;
}

// Splits off the text before the next space.
bool TakeField(std::string& rest, std::string* field) {
  size_t space = rest.find(' ');
  if (space == std::string::npos) return false;
  *field = rest.substr(0, space);
  rest.erase(0, space + 1);
  return true;
}

struct ParsedEntry {
  ServerAddress address;
  int64_t firstSeconds = 0;
  int64_t lastSeconds = 0;
  std::string name;
};

bool ParseEntry(std::string line, ParsedEntry* entry) {
  std::string ip, port, first, last;
  uint64_t portValue = 0, firstValue = 0, lastValue = 0;
  if (!TakeField(line, &ip) || !TakeField(line, &port) || !TakeField(line, &first) || !TakeField(line, &last)) {
    return false;
  }
  if (!platform::ParseAddress(ip.c_str(), &entry->address.ip)) return false;
  if (!ParseUnsigned(port, 65535, &portValue) || !ParseUnsigned(first, INT64_MAX, &firstValue) ||
      !ParseUnsigned(last, INT64_MAX, &lastValue)) {
    return false;
  }
  if (line.size() > 31) return false;
  for (char c : line) {
    auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) return false;
  }
  entry->address.port = platform::HostToNet16(static_cast<uint16_t>(portValue));
  entry->firstSeconds = static_cast<int64_t>(firstValue);
  entry->lastSeconds = static_cast<int64_t>(lastValue);
  entry->name = line;
  return true;
}

// The whole file or nothing: the line number of the first fault, 0 if none.
// Of a list longer than MAX_RESTORED, the first MAX_RESTORED entries (the
// newest) are read and the rest of the file is not.
int Parse(const std::string& text, std::vector<ParsedEntry>* entries) {
  std::istringstream in(text);
  std::string line;
  int number = 1;
  if (!std::getline(in, line) || line != MAGIC) return number;
  ++number;
  uint64_t count = 0;
  if (!std::getline(in, line) || !ParseUnsigned(line, 100000000, &count)) return number;
  for (uint64_t i = 0; i < count && i < MAX_RESTORED; ++i) {
    ++number;
    ParsedEntry entry;
    if (!std::getline(in, line) || !ParseEntry(line, &entry)) return number;
    entries->push_back(entry);
  }
  if (count > MAX_RESTORED) return 0;
  ++number;
  if (!std::getline(in, line) || line != "end") return number;
  if (in.peek() != std::char_traits<char>::eof()) return number + 1;
  return 0;
}

}  // namespace

namespace {

// Written from a walk of the list, a slice a pass, then handed to the
// helper that writes files: the count heads the file but is known only at
// the end, so it goes as a part of its own before the entries.
struct Saving {
  bool active = false;
  std::string path;
  ServerList::Walk walk;
  std::string entries;
  int32_t count = 0;
  int64_t wallNow = 0;
  platform::Tick now = 0;
};
Saving saving;
bool failing = false;

void AppendEntry(std::string& text, const ServerEntry& e, platform::Tick now, int64_t wallNow) {
  text += platform::AddressText(e.address.ip);
  text += ' ';
  text += std::to_string(platform::NetToHost16(e.address.port));
  text += ' ';
  text += std::to_string(platform::WallSecondsOfTick(e.firstHeard, now, wallNow));
  text += ' ';
  text += std::to_string(platform::WallSecondsOfTick(e.lastHeard, now, wallNow));
  text += ' ';
  text += e.name;
  text += '\n';
}

std::string Heading(int32_t count) { return std::string(MAGIC) + "\n" + std::to_string(count) + "\n"; }

// What a write's outcome says, once: the first failure also on standard
// error, since the log may sit on the same full disk.
bool Report(const std::string& path, bool written, int error) {
  if (written) {
    if (failing) LogMessage(logChannel, "Wrote %s again", path.c_str());
    failing = false;
    return true;
  }
  LogMessage(logChannel, "Unable to write %s, error: %d", path.c_str(), error);
  if (!failing) {
    std::fprintf(stderr, "kalvorn: cannot write %s: %s\n", path.c_str(), platform::ErrorText(error).c_str());
  }
  failing = true;
  return false;
}

void StopSaving() {
  if (!saving.active) return;
  gameList.EndWalk(&saving.walk);
  saving = Saving{};
}

}  // namespace

bool SaveState(const std::string& path) {
  StopSaving();
  int64_t wallNow = platform::WallClockSeconds();
  platform::Tick now = platform::Ticks();
  std::string text = Heading(gameList.Count());
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) AppendEntry(text, *e, now, wallNow);
  text += "end\n";
  bool written = platform::WriteFileAtomically(path, text);
  return Report(path, written, written ? 0 : platform::LastFileError());
}

void StartSavingState(const std::string& path) {
  if (saving.active) return;
  saving.active = true;
  saving.path = path;
  saving.wallNow = platform::WallClockSeconds();
  saving.now = platform::Ticks();
  saving.entries.reserve(static_cast<size_t>(gameList.Count()) * 48);
  gameList.BeginWalk(&saving.walk);
}

bool SaveStateSlice() {
  if (!saving.active) return false;
  for (size_t i = 0; i < SAVE_SLICE_ENTRIES && saving.walk.at != nullptr; ++i) {
    AppendEntry(saving.entries, *saving.walk.at, saving.now, saving.wallNow);
    ++saving.count;
    saving.walk.at = saving.walk.at->next;
  }
  if (saving.walk.at != nullptr) return true;
  saving.entries += "end\n";
  std::string path = saving.path;
  std::vector<std::string> parts{Heading(saving.count), std::move(saving.entries)};
  StopSaving();
  platform::WriteInBackground(path, std::move(parts),
                              [path](bool written, int error) { Report(path, written, error); });
  return false;
}

bool SavingState() { return saving.active; }

void LoadState(const std::string& path, LogChannel& log) {
  std::string text;
  bool cut = false;
  if (!platform::ReadRegularFile(path, MAX_STATE_BYTES, &text, &cut)) return;
  std::vector<ParsedEntry> parsed;
  if (int faultLine = Parse(text, &parsed); faultLine != 0) {
    // Kept aside, not overwritten by the next save: the evidence stays.
    std::string aside = path + ".bad";
    if (platform::RenameFile(path, aside)) {
      LogMessage(log, "Ignoring %s: not a state file or damaged at line %d; kept as %s", path.c_str(), faultLine,
                 aside.c_str());
    } else {
      LogMessage(log, "Ignoring %s: not a state file or damaged at line %d", path.c_str(), faultLine);
    }
    return;
  }
  int64_t nowSeconds = platform::WallClockSeconds();
  Tick now = platform::Ticks();
  // Ages beyond this would wrap the tick arithmetic.
  const int64_t maxAge = 2000000;
  std::vector<ServerList::SavedEntry> keep;
  // Saved servers meet the bans and the per-address limit in force now.
  std::unordered_map<uint32_t, int32_t> fromAddress;
  for (const ParsedEntry& p : parsed) {
    int64_t age = nowSeconds - p.lastSeconds;
    if (age < 0) age = 0;
    if (age * 1000 > static_cast<int64_t>(Settings.timeoutMs)) continue;
    if (banList.Match(p.address)) continue;
    int32_t& kept = fromAddress[p.address.ip];
    if (kept > 0 && kept >= gameList.limit) continue;
    ++kept;
    int64_t online = nowSeconds - p.firstSeconds;
    if (online < age) online = age;
    if (online > maxAge) online = maxAge;
    ServerList::SavedEntry entry;
    entry.address = p.address;
    entry.lastHeard = now - static_cast<Tick>(age * 1000);
    entry.firstHeard = now - static_cast<Tick>(online * 1000);
    entry.name = p.name;
    keep.push_back(entry);
  }
  int32_t listed = gameList.Restore(keep, now);
  LogMessage(log, "Restored %ld servers from %s", static_cast<long>(listed), path.c_str());
}
