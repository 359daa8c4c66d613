#include "reports/list_answers.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/event_loop.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "registry/server_list.h"
#include "reports/list_rows.h"

ListAnswerHooks listAnswerHooks;

namespace {

struct Production {
  // The newest, held here while it is produced and for a second after, so
  // that readers who come meanwhile share it; then only its readers hold it.
  std::shared_ptr<ListAnswer> answer;
  std::weak_ptr<ListAnswer> newest;
  std::weak_ptr<ListAnswer> older;    // the one before, while readers hold it
  std::weak_ptr<ListAnswer> retired;  // the one before that, until its readers are closed
  // The list as it was asked for, copied a slice a pass: the walk goes on
  // where the copy stands, and a server that leaves before the walk reaches
  // it is kept in `departed` (by its place in the list) until its turn.
  std::vector<ListedServer> snapshot;
  ServerList::Walk walk;
  bool copying = false;
  std::map<uint32_t, ListedServer> departed;
  size_t next = 0;  // rows written
  platform::Tick doneAt = 0;
  uint64_t members = 0;  // gameList.Members() at the snapshot
  // When a server first came or went after the snapshot, as first noticed.
  bool changed = false;
  platform::Tick changedAt = 0;
};

Production productions[2];
// Due at once while a slice waits, and a second after an answer is done
// for its release; the loop serves it.
platform::Timer work{.serve = [](platform::Tick) { ProduceLists(); }};
uint64_t retirements = 0;

Production& For(ListFormat format) { return productions[format == ListFormat::kJson ? 1 : 0]; }

// An entry's place in the list as it was asked for: 0 for the head then.
uint32_t PlaceOf(const Production& production, const ServerEntry& entry) {
  return production.walk.firstUnseen - 1 - entry.sequence;
}

void StopCopying(Production& production) {
  if (production.copying) gameList.EndWalk(&production.walk);
  production.copying = false;
  production.walk = ServerList::Walk{};
  production.departed.clear();
}

void TakeSnapshot(Production& production) {
  StopCopying(production);
  production.snapshot.clear();
  production.snapshot.reserve(static_cast<size_t>(gameList.Count()));
  production.next = 0;
  production.members = gameList.Members();
  production.changed = false;
  production.copying = true;
  gameList.BeginWalk(&production.walk);
  production.walk.leaving = [&production](const ServerEntry& entry) {
    production.departed.emplace(PlaceOf(production, entry),
                                Listed(entry, platform::Ticks(), platform::WallClockSeconds()));
  };
}

// Copies the next SNAPSHOT_SLICE_ENTRIES of the list, with the servers
// that left before their turn put back in their places.
void CopySlice(Production& production, platform::Tick now, int64_t wallNow) {
  auto& departed = production.departed;
  for (size_t i = 0; i < SNAPSHOT_SLICE_ENTRIES && production.walk.at != nullptr; ++i) {
    const ServerEntry& entry = *production.walk.at;
    uint32_t place = PlaceOf(production, entry);
    while (!departed.empty() && departed.begin()->first < place) {
      production.snapshot.push_back(departed.begin()->second);
      departed.erase(departed.begin());
    }
    production.snapshot.push_back(Listed(entry, now, wallNow));
    production.walk.at = entry.next;
  }
  if (production.walk.at != nullptr) return;
  for (const auto& [place, server] : departed) production.snapshot.push_back(server);
  StopCopying(production);
}

void Finish(Production& production, ListFormat format, platform::Tick now) {
  if (format == ListFormat::kJson) production.answer->body += "]\n";
  FinishListAnswer(*production.answer);
  production.doneAt = now;
  production.snapshot = std::vector<ListedServer>();
}

// Notes the first server that came or went after the snapshot.
void NoteChange(Production& production, platform::Tick now) {
  if (production.changed || production.members == gameList.Members()) return;
  production.changed = true;
  production.changedAt = now;
}

// Written from the list as it stands: being written, or written less than a
// second ago from the same servers (a refresh moves only a last-heard time;
// a server that came or went, or a clear, makes it stale at once).
bool Fresh(const Production& production, const ListAnswer& newest, platform::Tick now) {
  return !newest.done || (now - production.doneAt < LIST_FRESH_MS && !production.changed);
}

// Under a second old, counted from its completion or from the first
// change after its snapshot, whichever came first.
bool YoungEnough(const Production& production, const ListAnswer& newest, platform::Tick now) {
  if (!newest.done) return true;
  platform::Tick since = production.doneAt;
  if (production.changed && static_cast<int32_t>(production.changedAt - since) < 0) since = production.changedAt;
  return now - since < LIST_FRESH_MS;
}

// The older body's readers are to be closed, to make room for a new one.
void Retire(Production& production) {
  std::shared_ptr<ListAnswer> older = production.older.lock();
  if (older == nullptr) return;
  RetireListAnswer(*older);
  production.retired = older;
}

}  // namespace

uint64_t ListAnswersRetired() { return retirements; }

void RetireListAnswer(ListAnswer& answer) {
  answer.retired = true;
  ++retirements;
  if (listAnswerHooks.moved != nullptr) listAnswerHooks.moved();
}

void FinishListAnswer(ListAnswer& answer) {
  answer.done = true;
  if (listAnswerHooks.moved != nullptr) listAnswerHooks.moved();
}

std::shared_ptr<const ListAnswer> AskForList(ListFormat format) {
  Production& production = For(format);
  platform::Tick now = platform::Ticks();
  if (std::shared_ptr<ListAnswer> newest = production.newest.lock()) {
    NoteChange(production, now);
    if (Fresh(production, *newest, now)) return newest;
    // Readers hold two: the newest will do while it is young enough, and
    // then the older one's readers make way.
    if (!production.older.expired()) {
      if (YoungEnough(production, *newest, now)) return newest;
      Retire(production);
    }
  }
  production.older = production.newest;
  production.answer = std::make_shared<ListAnswer>();
  production.newest = production.answer;
  TakeSnapshot(production);
  std::string& body = production.answer->body;
  std::string start = format == ListFormat::kText ? ListTextHeading() : "[";
  body.reserve(start.size() + static_cast<size_t>(gameList.Count()) * (format == ListFormat::kText ? 100 : 160) + 2);
  body.append(start);
  platform::Arm(work, now);
  return production.answer;
}

void ProduceLists() {
  if (productions[0].answer == nullptr && productions[1].answer == nullptr) return;
  platform::Tick now = platform::Ticks();
  int64_t wallNow = platform::WallClockSeconds();
  work.armed = false;
  for (ListFormat format : {ListFormat::kText, ListFormat::kJson}) {
    Production& production = For(format);
    if (production.answer == nullptr) continue;
    NoteChange(production, now);
    if (production.answer->done) {
      // A second after it was made, only its readers keep it.
      if (now - production.doneAt >= LIST_FRESH_MS) {
        production.answer.reset();
      } else if (!work.armed || static_cast<int32_t>(production.doneAt + LIST_FRESH_MS - work.due) < 0) {
        platform::Arm(work, production.doneAt + LIST_FRESH_MS);
      }
      continue;
    }
    if (production.answer.use_count() == 1) {
      // Every reader went away before it was finished.
      production.answer.reset();
      StopCopying(production);
      production.snapshot = std::vector<ListedServer>();
      continue;
    }
    if (production.copying) CopySlice(production, now, wallNow);
    std::string& body = production.answer->body;
    // Rows copied are final: a server that leaves later was behind them.
    size_t end = std::min(production.snapshot.size(), production.next + LIST_SLICE_ENTRIES);
    for (size_t i = production.next; i < end; ++i) {
      if (format == ListFormat::kText) {
        AppendListRow(body, static_cast<long>(i + 1), production.snapshot[i]);
      } else {
        if (i > 0) body += ',';
        AppendListObject(body, production.snapshot[i]);
      }
    }
    production.next = end;
    if (!production.copying && end == production.snapshot.size()) Finish(production, format, now);
    platform::Arm(work, now);  // the next slice, or the release a second on
  }
}

int ListAnswersAlive() {
  int alive = 0;
  for (const Production& production : productions) {
    alive += !production.newest.expired() + !production.older.expired() + !production.retired.expired();
  }
  return alive;
}

size_t ListAnswerBytes() {
  size_t bytes = 0;
  for (const Production& production : productions) {
    for (const auto& held : {production.newest.lock(), production.older.lock(), production.retired.lock()}) {
      if (held != nullptr) bytes += held->body.capacity();
    }
    bytes += production.snapshot.capacity() * sizeof(ListedServer);
  }
  return bytes;
}

void ResetListAnswersForTesting() {
  for (Production& production : productions) {
    StopCopying(production);
    production = Production{};
  }
}
