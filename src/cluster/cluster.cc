#include "cluster/cluster.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "cluster/early_primary.h"
#include "cluster/health.h"
#include "cluster/moderation.h"
#include "cluster/records.h"
#include "cluster/store_finder.h"
#include "cluster/store_link.h"
#include "cluster/words.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "config/store_endpoints.h"
#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "protocol/admission.h"
#include "registry/ban_pattern.h"
#include "registry/run_bans.h"
#include "registry/server_events.h"
#include "text/numbers.h"
#include "text/printable.h"

namespace {

using platform::Tick;
using records::Record;
using resp::Reply;

constexpr int FOLLOW_MS = 100;  // between reads of the stream
constexpr int BEAT_MS = 1000;   // between a master's beats
// Between reads of the other masters' beats: a master killed is seen as
// gone within TIMEOUT and this.
constexpr int HEALTH_MS = 250;
// Between questions to the sentinels, while the link is up or waiting: a
// primary they moved is followed at once, even while the old one, stopped,
// still holds the link open. One small command on a link kept open, 20 a
// second: the failover's own seconds are the sentinels', not this wait's.
constexpr int WATCH_MS = 50;
// How long the sentinels are given to name a replica followed early, as
// long as a promotion is watched for.
constexpr int EARLY_HOLD_MS = 10000;
constexpr int FIRST_RETRY_MS = 1000;
constexpr int LAST_RETRY_MS = 30000;
// A store that leaves a command unanswered this long (stopped, or behind a
// dead link) is left and tried again, so that nothing piles up for it.
constexpr int STALL_MS = 5000;
// A link is trusted again, and its back-off forgotten, once it has followed
// the stream this long: a store that fails each time it is reached is
// tried with the same growing pauses as one that cannot be reached.
constexpr int PROVEN_MS = 2000;
constexpr size_t MAX_NODES = 254;  // origins 1..254
// A master learns no more once its list holds this many servers: what the
// store holds is bounded by what this master will keep, not the reverse.
constexpr int32_t MAX_LISTED_WHEN_LEARNING = 262144;
// Records taken in, and own servers looked at for publishing, in one pass
// of the loop: the datagrams are served between slices.
constexpr size_t LEARN_SLICE = 1024;
constexpr size_t PUBLISH_SLICE = 2048;
constexpr size_t WORD_SLICE = 512;    // moderation words published again a pass
constexpr size_t SWEEP_SLICE = 4096;  // buckets of publications looked at a beat
// Own servers a ban dropped, taken out of this master's hash a command a
// pass; at most so many wait (the oldest are left to the hash's expiry).
// Between slices of the moderation hash looked at for words that no longer
// matter (old liftings and removals), each one scan of SCAN_COUNT fields:
// the hash stays bounded while every master only follows.
constexpr int SWEEP_MS = 1000;
// How long a word pruned from the hash is watched for: a newer word on its
// subject written meanwhile, read from the stream, is written back.
constexpr int PRUNED_WATCH_MS = STALL_MS;
constexpr size_t MAX_PRUNED_WATCHED = 65536;
constexpr size_t FORGET_SLICE = 1000;
constexpr size_t MAX_TO_FORGET = 262144;
// Scans of one master's hash in one catch-up: a cursor that never ends is
// a store's fault, not a reason to stop following.
constexpr int MAX_SCANS_A_NODE = 1024;
static_assert(MAX_RUN_BANS == 65536, "BAN_TABLE_FULL names the table's size");

// Where the link stands; the view's state is what the operator sees.
enum class Phase { kOff, kBadEndpoint, kFinding, kCatchingUp, kFollowing, kWaiting };

struct Published {
  Tick at = 0;
  uint64_t beat = 0;  // the beat whose mark follows this publication
};

// Where a reply's records come from.
enum class Source { kStream, kNodeHash, kModeration };

// Records of one reply, taken in a slice at a time.
struct Batch {
  Reply reply;
  const std::vector<Reply>* items = nullptr;
  size_t next = 0;
  Source source = Source::kStream;
  std::string node;  // a hash's master
  bool Done() const { return items == nullptr || next >= items->size(); }
};

ClusterView view;
StoreLink store;
std::string ProblemOf(LinkFault fault, const std::string& detail);
StoreFinder finder(ProblemOf);
FinderPlan plan;
// Asking the sentinels, on a link of their own, whether they moved the
// primary: said by nothing, counted by nothing.
StoreLink watchLink;
StoreFinder watcher([](LinkFault, const std::string&) { return std::string(); });
Tick nextWatch = 0;
int watchPauseMs = WATCH_MS;  // grows like the retries while no sentinel answers
std::string actedOn;          // the last primary the sentinels named that was acted on
// After an early follow, the old primary the sentinels still name is not
// gone back to until they have had as long as a promotion is watched to
// name the new one: a failover they give up is then left.
Tick earlyUntil = 0;
bool earlyHeld = false;
// Listening to the sentinels for the replica they promote, so that the
// new primary is followed the moment its ROLE says so.
EarlyPrimary promotions;
std::string direct;  // the address a connection goes to without asking the sentinels
void ServeCluster();
platform::Timer timer{.serve = [](Tick) { ServeCluster(); }};
// Every link of the cluster's, the store's and the sentinels', has it
// served on the loop's next turn once ready.
[[maybe_unused]] const bool linksTell = (StoreLink::whenReady = LookAtCluster, true);
Phase phase = Phase::kOff;
std::string wanted;  // the settings the link was made for
records::Keys keys;
std::string lastId = "0-0";
bool reading = false;
Tick lastAnswerAt = 0;
Tick caughtUpAt = 0;
bool proven = false;
int retryMs = FIRST_RETRY_MS;
Tick retryAt = 0;
Tick nextRead = 0;
Tick nextBeat = 0;
bool saidAway = false;
bool saidRefused = false;
bool saidFull = false;
Batch batch;
std::deque<std::string> nodesToScan;
std::string scanCursor;
int scansOfNode = 0;
bool scanning = false;
bool nodesRead = false;
// The catch-up reads the moderation first, then the masters and their
// hashes; `catchUps` numbers the catch-ups, to know which words the store
// was seen to hold in this one.
bool readingWords = false;
int wordScans = 0;
uint64_t catchUps = 0;
bool wordWalking = false;
std::string wordWalkKey;
// Publishing again what the store may have lost: own servers not published
// before the mark the store holds.
uint64_t session = 0;
uint64_t beat = 1;
uint64_t safeBeat = 0;
bool walking = false;
const ServerEntry* walkAt = nullptr;
ServerAddress walkAddress;
uint32_t walkSequence = 0;
std::unordered_map<uint64_t, Published> publishedAt;  // own servers
size_t sweepBucket = 0;                               // where forgetting them goes on
std::unordered_map<std::string, uint8_t> origins;     // node name -> origin
// Own servers a ban dropped that the store may still hold, in the order
// dropped; the set says which still wait (one verified again since does not).
std::deque<ServerAddress> toForget;
std::unordered_set<uint64_t> toForgetKeys;
// The sweep of the moderation hash, and the words it pruned lately.
bool sweeping = false;
std::string sweepCursor = "0";
Tick nextSweep = 0;
std::deque<std::pair<std::string, Tick>> pruned;
std::unordered_set<std::string> prunedKeys;
// A field is pruned only while it holds the word that was judged, in one
// step of the store's: a newer word written there since the scan (by a
// master whose word this one cannot take, or reads late) stays.
constexpr const char* PRUNE_SCRIPT =
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then return redis.call('HDEL', KEYS[1], ARGV[1]) end "
    "return 0";
bool noScripts = false;  // this connection's store refused EVAL: plain HDEL, watched
MasterHealth health;
bool readingHealth = false;
Tick nextHealth = 0;
// One name, one master: the session is the instance id, its start in
// milliseconds first, so that of two masters with one CLUSTER_NODE the
// later has the greater. The later yields: it publishes nothing while the
// other is seen beating, that is while the mark under their name keeps
// changing. A mark that stands still is no master: whatever the store
// holds, it cannot silence this one for longer than TWIN_FRESH_MS.
constexpr int TWIN_FRESH_MS = 3 * BEAT_MS + BEAT_MS / 2;
struct Twin {
  uint64_t session = 0;
  uint64_t beat = 0;
  bool read = false;   // a mark of another session has been read
  bool beats = false;  // ... and was seen written since a look before
  Tick seenAt = 0;     // when it was last seen written
};
Twin twin;
bool markSet = false;  // our mark was written, on this connection, since it was last read
bool yielded = false;
bool saidTwin = false;
bool saidResumed = false;
size_t reachedMasters = 0;  // other masters that beat within TIMEOUT, at the catch-up

uint64_t Key(const ServerAddress& address) { return AddressKey(address.ip, address.port); }

using platform::Reached;

void Arm(Tick due) {
  if (!timer.armed || static_cast<int32_t>(due - timer.due) < 0) platform::Arm(timer, due);
}

// ---- state ----

void ResetProgress() {
  reading = scanning = walking = nodesRead = readingHealth = markSet = false;
  sweeping = false;
  noScripts = false;
  sweepCursor.assign(1, '0');  // a cursor is the store's: a new connection starts over
  readingWords = wordWalking = false;
  batch = Batch{};
  nodesToScan.clear();
}

// Leaves the store for a while; said once until the link is proven again.
void GoAway(const std::string& problem) {
  store.Close();
  ResetProgress();
  phase = Phase::kWaiting;
  view.state = StoreState::kAway;
  view.problem = problem;
  if (!saidAway) {
    saidAway = true;
    LogMessage(logChannel, "Cluster store %s is away: %s; serving the servers known and trying again",
               view.store.c_str(), problem.c_str());
    std::fprintf(stderr, "kalvorn: cluster store %s is away: %s; serving the servers known and trying again\n",
                 view.store.c_str(), problem.c_str());
  }
  retryAt = platform::Ticks() + static_cast<Tick>(retryMs);
  retryMs = std::min(retryMs * 2, LAST_RETRY_MS);
  proven = false;
  Arm(retryAt);
}

// A reply the link refused: counted, said once, and the connection made
// afresh, since nothing after it can be matched to its command.
void Refused(const char* what) {
  ++view.changesRejected;
  ++view.repliesRefused;
  if (!saidRefused) {
    saidRefused = true;
    LogMessage(logChannel, "Cluster store %s sent %s; connecting again", view.store.c_str(), what);
  }
}

std::string ProblemOf(LinkFault fault, const std::string& detail) {
  switch (fault) {
    case LinkFault::kConnect:
      return "cannot connect: " + detail;
    case LinkFault::kClosed:
      return "the connection was closed";
    case LinkFault::kLost:
      return "connection lost: " + detail;
    case LinkFault::kUnsolicited:
      Refused("a reply nobody asked for");
      return "a reply nobody asked for";
    case LinkFault::kShape:
      Refused("a reply of the wrong shape");
      return "unexpected reply to " + detail;
    case LinkFault::kTooLarge:
      Refused("a reply past its bounds");
      return "a reply past its bounds";
    case LinkFault::kMalformed:
      Refused("bytes that are not the protocol");
      return "bytes that are not the protocol";
    case LinkFault::kRefused:
      if (detail.find("NOAUTH") != std::string::npos) return NO_PASSWORD;
      // A primary made a replica: found again, as on any connection.
      if (detail.find(": READONLY") != std::string::npos) return "it is a replica now (READONLY)";
      return "it refused " + detail;
    case LinkFault::kBehind:
      return "too far behind";
    case LinkFault::kNone:
      break;
  }
  return "the connection was closed";
}

// ---- what is learned ----

// The origin of `node`: a free slot, or else the slot of the master heard
// of least lately. Origins only name where a server came from: a master
// that takes a live one's place is said once, and the servers left under
// that slot are named rightly again when their master refreshes them.
uint8_t OriginOf(const std::string& node, int64_t wallNow) {
  if (auto it = origins.find(node); it != origins.end()) return it->second;
  size_t slot = view.nodes.size();
  if (slot >= MAX_NODES) {
    auto oldest = std::min_element(view.nodes.begin(), view.nodes.end(),
                                   [](const auto& a, const auto& b) { return a.lastPublished < b.lastPublished; });
    // A master with nothing newer than the time-out has no server listed
    // anywhere any more: forgetting it costs nothing.
    bool live = oldest->lastPublished >= wallNow - static_cast<int64_t>(Settings.timeoutMs / 1000);
    if (live && !saidFull) {
      saidFull = true;
      LogMessage(logChannel,
                 "Cluster node table is full: %zu other masters heard of within TIMEOUT; %s takes the place of %s",
                 MAX_NODES, PrintableAscii(node, records::SHOWN_BYTES).c_str(),
                 PrintableAscii(oldest->name, records::SHOWN_BYTES).c_str());
    }
    if (!live) saidFull = false;
    origins.erase(oldest->name);
    slot = static_cast<size_t>(oldest - view.nodes.begin());
  } else {
    view.nodes.push_back(ClusterNode{});
  }
  view.nodes[slot] = ClusterNode{node, 0};
  origins[node] = static_cast<uint8_t>(slot + 1);
  return static_cast<uint8_t>(slot + 1);
}

// The doors the wire has, and a removal the record is older than. A name
// ban is admission's to judge, so that why tells of it.
bool PassesDoors(const Record& record, uint8_t origin) {
  if (const words::Word* removal = moderation::RemovalOf(records::AddressPortText(record.address))) {
    if (record.since < removal->ms / 1000) return false;
  }
  return !banList.Match(record.address) && NameRefusal(record.address, record.name.c_str(), origin) == nullptr;
}

// One server another master verified, its record already checked.
void Learn(const Record& record) {
  if (record.node == view.node) return;  // our own, come back
  int64_t wallNow = platform::WallClockSeconds();
  // Both times are within a century of now: no product below overflows.
  int64_t ageMs = std::max<int64_t>(0, (wallNow - record.heard) * 1000);
  if (ageMs >= Settings.timeoutMs) return;  // gone by now everywhere
  uint8_t origin = OriginOf(record.node, wallNow);
  ClusterNode& seen = view.nodes[origin - 1];
  seen.lastPublished = std::max(seen.lastPublished, std::min(record.heard, wallNow));
  Tick now = platform::Ticks();
  Tick heardTick = now - static_cast<Tick>(ageMs);
  int64_t listedMs = std::clamp<int64_t>((wallNow - record.since) * 1000, ageMs, 86400000LL * 20);
  if (!PassesDoors(record, origin)) {
    ++view.changesRejected;
    return;
  }
  ++view.changesReceived;
  if (ServerEntry* entry = gameList.Find(record.address)) {
    // Ours stands; older news changes nothing.
    if (entry->origin == 0 || static_cast<int32_t>(heardTick - entry->lastHeard) <= 0) return;
    gameList.Touch(entry, heardTick, STATUS_ONLINE);
    gameList.SetOrigin(entry, origin);
    std::snprintf(entry->name, sizeof entry->name, "%s", record.name.c_str());
    return;
  }
  if (gameList.Count() >= MAX_LISTED_WHEN_LEARNING || RefusingLimit(record.address) != LimitRefusal::kNone) {
    ++view.changesRejected;
    return;
  }
  gameList.Learn(record.address, now - static_cast<Tick>(listedMs), heardTick, record.name.c_str(), origin);
}

// ---- moderation ----

// Drops a server a removal covers. Read from the stream, the removal comes
// after everything published before it: whatever is listed goes. Read
// from the hash at a catch-up, only a listing older than the removal goes
// (one verified again since stays). One this master verified leaves its
// hash too, so that no master joining later learns it again.
void RemoveCovered(const words::Word& word, bool live) {
  ServerAddress address;
  if (!records::ParseAddressPort(word.subject, &address)) return;
  ServerEntry* entry = gameList.Find(address);
  if (entry == nullptr) return;
  Tick now = platform::Ticks();
  if (!live && platform::WallSecondsOfTick(entry->firstHeard, now, platform::WallClockSeconds()) >= word.ms / 1000)
    return;
  bool own = entry->origin == 0;
  gameList.RemoveEntry(entry);
  NoteServerEvent(address, EventKind::kRemoved, 0, word.origin.c_str());
  LogMessage(logChannel, "Server %s removed by an operator on master %s", word.subject.c_str(), word.origin.c_str());
  if (!own) return;
  publishedAt.erase(Key(address));
  if (!yielded) store.Send({"HDEL", keys.Node(view.node), word.subject}, Want::kInteger);
}

// Said once each time the table fills; status says it while it is full.
void SayBanTableFull() {
  if (view.banTableFull) return;
  view.banTableFull = true;
  LogMessage(logChannel, "Cluster warning: %s", BAN_TABLE_FULL);
}

void SayWord(const words::Word& word) {
  const char* what = word.lifted ? "lifted" : "given";
  if (word.kind == words::Kind::kAddress) {
    LogMessage(logChannel, "Ban %s %s on master %s", word.subject.c_str(), what, word.origin.c_str());
  } else if (word.kind == words::Kind::kName) {
    LogMessage(logChannel, "Name ban %s %s on master %s", word.subject.c_str(), what, word.origin.c_str());
  }
}

void OnPruned(Reply& reply, uint64_t) {
  if (reply.type == Reply::kError) noScripts = true;  // no scripts here, or not for this user
}

// Deletes a word that no longer matters from the moderation hash, while
// the field still holds `value`, as read. A store that runs no scripts
// gets a plain HDEL: then a word given meanwhile on its subject may be
// deleted with it; it comes by the stream too, and is written back then
// (see TakeWord).
void Prune(const std::string& key, const std::string& value) {
  if (yielded) return;
  if (!noScripts) {
    store.Send({"EVAL", PRUNE_SCRIPT, "1", keys.Moderation(), key, value}, Want::kIntegerOrError, OnPruned);
    return;
  }
  store.Send({"HDEL", keys.Moderation(), key}, Want::kIntegerOrError);
  Tick now = platform::Ticks();
  while (!pruned.empty() && (now - pruned.front().second > PRUNED_WATCH_MS || pruned.size() >= MAX_PRUNED_WATCHED)) {
    prunedKeys.erase(pruned.front().first);
    pruned.pop_front();
  }
  if (prunedKeys.insert(key).second) pruned.emplace_back(key, now);
}

// A word read from the store (already checked), put in force when it is
// newer than the one held; said when it came by the stream. `value`: the
// hash's text of a word read from the hash.
void TakeWord(const words::Word& word, bool live, const std::string& value = "") {
  switch (moderation::Take(word, platform::WallClockMs(), catchUps)) {
    case moderation::Taken::kApplied:
      break;
    case moderation::Taken::kHeld:
      return;
    case moderation::Taken::kStale:
      // Read from the hash: forgotten there too, so that it does not grow.
      if (!live) Prune(words::Key(word), value);
      return;
    case moderation::Taken::kRefused:
      ++view.changesRejected;
      return;
    case moderation::Taken::kNoRoom:
      ++view.changesRejected;
      SayBanTableFull();
      return;
  }
  ++view.changesReceived;
  // Pruned from the hash just as this newer word was written there.
  if (live && prunedKeys.count(words::Key(word)) != 0 && !yielded) {
    store.Send({"HSET", keys.Moderation(), words::Key(word), words::HashValue(word)}, Want::kIntegerOrError);
  }
  if (word.kind == words::Kind::kRemove) RemoveCovered(word, live);
  if (live) SayWord(word);
}

void OnWordWritten(Reply& reply, uint64_t) {
  if (reply.type == Reply::kError) ++view.keysSkipped;
}

void PublishWord(const words::Word& word) {
  if (yielded || (phase != Phase::kFollowing && phase != Phase::kCatchingUp)) return;  // owed: the catch-up sends it
  // A moderation key of another type refuses the write: counted, and the
  // word still goes by the stream.
  store.Send({"HSET", keys.Moderation(), words::Key(word), words::HashValue(word)}, Want::kIntegerOrError,
             OnWordWritten);
  std::vector<std::string> xadd = {"XADD", keys.Changes(), "MAXLEN", "~", std::to_string(records::STREAM_LENGTH), "*"};
  for (std::string& field : words::StreamFields(word)) xadd.push_back(std::move(field));
  store.Send(xadd, Want::kString);
  ++view.changesSent;
}

// Publishes again, a slice a pass, the words the store was not seen to
// hold at the catch-up: given while it was away, or lost with it.
void PublishWordsSlice() {
  const auto& ledger = moderation::Ledger();
  auto it = ledger.lower_bound(wordWalkKey);
  int64_t nowMs = platform::WallClockMs();
  for (size_t looked = 0; it != ledger.end() && looked < WORD_SLICE; ++it, ++looked) {
    const words::Word& word = it->second.word;
    bool stale = (word.lifted || word.kind == words::Kind::kRemove) && nowMs - word.ms > moderation::LIFE_MS;
    if (it->second.inStore != catchUps && !stale) PublishWord(word);
  }
  wordWalking = it != ledger.end();
  if (wordWalking) wordWalkKey = it->first;
}

void Moderated(words::Kind kind, bool lifted, const std::string& subject, const std::string& reason) {
  if (phase == Phase::kOff || phase == Phase::kBadEndpoint) return;
  PublishWord(moderation::Given(kind, lifted, subject, reason, view.node));
}

void OnSweep(Reply& reply, uint64_t) {
  sweeping = false;
  std::string cursor;
  const std::vector<Reply>* fields = nullptr;
  if (reply.type == Reply::kError || !records::ScanReply(reply, &cursor, &fields)) {
    sweepCursor.assign(1, '0');  // a key of another type: counted by the catch-up
    return;
  }
  sweepCursor = cursor;
  int64_t nowMs = platform::WallClockMs();
  for (size_t i = 0; i + 1 < fields->size(); i += 2) {
    const Reply& field = (*fields)[i];
    const Reply& value = (*fields)[i + 1];
    words::Word word;
    if (field.type != Reply::kString || value.type != Reply::kString ||
        !words::DecodeHash(field.text, value.text, &word)) {
      continue;  // judged, and counted, by the catch-up that reads it
    }
    // A newer word held here on the subject (given here since the scan
    // was asked) may be the one the hash holds by now: it stays.
    auto held = moderation::Ledger().find(field.text);
    if (held != moderation::Ledger().end() && words::Newer(held->second.word, word)) continue;
    if (!moderation::Matters(word, nowMs)) Prune(field.text, value.text);
  }
}

// One slice of the moderation hash, looked at for words that no longer
// matter.
void Sweep() {
  sweeping = true;
  store.Send({"HSCAN", keys.Moderation(), sweepCursor, "COUNT", std::to_string(records::SCAN_COUNT)},
             Want::kArrayOrError, OnSweep);
}

// ---- following ----

void LearnStreamEntry(const Reply& item) {
  std::string id;
  int64_t ms = 0;
  Record record;
  if (!records::EntryId(item, &id, &ms)) {
    ++view.changesRejected;
    return;
  }
  lastId = id;
  if (words::IsWord(item.elements[1])) {
    words::Word word;
    if (!words::DecodeStream(item.elements[1], &word)) {
      ++view.changesRejected;
      return;
    }
    TakeWord(word, true);
    return;
  }
  if (!records::DecodeStreamFields(item.elements[1], &record)) {
    ++view.changesRejected;
    return;
  }
  Learn(record);
  if (record.node != view.node) view.lagMs = std::max<int64_t>(0, platform::WallClockMs() - ms);
}

// One field of a hash: a server of a master's, or a word.
void LearnField(const Reply& field, const Reply& value) {
  bool strings = field.type == Reply::kString && value.type == Reply::kString;
  if (batch.source == Source::kModeration) {
    words::Word word;
    if (strings && words::DecodeHash(field.text, value.text, &word)) return TakeWord(word, false, value.text);
  } else {
    Record record;
    if (strings && records::DecodeHashField(batch.node, field.text, value.text, &record)) return Learn(record);
  }
  ++view.changesRejected;
}

// Takes in a slice of the batch in hand; true when it is all in. The
// words of a slice are settled together: one walk of the list, one save.
bool LearnSlice() {
  for (size_t done = 0; done < LEARN_SLICE && !batch.Done(); ++done) {
    const std::vector<Reply>& items = *batch.items;
    if (batch.source == Source::kStream) {
      LearnStreamEntry(items[batch.next++]);
      continue;
    }
    batch.next += 2;
    LearnField(items[batch.next - 2], items[batch.next - 1]);
  }
  moderation::Settle();
  return batch.Done();
}

// ---- publishing ----

void Publish(const ServerEntry& entry) {
  Tick now = platform::Ticks();
  toForgetKeys.erase(Key(entry.address));  // listed again: its record is wanted
  if (yielded) return;
  if (phase != Phase::kFollowing && phase != Phase::kCatchingUp) return;  // owed: published on the catch-up
  int64_t wallNow = platform::WallClockSeconds();
  Record record{view.node, entry.address, platform::WallSecondsOfTick(entry.firstHeard, now, wallNow),
                platform::WallSecondsOfTick(entry.lastHeard, now, wallNow), entry.name};
  std::string where = records::AddressPortText(entry.address);
  store.Send({"HSET", keys.Node(view.node), where, records::HashValue(record.since, record.heard, record.name)},
             Want::kInteger);
  std::vector<std::string> xadd = {"XADD", keys.Changes(), "MAXLEN", "~", std::to_string(records::STREAM_LENGTH), "*"};
  for (std::string& field : records::StreamFields(record)) xadd.push_back(std::move(field));
  store.Send(xadd, Want::kString);
  publishedAt[Key(entry.address)] = Published{now, beat};
  ++view.changesSent;
}

// Sent after every publication before it: a store holding this mark holds
// them all.
void SendMark() {
  if (yielded) return;
  markSet = true;
  std::string keep = std::to_string(2 * Settings.timeoutMs / 1000);
  store.Send({"SET", keys.Mark(view.node), records::EncodeMark(session, beat), "EX", keep}, Want::kStatusOrError);
  ++beat;
}

void OnOwnMark(Reply& reply, uint64_t);

// Forgets, a slice of buckets a beat, the own servers not published for
// twice the time-out: gone from the list since. Each beat's work stays
// the same however long the list; the whole table is gone over within
// its size / SWEEP_SLICE beats.
void ForgetOldPublications(Tick now) {
  size_t buckets = publishedAt.bucket_count();
  for (size_t looked = 0; looked < SWEEP_SLICE && looked < buckets; ++looked, ++sweepBucket) {
    if (sweepBucket >= buckets) sweepBucket = 0;
    for (auto it = publishedAt.begin(sweepBucket); it != publishedAt.end(sweepBucket);) {
      uint64_t key = it->first;
      bool old = now - it->second.at > 2 * Settings.timeoutMs;
      ++it;
      if (old) publishedAt.erase(key);  // (erasing never rehashes: the bucket stands)
    }
  }
}

void Beat() {
  // Read before this beat's mark: another session in it is another live
  // master writing under this name since our last mark.
  store.Send({"GET", keys.Mark(view.node)}, Want::kStringNilOrError, OnOwnMark, markSet ? 1 : 0);
  markSet = false;
  if (yielded) return;
  int64_t wallNow = platform::WallClockSeconds();
  Tick now = platform::Ticks();
  ForgetOldPublications(now);
  std::string keep = std::to_string(2 * Settings.timeoutMs / 1000);
  store.Send({"ZADD", keys.Nodes(), std::to_string(wallNow), view.node}, Want::kInteger);
  store.Send({"EXPIRE", keys.Node(view.node), keep}, Want::kInteger);
  store.Send({"ZREMRANGEBYSCORE", keys.Left(), "-inf", std::to_string(wallNow - 2 * Settings.timeoutMs / 1000)},
             Want::kInteger);
  SendMark();
}

bool Owed(const ServerEntry& entry) {
  if (entry.origin != 0 || entry.status != STATUS_ONLINE) return false;
  auto it = publishedAt.find(Key(entry.address));
  return it == publishedAt.end() || it->second.beat > safeBeat;
}

// Takes out of this master's hash, one command a pass, the own servers a
// ban dropped: sent before any publication of the same pass, so a server
// verified again after its ban is deleted first and published after.
void ForgetSlice() {
  if (yielded) return;
  std::vector<std::string> hdel = {"HDEL", keys.Node(view.node)};
  for (size_t looked = 0; !toForget.empty() && looked < 2 * FORGET_SLICE && hdel.size() < FORGET_SLICE + 2; ++looked) {
    ServerAddress address = toForget.front();
    toForget.pop_front();
    if (toForgetKeys.erase(Key(address)) != 0) hdel.push_back(records::AddressPortText(address));
  }
  if (hdel.size() > 2) store.Send(hdel, Want::kInteger);
}

// Publishes, a slice a pass, the own servers the store may have lost. The
// walk goes on from the entry it stopped at while that entry is still
// listed, and starts again from the head when it is not (publishing twice
// changes nothing).
void PublishSlice() {
  const ServerEntry* at = walkAt;
  if (at != nullptr && (gameList.Find(walkAddress) != at || at->sequence != walkSequence)) at = gameList.Head();
  for (size_t looked = 0; at != nullptr && looked < PUBLISH_SLICE; ++looked, at = at->next) {
    if (Owed(*at)) Publish(*at);
  }
  walkAt = at;
  walking = at != nullptr;
  if (!walking) SendMark();
  if (walking) {
    walkAddress = at->address;
    walkSequence = at->sequence;
  }
}

void OnRead(Reply& reply, uint64_t) {
  reading = false;
  const std::vector<Reply>* entries = nullptr;
  if (!records::StreamEntries(reply, &entries)) {
    GoAway(ProblemOf(LinkFault::kShape, "XREAD"));
    return;
  }
  Tick now = platform::Ticks();
  if (static_cast<long>(entries->size()) >= records::READ_COUNT) nextRead = now;  // more is waiting
  batch = Batch{std::move(reply), nullptr, 0, Source::kStream, ""};
  records::StreamEntries(batch.reply, &batch.items);
  if (!proven && Reached(caughtUpAt + PROVEN_MS, now)) {
    proven = true;
    retryMs = FIRST_RETRY_MS;
    saidRefused = false;
    if (saidAway) {
      LogMessage(logChannel, "Cluster store %s reached: %zu other masters, %d servers listed", view.store.c_str(),
                 reachedMasters, static_cast<int>(gameList.Count()));
      std::fprintf(stderr, "kalvorn: cluster store %s reached again\n", view.store.c_str());
    }
    saidAway = false;
  }
}

void ReadChanges() {
  reading = true;
  store.Send({"XREAD", "COUNT", std::to_string(records::READ_COUNT), "STREAMS", keys.Changes(), lastId},
             Want::kArrayOrNil, OnRead);
}

// ---- the other masters ----

void SayChange(const MasterChange& change) {
  std::string name = PrintableAscii(change.name, records::SHOWN_BYTES);
  std::string what = change.what;
  if (what == "silent") what = "is silent: 3 beats missed";
  if (what == "gone") what = "is gone: no beat for " + std::to_string(Settings.timeoutMs / 1000) + " s";
  if (what == "back") what = "is back";
  LogMessage(logChannel, "Cluster master %s %s", name.c_str(), what.c_str());
}

// Pairs of a name and its score, from ZRANGEBYSCORE ... WITHSCORES; each
// pair out of shape is skipped and counted.
template <typename Take>
void EachScored(const Reply& reply, Take take) {
  if (reply.type != Reply::kArray || reply.elements.size() % 2 != 0) {
    ++view.keysSkipped;
    return;
  }
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const Reply& name = reply.elements[i];
    const Reply& score = reply.elements[i + 1];
    int64_t when = 0;
    bool valid = name.type == Reply::kString && records::ValidNode(name.text) && score.type == Reply::kString &&
                 WholeNumber(score.text, &when) && when >= records::EARLIEST && when <= records::LATEST;
    if (!valid) {
      ++view.keysSkipped;
      continue;
    }
    if (name.text != view.node) take(name.text, when);
  }
}

void OnBeats(Reply& reply, uint64_t) {
  Tick now = platform::Ticks();
  int64_t wallNow = platform::WallClockSeconds();
  EachScored(reply, [&](const std::string& name, int64_t when) { health.Beat(name, when, now, wallNow); });
}

void OnLefts(Reply& reply, uint64_t) {
  readingHealth = false;
  EachScored(reply, [](const std::string& name, int64_t when) { health.Left(name, when); });
  for (const MasterChange& change : health.Review(platform::Ticks(), static_cast<uint32_t>(Settings.timeoutMs))) {
    SayChange(change);
  }
}

// The beats of the last TIMEOUT, and who said it left within twice that.
void ReadHealth() {
  readingHealth = true;
  int64_t wallNow = platform::WallClockSeconds();
  int64_t timeout = Settings.timeoutMs / 1000;
  std::string limit = std::to_string(records::MAX_NODES_READ);
  store.Send(
      {"ZRANGEBYSCORE", keys.Nodes(), std::to_string(wallNow - timeout), "+inf", "WITHSCORES", "LIMIT", "0", limit},
      Want::kArrayOrError, OnBeats);
  store.Send(
      {"ZRANGEBYSCORE", keys.Left(), std::to_string(wallNow - 2 * timeout), "+inf", "WITHSCORES", "LIMIT", "0", limit},
      Want::kArrayOrError, OnLefts);
}

// Said in the store when this master quits, so that the others need not
// wait for the time-out: one write, made at once, and no answer awaited.
void SayLeft() {
  if (phase != Phase::kFollowing || !store.Connected() || yielded) return;
  std::string wallNow = std::to_string(platform::WallClockSeconds());
  store.Send({"ZADD", keys.Left(), wallNow, view.node}, Want::kInteger);
  store.Send({"ZREM", keys.Nodes(), view.node}, Want::kInteger);
  store.Flush();
}

// ---- one name, one master ----

void SayTwin(bool later) {
  std::string name = PrintableAscii(view.node, records::SHOWN_BYTES);
  view.twin = later ? "CLUSTER_NODE " + name +
                          " is used by another live master: this master publishes nothing while the other is seen "
                          "beating, or until it is renamed"
                    : "CLUSTER_NODE " + name +
                          " is used by another live master, started later: that one publishes nothing until it is "
                          "renamed";
  if (saidTwin) return;
  saidTwin = true;
  LogMessage(logChannel, "%s", view.twin.c_str());
  std::fprintf(stderr, "kalvorn: %s\n", view.twin.c_str());
}

void StartWalk();

// The other is no longer seen: this master publishes again, and first
// what it held back.
void Resume() {
  yielded = false;
  twin = Twin{};
  view.twin.clear();
  if (!saidResumed) {
    saidResumed = true;
    std::string said = "CLUSTER_NODE " + PrintableAscii(view.node, records::SHOWN_BYTES) +
                       ": the other master under this name is no longer seen beating: this master publishes again";
    LogMessage(logChannel, "%s", said.c_str());
    std::fprintf(stderr, "kalvorn: %s\n", said.c_str());
  }
  StartWalk();
}

// Each beat's reading of our mark. `afterOurs`: asked once this connection
// had written our mark, so that another session there wrote it since;
// before, the mark may still be an earlier run's of this master, and only
// a change seen later shows that one alive.
void OnOwnMark(Reply& reply, uint64_t afterOurs) {
  Tick now = platform::Ticks();
  uint64_t other = 0, otherBeat = 0;
  if (reply.type == Reply::kString && records::DecodeMark(reply.text, &other, &otherBeat) && other != session) {
    bool changed = twin.read && (other != twin.session || otherBeat != twin.beat);
    if (afterOurs != 0 || changed) twin.beats = true, twin.seenAt = now;
    twin.session = other;
    twin.beat = otherBeat;
    twin.read = true;
  }
  bool live = twin.beats && !Reached(twin.seenAt + TWIN_FRESH_MS, now);
  if (live && twin.session < session) {
    yielded = true;
    SayTwin(true);
  } else if (live) {
    SayTwin(false);
  } else if (yielded) {
    Resume();
  } else {
    view.twin.clear();  // the later one is gone or renamed: nothing left to warn of
  }
}

// ---- catching up ----

void CaughtUp() {
  phase = Phase::kFollowing;
  view.state = StoreState::kFollowing;
  view.problem.clear();
  caughtUpAt = platform::Ticks();
  if (!saidAway) {
    LogMessage(logChannel, "Cluster store %s reached: %zu other masters, %d servers listed", view.store.c_str(),
               reachedMasters, static_cast<int>(gameList.Count()));
  }
  StartWalk();
  Beat();
  nextRead = caughtUpAt;
  nextBeat = caughtUpAt + BEAT_MS;
}

// Publishes again, a slice a pass, what the store may not hold: the own
// servers and words it was not seen to hold.
void StartWalk() {
  walking = wordWalking = true;
  wordWalkKey.clear();
  walkAt = gameList.Head();
  if (walkAt != nullptr) walkAddress = walkAt->address, walkSequence = walkAt->sequence;
}

void OnScan(Reply& reply, uint64_t);
void OnNodes(Reply& reply, uint64_t);

// (Assigned a character at a time: GCC 12 warns wrongly on a literal here.)
void ResetCursor() {
  scanCursor.clear();
  scanCursor.push_back('0');
}

void NodeDone() {
  nodesToScan.pop_front();
  ResetCursor();
  scansOfNode = 0;
}

// Asks for the next slice of the next master's hash, or follows when none
// is left.
void ScanNext() {
  if (nodesToScan.empty()) return CaughtUp();
  ++scansOfNode;
  scanning = true;
  store.Send({"HSCAN", keys.Node(nodesToScan.front()), scanCursor, "COUNT", std::to_string(records::SCAN_COUNT)},
             Want::kArrayOrError, OnScan);
}

void OnScan(Reply& reply, uint64_t) {
  scanning = false;
  std::string cursor;
  const std::vector<Reply>* fields = nullptr;
  if (reply.type == Reply::kError || !records::ScanReply(reply, &cursor, &fields)) {
    // A key of another type, or a reply of another shape: that master's
    // snapshot is skipped, the others' are not.
    ++view.keysSkipped;
    ++view.changesRejected;
    NodeDone();
    return;
  }
  batch = Batch{std::move(reply), nullptr, 0, Source::kNodeHash, nodesToScan.front()};
  records::ScanReply(batch.reply, &cursor, &batch.items);
  scanCursor = cursor;
  if (scanCursor == "0") {
    NodeDone();
  } else if (scansOfNode >= MAX_SCANS_A_NODE) {
    ++view.keysSkipped;  // a cursor that does not end
    NodeDone();
  }
}

void AskNodes() {
  int64_t from = platform::WallClockSeconds() - Settings.timeoutMs / 1000;
  store.Send({"ZRANGEBYSCORE", keys.Nodes(), std::to_string(from), "+inf", "LIMIT", "0",
              std::to_string(records::MAX_NODES_READ)},
             Want::kArrayOrError, OnNodes);
}

// The moderation's words come before the masters' hashes, so that a
// removal is known before the servers it removed are read.
void OnWordScan(Reply& reply, uint64_t) {
  scanning = false;
  std::string cursor;
  const std::vector<Reply>* fields = nullptr;
  if (reply.type == Reply::kError || !records::ScanReply(reply, &cursor, &fields)) {
    ++view.keysSkipped;     // a key of another type
    cursor.assign(1, '0');  // (not a literal: GCC 12 warns wrongly on one here)
  } else {
    batch = Batch{std::move(reply), nullptr, 0, Source::kModeration, ""};
    records::ScanReply(batch.reply, &cursor, &batch.items);
  }
  scanCursor = cursor;
  if (scanCursor != "0" && wordScans >= MAX_SCANS_A_NODE) ++view.keysSkipped;  // a cursor that does not end
  if (scanCursor == "0" || wordScans >= MAX_SCANS_A_NODE) {
    readingWords = false;
    ResetCursor();
    AskNodes();
  }
}

void AskWords() {
  ++wordScans;
  scanning = true;
  store.Send({"HSCAN", keys.Moderation(), scanCursor, "COUNT", std::to_string(records::SCAN_COUNT)},
             Want::kArrayOrError, OnWordScan);
}

void OnNodes(Reply& reply, uint64_t) {
  if (reply.type == Reply::kArray) {
    for (const Reply& node : reply.elements) {
      bool valid = node.type == Reply::kString && records::ValidNode(node.text);
      if (!valid) ++view.keysSkipped;
      if (valid && node.text != view.node) nodesToScan.push_back(node.text);
    }
  } else {
    ++view.keysSkipped;  // the nodes key is of another type
  }
  nodesRead = true;
  reachedMasters = nodesToScan.size();
  ResetCursor();
  scansOfNode = 0;
}

void OnLastChange(Reply& reply, uint64_t) {
  // Changes after this one are read from the stream; the snapshot covers
  // those before it.
  lastId = "0-0";
  std::string id;
  int64_t ms = 0;
  if (reply.type == Reply::kArray && reply.elements.size() == 1 && records::EntryId(reply.elements[0], &id, &ms)) {
    lastId = id;
  } else if (reply.type == Reply::kError) {
    ++view.keysSkipped;
  }
  readingWords = true;
  wordScans = 0;
  ResetCursor();
  AskWords();
}

void OnMark(Reply& reply, uint64_t) {
  if (reply.type == Reply::kError && reply.text.starts_with("NOAUTH")) return GoAway(NO_PASSWORD);
  uint64_t markSession = 0, markBeat = 0;
  safeBeat = 0;
  if (reply.type == Reply::kString && records::DecodeMark(reply.text, &markSession, &markBeat) &&
      markSession == session) {
    safeBeat = markBeat;
  }
}

void StartCatchUp() {
  ++catchUps;
  phase = Phase::kCatchingUp;
  view.state = StoreState::kCatchingUp;
  store.Send({"GET", keys.Mark(view.node)}, Want::kStringNilOrError, OnMark);
  store.Send({"XREVRANGE", keys.Changes(), "+", "-", "COUNT", "1"}, Want::kArrayOrError, OnLastChange);
}

// Every connection starts by finding the primary afresh: the one in use
// last may have been made a replica since. `at`: a replica the sentinels
// are promoting, whose ROLE has just said master, checked again on this
// link before anything is written to it.
void Connect(const std::string& at = "") {
  lastAnswerAt = platform::Ticks();
  ResetProgress();
  phase = Phase::kFinding;
  view.state = StoreState::kConnecting;
  direct = at;
  if (at.empty()) {
    finder.Start(&store, plan);
  } else {
    finder.Start(&store, FinderPlan{{at}, "", plan.user, plan.password, true});
  }
  Arm(finder.due());
}

// The primary found: said when it is another than the last, once the
// configuration names more than one place it could be.
void UsePrimary() {
  if (finder.primary() != view.primary && (plan.endpoints.size() > 1 || !plan.sentinelMaster.empty())) {
    LogMessage(logChannel, "Cluster store %s: primary %s", view.store.c_str(), finder.primary().c_str());
  }
  view.primary = finder.primary();
  lastAnswerAt = platform::Ticks();
  // The others could not beat on a store that was away, nor yet on one
  // that came back empty: none of that is theirs to answer for.
  health.Excuse(lastAnswerAt);
  StartCatchUp();
}

// Steps the search for the primary; true once the link is on it.
bool Find() {
  switch (finder.Serve()) {
    case Found::kAsking:
      Arm(finder.due());
      return false;
    case Found::kNone:
      // A promoted replica that is no primary after all: the sentinels
      // are asked, as on any connection.
      if (!direct.empty()) {
        Connect();
        return false;
      }
      GoAway(finder.problem());
      return false;
    case Found::kPrimary:
      UsePrimary();
      return true;
  }
  return false;
}

// With sentinels, asks them every WATCH_MS whether the primary moved: a
// new one is connected to at once, whether the link is up (the old one
// may be stopped, holding it open) or waiting out a pause.
void Watch(Tick now) {
  if (plan.sentinelMaster.empty()) return;
  if (!watcher.Searching()) {
    watcher.Idle();
    if (phase == Phase::kFinding) return;  // asked by the search itself
    if (!Reached(nextWatch, now)) return Arm(nextWatch);
    watcher.Start(&watchLink, plan, true);
    nextWatch = now + WATCH_MS;
  }
  Found found = watcher.Serve();
  if (found == Found::kAsking) return Arm(watcher.due());
  // A watch answered is asked again soon; one no sentinel answered waits
  // as a failed connection does, or every sentinel down would be dialled
  // twenty times a second.
  watchPauseMs = found == Found::kPrimary ? WATCH_MS : std::clamp(2 * watchPauseMs, FIRST_RETRY_MS, LAST_RETRY_MS);
  nextWatch = now + static_cast<Tick>(watchPauseMs);
  Arm(nextWatch);
  if (phase == Phase::kFinding || found != Found::kPrimary) return;
  // The sentinels name what is used: a later move, back to an old primary
  // too, is a new name.
  if (watcher.primary() == view.primary) {
    actedOn = view.primary;
    earlyHeld = false;
    return;
  }
  if (earlyHeld && Reached(earlyUntil, now)) {
    earlyHeld = false;
    actedOn.clear();
  }
  // Each new name is acted on once: a sentinel naming a server that is not
  // the primary must not turn the pauses into a loop.
  if (watcher.primary() == actedOn) return;
  actedOn = watcher.primary();
  if (phase == Phase::kWaiting) {
    retryAt = now;
    return;
  }
  ++view.reconnects;
  store.Close();
  Connect();
}

// A replica the sentinels promote, followed once its ROLE says master,
// before they name it (up to a second later). The sentinels still name
// the old primary meanwhile: the watch is told not to go back to it.
void FollowEarly(Tick now) {
  bool linked = phase == Phase::kCatchingUp || phase == Phase::kFollowing;
  std::string found = promotions.Serve(now, linked ? view.primary : std::string());
  Tick due = 0;
  if (promotions.Due(&due)) Arm(due);
  // A search already on its way to it (straight, or through the sentinels
  // that name it by now) is left to finish.
  if (found.empty() || (phase == Phase::kFinding && (direct == found || watcher.primary() == found))) return;
  actedOn = watcher.primary().empty() ? view.primary : watcher.primary();
  earlyHeld = true;
  earlyUntil = now + static_cast<Tick>(EARLY_HOLD_MS);
  ++view.reconnects;
  store.Close();
  Connect(found);
}

std::string Wanted() {
  return std::string(Settings.clusterStore) + '\n' + Settings.clusterSentinelMaster + '\n' + Settings.clusterName +
         '\n' + Settings.clusterNode + '\n' + Settings.clusterUser + '\n' + Settings.clusterPassword;
}

// The plan for finding the store, from the settings; false (said) when
// CLUSTER_STORE holds a mistake: then there is no cluster.
bool MakePlan() {
  StoreEndpoints parsed = ParseStoreEndpoints(Settings.clusterStore);
  plan = FinderPlan{parsed.endpoints, Settings.clusterSentinelMaster, Settings.clusterUser, Settings.clusterPassword};
  view.primary.clear();
  if (parsed.mistake.empty()) return true;
  phase = Phase::kBadEndpoint;
  view.state = StoreState::kAway;
  // Said as --check-config and reload say it, in the log and on the
  // console, once for each reading that brings it; status gives the same
  // words after the option's name, which its line already shows.
  std::string said = PrintableAscii(parsed.mistake, 1024);
  const std::string option = "CLUSTER_STORE: ";
  view.problem = said.starts_with(option) ? said.substr(option.size()) : said;
  LogMessage(logChannel, "%s", said.c_str());
  std::fprintf(stderr, "kalvorn: %s\n", said.c_str());
  return false;
}

// Follows a reading of the configuration: a change of any cluster setting
// connects afresh.
void FollowSettings() {
  static uint64_t readingSeen = ~0ull;
  if (readingSeen == configReadCount) return;
  readingSeen = configReadCount;
  std::string now = Wanted();
  if (now == wanted) return;
  bool wasOn = phase != Phase::kOff;
  wanted = now;
  if (store.IsOpen()) ++view.reconnects;
  store.Close();
  watcher.Stop();
  promotions.Stop();
  actedOn.clear();
  earlyHeld = false;
  ResetProgress();
  saidAway = saidRefused = proven = false;
  retryMs = FIRST_RETRY_MS;
  watchPauseMs = WATCH_MS;
  view.problem.clear();
  view.twin.clear();
  yielded = saidTwin = saidResumed = false;
  twin = Twin{};
  toForget.clear();  // another name's hash, or none
  toForgetKeys.clear();
  if (Settings.clusterStore[0] == '\0') {
    phase = Phase::kOff;
    view.state = StoreState::kOff;
    view.store.clear();
    if (wasOn) LogMessage(logChannel, "Cluster off");
    return;
  }
  view.node = Settings.clusterNode[0] != '\0' ? Settings.clusterNode : platform::HostName().substr(0, 31);
  keys.prefix = std::string("kalvorn:") + Settings.clusterName + ":";
  // What this master holds is the moderation it brings: its run-time bans,
  // as its own words where no other master's name is on them.
  moderation::Seed(view.node);
  view.store = Settings.clusterStore;
  // One session for the life of the process, however often the cluster
  // is joined again.
  if (session == 0) {
    session = static_cast<uint64_t>(platform::WallClockMs() % 1000000000000) * 1000 + platform::Random64() % 1000;
  }
  if (!MakePlan()) return;
  promotions.Start(plan);
  Connect();
}

// What a pass does once the link is up: a slice of learning or publishing,
// the next question, the next read and the next beat.
void Progress(Tick now) {
  if (view.banTableFull && RunBans().size() < MAX_RUN_BANS) view.banTableFull = false;
  if (!batch.Done() && !LearnSlice()) Arm(now);
  if (phase == Phase::kCatchingUp && readingWords && !scanning && batch.Done()) AskWords();
  if (phase == Phase::kCatchingUp && nodesRead && !scanning && batch.Done()) ScanNext();
  if (phase != Phase::kFollowing) return;
  if (!toForget.empty()) ForgetSlice();
  if (wordWalking) PublishWordsSlice();
  if (walking) PublishSlice();
  if (walking || wordWalking || (!toForget.empty() && !yielded)) Arm(now);
  if (!reading && batch.Done() && Reached(nextRead, now)) {
    ReadChanges();
    nextRead = now + FOLLOW_MS;
  }
  if (!sweeping && !yielded && Reached(nextSweep, now)) {
    Sweep();
    nextSweep = now + SWEEP_MS;
  }
  if (!sweeping && !yielded) Arm(nextSweep);
  if (!readingHealth && Reached(nextHealth, now)) {
    ReadHealth();
    nextHealth = now + HEALTH_MS;
  }
  if (Reached(nextBeat, now)) {
    Beat();
    nextBeat = now + BEAT_MS;
  }
  if (!reading) Arm(nextRead);
  Arm(nextBeat);
  if (!readingHealth) Arm(nextHealth);
}

void ServeCluster() {
  FollowSettings();
  if (phase == Phase::kOff || phase == Phase::kBadEndpoint) return;
  // Re-armed below for whatever is next: a timer left in the past would
  // keep the loop from ever waiting.
  timer.armed = false;
  Tick now = platform::Ticks();
  Watch(now);
  FollowEarly(now);
  if (phase == Phase::kWaiting) {
    if (!Reached(retryAt, now)) return Arm(retryAt);
    ++view.reconnects;
    Connect();
  }
  if (phase == Phase::kFinding && !Find()) return;
  if (phase != Phase::kCatchingUp && phase != Phase::kFollowing) return;
  size_t before = store.InFlight();
  if (!store.Serve()) {
    if (phase != Phase::kWaiting) GoAway(ProblemOf(store.fault(), store.detail()));
    return;
  }
  if (phase == Phase::kWaiting) return;  // a reply sent it away
  if (store.InFlight() < before || store.InFlight() == 0) lastAnswerAt = now;
  if (store.InFlight() > 0 && !Reached(lastAnswerAt + STALL_MS, now)) Arm(lastAnswerAt + STALL_MS);
  if (store.InFlight() > 0 && Reached(lastAnswerAt + STALL_MS, now)) {
    GoAway("no answer for " + std::to_string(STALL_MS / 1000) + " s");
    return;
  }
  Progress(now);
}

}  // namespace

void LookAtCluster() { platform::Arm(timer, platform::Ticks()); }

void CloseCluster() {
  SayLeft();
  store.Close();
  watcher.Stop();
  promotions.Stop();
}

void ClusterVerified(const ServerEntry& entry) {
  if (phase != Phase::kOff) Publish(entry);
}

void ClusterDropped(const ServerEntry& entry) {
  if (phase == Phase::kOff || phase == Phase::kBadEndpoint || entry.origin != 0) return;
  publishedAt.erase(Key(entry.address));
  if (!toForgetKeys.insert(Key(entry.address)).second) return;
  toForget.push_back(entry.address);
  LookAtCluster();
  if (toForget.size() <= MAX_TO_FORGET) return;
  toForgetKeys.erase(Key(toForget.front()));
  toForget.pop_front();
}

void ClusterHeard(const ServerEntry& entry) {
  if (phase == Phase::kOff || entry.origin != 0) return;
  auto it = publishedAt.find(Key(entry.address));
  Tick now = platform::Ticks();
  // Refreshes go out when last-heard has moved a quarter of the time-out.
  if (it != publishedAt.end() && now - it->second.at < Settings.timeoutMs / 4) return;
  Publish(entry);
}

const ClusterView& Cluster() { return view; }

const MasterHealth& ClusterMasters() { return health; }

const char* StoreStateText(StoreState state) {
  switch (state) {
    case StoreState::kOff:
      return "off";
    case StoreState::kConnecting:
      return "connecting";
    case StoreState::kCatchingUp:
      return "catching up";
    case StoreState::kFollowing:
      return "following";
    case StoreState::kAway:
      return "away";
  }
  return "off";
}

std::string OriginName(const ServerEntry& entry) { return OriginNameOf(entry.origin); }

std::string OriginNameOf(uint8_t origin) {
  if (origin == 0 || origin > view.nodes.size()) return view.node;
  return view.nodes[origin - 1].name;
}

void ShareBan(bool byName, const std::string& pattern, const std::string& reason, bool lifted) {
  std::string subject = pattern;
  if (!byName && !CanonicalPattern(pattern, &subject)) return;
  Moderated(byName ? words::Kind::kName : words::Kind::kAddress, lifted, subject, reason);
}

void ShareRemoval(const ServerEntry& entry) {
  if (phase == Phase::kOff || phase == Phase::kBadEndpoint) return;
  std::string subject = records::AddressPortText(entry.address);
  if (entry.origin == 0) {
    publishedAt.erase(Key(entry.address));
    bool linked = phase == Phase::kFollowing || phase == Phase::kCatchingUp;
    if (!yielded && linked) store.Send({"HDEL", keys.Node(view.node), subject}, Want::kInteger);
  }
  Moderated(words::Kind::kRemove, false, subject, "");
}

std::vector<ClusterRemoval> ClusterRemovalsAt(uint32_t ip, uint16_t portHost) {
  std::vector<ClusterRemoval> found;
  if (phase == Phase::kOff) return found;
  ServerAddress address;
  address.ip = ip;
  std::string text = records::AddressPortText(address);  // "a.b.c.d:0"
  std::string prefix = "remove " + text.substr(0, text.size() - 1);
  const auto& ledger = moderation::Ledger();
  auto it = ledger.lower_bound(portHost == 0 ? prefix : prefix + std::to_string(portHost));
  for (; it != ledger.end() && it->first.starts_with(prefix) && found.size() < MAX_REMOVALS_SHOWN; ++it) {
    const words::Word& word = it->second.word;
    if (word.kind != words::Kind::kRemove || !records::ParseAddressPort(word.subject, &address)) continue;
    uint16_t port = platform::NetToHost16(address.port);
    if (portHost != 0 && port != portHost) break;
    found.push_back(ClusterRemoval{port, word.ms, word.origin});
  }
  return found;
}
