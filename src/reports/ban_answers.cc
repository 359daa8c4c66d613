#include "reports/ban_answers.h"

#include "platform/event_loop.h"
#include "platform/ticks.h"
#include "registry/ban_pattern.h"
#include "registry/name_bans.h"
#include "registry/run_bans.h"
#include "registry/server_list.h"
#include "reports/listing.h"

namespace {

// The answer being written, and where each of its three parts stands: the
// ban list's address patterns, the file's name globs, the run-time globs.
struct Production {
  std::shared_ptr<ListAnswer> answer;
  int part = 0;
  ServerList::Walk patterns;
  size_t fileGlob = 0;
  RunBanWalk runBans;
};

Production production;
platform::Timer work;  // due at once while a slice waits

void Stop() {
  if (production.answer == nullptr) return;
  banList.EndWalk(&production.patterns);
  EndRunBanWalk(&production.runBans);
  production = Production{};
}

// Writes one line of the part under way; false when that part is done.
bool WriteLine(std::string& out) {
  if (production.part == 0) {
    const ServerEntry* entry = production.patterns.at;
    if (entry == nullptr) return false;
    std::string pattern = PatternText(entry->address);
    AppendBanLine(out, false, pattern, FindRunBan(pattern));
    production.patterns.at = entry->next;
    return true;
  }
  if (production.part == 1) {
    const std::vector<std::string>& globs = FileNameBans();
    if (production.fileGlob >= globs.size()) return false;
    AppendBanLine(out, true, globs[production.fileGlob++], nullptr);
    return true;
  }
  // The run-time globs: the address bans are lines of the ban list already,
  // and are stepped over.
  if (production.runBans.at == RunBans().end()) return false;
  const RunBan& ban = *production.runBans.at++;
  if (ban.byName) AppendBanLine(out, true, ban.pattern, &ban);
  return true;
}

}  // namespace

std::shared_ptr<const ListAnswer> AskForBans() {
  static bool registered = (platform::AddTimer(&work), true);
  (void)registered;
  if (production.answer != nullptr) return production.answer;
  production.answer = std::make_shared<ListAnswer>();
  banList.BeginWalk(&production.patterns);
  BeginRunBanWalk(&production.runBans);
  platform::Arm(work, platform::Ticks());
  return production.answer;
}

void ProduceBans() {
  if (production.answer == nullptr) return;
  work.armed = false;
  if (production.answer.use_count() == 1) {
    // Every reader went away before it was finished.
    Stop();
    return;
  }
  std::string& out = production.answer->body;
  // A run-time address ban stepped over counts as a line: a slice's work
  // is bounded however the bans are mixed.
  for (size_t lines = 0; lines < BAN_ROWS_SLICE && production.part < 3; ++lines) {
    if (!WriteLine(out)) ++production.part;
  }
  if (production.part < 3) {
    platform::Arm(work, platform::Ticks());
    return;
  }
  production.answer->done = true;
  Stop();
}

void ResetBanAnswersForTesting() { Stop(); }
