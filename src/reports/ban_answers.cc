#include "reports/ban_answers.h"

#include "platform/event_loop.h"
#include "platform/ticks.h"
#include "registry/ban_pattern.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/listing.h"

namespace {

// The answer being written in a format, and where each of its three parts
// stands: the ban list's address patterns, the file's name globs, the
// run-time globs.
struct Production {
  ListFormat format = ListFormat::kText;
  std::shared_ptr<ListAnswer> answer;
  std::weak_ptr<ListAnswer> newest;  // the last made, while readers hold it
  std::weak_ptr<ListAnswer> older;   // the one before, while readers hold it
  int part = 0;
  ServerList::Walk patterns;
  RunBanWalk given;  // where the last run-time ban of a pattern was found
  size_t fileGlob = 0;
  RunBanWalk runBans;
};

Production productions[2];
// Due at once while a slice waits; the loop serves it.
platform::Timer work{.serve = [](platform::Tick) { ProduceBans(); }};
// A reader that asks again at once would have a slice written on every
// pass, and a pass serves one datagram: while datagrams wait, the slices
// take their turn like an HTTP answer's sending.
platform::Turn turn;

Production& For(ListFormat format) { return productions[format == ListFormat::kJson ? 1 : 0]; }

void Stop(Production& production) {
  if (production.answer == nullptr) return;
  banList.EndWalk(&production.patterns);
  EndRunBanWalk(&production.given);
  EndRunBanWalk(&production.runBans);
  production.answer.reset();
  production.part = 0;
  production.patterns = ServerList::Walk{};
  production.given = RunBanWalk{};
  production.fileGlob = 0;
  production.runBans = RunBanWalk{};
}

void Append(const Production& production, std::string& out, bool byName, const std::string& pattern,
            const RunBan* given) {
  if (production.format == ListFormat::kText) {
    AppendBanLine(out, byName, pattern, given);
    return;
  }
  if (out.size() > 1) out += ',';
  AppendBanObject(out, byName, pattern, given);
}

// Writes one line of the part under way; false when that part is done.
bool WriteLine(Production& production, std::string& out) {
  if (production.part == 0) {
    const ServerEntry* entry = production.patterns.at;
    if (entry == nullptr) return false;
    std::string pattern = PatternText(entry->address);
    Append(production, out, false, pattern, FindRunBanAfter(&production.given, pattern));
    production.patterns.at = entry->next;
    return true;
  }
  if (production.part == 1) {
    const std::vector<std::string>& globs = FileNameBans();
    if (production.fileGlob >= globs.size()) return false;
    const std::string& glob = globs[production.fileGlob++];
    if (!NameBanRefused(glob)) Append(production, out, true, glob, nullptr);
    return true;
  }
  // The run-time globs: the address bans are lines of the ban list already,
  // and are stepped over, as are the globs not in force.
  if (production.runBans.at == RunBans().end()) return false;
  const RunBan& ban = *production.runBans.at++;
  if (ban.byName && !NameBanRefused(ban.pattern)) Append(production, out, true, ban.pattern, &ban);
  return true;
}

// Back to the first line: a reading cleared the ban list under the answer,
// and every ban it puts in force again belongs in it.
void Restart(Production& production) {
  production.answer->body.clear();
  if (production.format == ListFormat::kJson) production.answer->body.push_back('[');
  production.part = 0;
  production.fileGlob = 0;
  banList.BeginWalk(&production.patterns);
  BeginRunBanHint(&production.given);
  BeginRunBanWalk(&production.runBans);
}

// Writes the next slice; true when there is more.
bool WriteSlice(Production& production) {
  if (production.answer.use_count() == 1) {
    // Every reader went away before it was finished.
    Stop(production);
    return false;
  }
  if (production.patterns.cut) Restart(production);
  std::string& out = production.answer->body;
  // A ban stepped over counts as a line: a slice's work is bounded however
  // the bans are mixed.
  for (size_t lines = 0; lines < BAN_ROWS_SLICE && production.part < 3; ++lines) {
    if (!WriteLine(production, out)) ++production.part;
  }
  if (production.part < 3) return true;
  if (production.format == ListFormat::kJson) out += "]\n";
  FinishListAnswer(*production.answer);
  Stop(production);
  return false;
}

}  // namespace

std::shared_ptr<const ListAnswer> AskForBans(ListFormat format) {
  Production& production = For(format);
  if (production.answer != nullptr) return production.answer;
  // Readers hold two already: the older one's make way.
  if (std::shared_ptr<ListAnswer> older = production.older.lock(); older != nullptr && !production.newest.expired()) {
    RetireListAnswer(*older);
  }
  production.format = format;
  production.older = production.newest;
  production.answer = std::make_shared<ListAnswer>();
  production.newest = production.answer;
  if (format == ListFormat::kJson) production.answer->body.push_back('[');
  banList.BeginWalk(&production.patterns);
  BeginRunBanHint(&production.given);
  BeginRunBanWalk(&production.runBans);
  platform::Arm(work, platform::Ticks());
  return production.answer;
}

void ProduceBans() {
  if (productions[0].answer == nullptr && productions[1].answer == nullptr) return;
  work.armed = false;
  if (!platform::TakeTurn(turn)) {
    platform::Arm(work, platform::Ticks());  // the next pass, then
    return;
  }
  bool more = false;
  for (Production& production : productions) {
    if (production.answer != nullptr && WriteSlice(production)) more = true;
  }
  if (more) platform::Arm(work, platform::Ticks());
}

void ResetBanAnswersForTesting() {
  turn = platform::Turn{};
  for (Production& production : productions) {
    Stop(production);
    production.newest.reset();
    production.older.reset();
  }
}
