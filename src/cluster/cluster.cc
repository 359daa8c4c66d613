#include "cluster/cluster.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "registry/name_bans.h"

namespace {

using platform::Tick;

// Keys, under "kalvorn:NAME:":
//   nodes          sorted set: each master by the epoch second of its last beat
//   node:NODE      hash: "ADDRESS:PORT" -> "SINCE HEARD NAME", the servers
//                  NODE verified (a snapshot for a master that joins)
//   changes        stream of "n" NODE "a" ADDRESS:PORT "s" SINCE "h" HEARD
//                  "m" NAME, trimmed to about STREAM_LENGTH entries
constexpr long STREAM_LENGTH = 100000;
constexpr int FOLLOW_MS = 100;     // between reads of the stream
constexpr int BEAT_MS = 1000;      // between a master's beats
constexpr long READ_COUNT = 1000;  // stream entries a read takes at most
constexpr int FIRST_RETRY_MS = 1000;
constexpr int LAST_RETRY_MS = 30000;
// A store that does not answer a read for this long (stopped, or behind a
// dead storeLink) is left and tried again, so that nothing piles up for it.
constexpr int STALL_MS = 5000;
constexpr size_t MAX_NODES = 254;  // origins 1..254
// A master learns no more once its list holds this many servers: what the
// store holds is bounded by what this master will keep, not the reverse.
constexpr int32_t MAX_LISTED_WHEN_LEARNING = 262144;

ClusterView view;
redisAsyncContext* storeLink = nullptr;
platform::Watch watch;
platform::Timer timer;
std::string wanted;  // the settings the link was made for
std::string prefix;
std::string lastId = "0-0";
bool reading = false;
Tick readSentAt = 0;
Tick connectedAt = 0;
int snapshotsDue = 0;
int retryMs = FIRST_RETRY_MS;
Tick retryAt = 0;
Tick nextRead = 0;
Tick nextBeat = 0;
bool saidAway = false;
std::unordered_map<uint64_t, Tick> publishedAt;  // own servers: when last published

uint64_t Key(const ServerAddress& address) { return AddressKey(address.ip, address.port); }

std::string AddressPort(const ServerAddress& address) {
  return platform::AddressText(address.ip) + ":" + std::to_string(platform::NetToHost16(address.port));
}

int64_t WallOf(Tick tick, Tick now, int64_t wallNow) {
  return wallNow - static_cast<int64_t>(static_cast<Tick>(now - tick) / 1000u);
}

// ---- the link's events, served by the master's wait ----

void AddRead(void*) { watch.wantRead = true; }
void DelRead(void*) { watch.wantRead = false; }
void AddWrite(void*) {
  watch.wantWrite = true;
  watch.ready = true;  // a write is usually possible at once
}
void DelWrite(void*) { watch.wantWrite = false; }
void Cleanup(void*) {
  platform::RemoveWatch(&watch);
  watch = platform::Watch{};
}

void Arm(Tick due) {
  if (!timer.armed || static_cast<int32_t>(due - timer.due) < 0) platform::Arm(timer, due);
}

// ---- state ----

void GoAway(const std::string& problem) {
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
  Arm(retryAt);
}

// Drops the link at once; its callbacks run with no reply.
void Drop(const std::string& problem) {
  if (storeLink != nullptr) {
    redisAsyncContext* old = storeLink;
    storeLink = nullptr;
    redisAsyncFree(old);
  }
  reading = false;
  snapshotsDue = 0;
  GoAway(problem);
}

// A reply of a shape the protocol does not have: counted, and the
// connection opened afresh, since what follows it cannot be trusted.
void Malformed(const char* what) {
  ++view.changesRejected;
  LogMessage(logChannel, "Cluster store %s sent an unexpected reply to %s; connecting again", view.store.c_str(), what);
  Drop(std::string("unexpected reply to ") + what);
}

bool IsError(const redisReply* reply) { return reply == nullptr || reply->type == REDIS_REPLY_ERROR; }

// ---- what is learned ----

uint8_t OriginOf(const std::string& node) {
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    if (view.nodes[i].name == node) return static_cast<uint8_t>(i + 1);
  }
  if (view.nodes.size() >= MAX_NODES) return 0;
  view.nodes.push_back(ClusterNode{node, 0});
  return static_cast<uint8_t>(view.nodes.size());
}

bool ParseNumber(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

bool ParseAddressPort(const std::string& text, ServerAddress* address) {
  size_t colon = text.rfind(':');
  int64_t port = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(colon + 1), &port) || port < 1 || port > 65535) {
    return false;
  }
  std::string ip = text.substr(0, colon);
  if (!platform::ParseAddress(ip.c_str(), &address->ip)) return false;
  address->port = platform::HostToNet16(static_cast<uint16_t>(port));
  return true;
}

bool Printable(const std::string& text, size_t longest) {
  if (text.size() > longest) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 32 && c != 127; });
}

// One server another master verified. False when it is not well formed.
bool Learn(const std::string& node, const std::string& where, const std::string& since, const std::string& heard,
           const std::string& name) {
  ServerAddress address;
  int64_t sinceWall = 0, heardWall = 0;
  if (!Printable(node, 31) || node.empty() || !ParseAddressPort(where, &address) || !ParseNumber(since, &sinceWall) ||
      !ParseNumber(heard, &heardWall) || !Printable(name, 31)) {
    return false;
  }
  if (node == view.node) return true;  // our own, come back
  uint8_t origin = OriginOf(node);
  if (origin == 0) return false;
  ClusterNode& seen = view.nodes[origin - 1];
  seen.lastPublished = std::max(seen.lastPublished, heardWall);
  Tick now = platform::Ticks();
  int64_t wallNow = platform::WallClockSeconds();
  int64_t ageMs = std::max<int64_t>(0, (wallNow - heardWall) * 1000);
  if (ageMs >= Settings.timeoutMs) return true;  // gone by now everywhere
  Tick heardTick = now - static_cast<Tick>(ageMs);
  int64_t listedMs = std::clamp<int64_t>((wallNow - sinceWall) * 1000, ageMs, 86400000LL * 20);
  Tick sinceTick = now - static_cast<Tick>(listedMs);
  // The same doors as the wire: bans, the limit per address, the list's size.
  if (banList.Match(address) || MatchingNameBan(name.c_str()) != nullptr) {
    ++view.changesRejected;
    return true;
  }
  ++view.changesReceived;
  if (ServerEntry* entry = gameList.Find(address)) {
    if (entry->origin == 0) return true;  // verified here: ours stands
    if (static_cast<int32_t>(heardTick - entry->lastHeard) > 0) {
      gameList.Touch(entry, heardTick, STATUS_ONLINE);
      entry->origin = origin;
      std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
    }
    return true;
  }
  if (gameList.Count() >= MAX_LISTED_WHEN_LEARNING || gameList.TooManyFrom(address) ||
      gameList.TooManyFromNetwork(address, Settings.networkLimit)) {
    ++view.changesRejected;
    return true;
  }
  gameList.Learn(address, sinceTick, heardTick, name.c_str(), origin);
  return true;
}

// "SINCE HEARD NAME" as a node's hash keeps a server.
bool LearnFromHash(const std::string& node, const std::string& where, const std::string& value) {
  size_t first = value.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : value.find(' ', first + 1);
  if (second == std::string::npos) return false;
  return Learn(node, where, value.substr(0, first), value.substr(first + 1, second - first - 1),
               value.substr(second + 1));
}

std::string Text(const redisReply* reply) {
  return reply != nullptr && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
             ? std::string(reply->str, reply->len)
             : std::string();
}

// ---- publishing ----

void Command(redisCallbackFn* done, void* data, const std::vector<std::string>& args) {
  if (storeLink == nullptr) return;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  redisAsyncCommandArgv(storeLink, done, data, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

void Publish(const ServerEntry& entry) {
  if (storeLink == nullptr || (view.state != StoreState::kFollowing && view.state != StoreState::kCatchingUp)) return;
  Tick now = platform::Ticks();
  int64_t wallNow = platform::WallClockSeconds();
  std::string where = AddressPort(entry.address);
  std::string since = std::to_string(WallOf(entry.firstHeard, now, wallNow));
  std::string heard = std::to_string(WallOf(entry.lastHeard, now, wallNow));
  Command(nullptr, nullptr, {"HSET", prefix + "node:" + view.node, where, since + " " + heard + " " + entry.name});
  Command(nullptr, nullptr,
          {"XADD", prefix + "changes", "MAXLEN", "~", std::to_string(STREAM_LENGTH), "*", "n", view.node, "a", where,
           "s", since, "h", heard, "m", entry.name});
  publishedAt[Key(entry.address)] = now;
  ++view.changesSent;
}

void Beat() {
  int64_t wallNow = platform::WallClockSeconds();
  Tick now = platform::Ticks();
  std::erase_if(publishedAt, [now](const auto& item) { return now - item.second > 2 * Settings.timeoutMs; });
  Command(nullptr, nullptr, {"ZADD", prefix + "nodes", std::to_string(wallNow), view.node});
  Command(nullptr, nullptr, {"EXPIRE", prefix + "node:" + view.node, std::to_string(2 * Settings.timeoutMs / 1000)});
}

void PublishAllOwn() {
  for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next) {
    if (e->origin == 0 && e->status == STATUS_ONLINE) Publish(*e);
  }
}

// ---- following ----

void OnRead(redisAsyncContext*, void* replyData, void*) {
  auto* reply = static_cast<redisReply*>(replyData);
  if (storeLink == nullptr) return;
  reading = false;
  if (reply == nullptr || reply->type == REDIS_REPLY_NIL) return;
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 1 || reply->element[0]->type != REDIS_REPLY_ARRAY ||
      reply->element[0]->elements != 2 || reply->element[0]->element[1]->type != REDIS_REPLY_ARRAY) {
    Malformed("XREAD");
    return;
  }
  const redisReply* entries = reply->element[0]->element[1];
  int64_t wallMs = platform::WallClockMs();
  for (size_t i = 0; i < entries->elements; ++i) {
    const redisReply* item = entries->element[i];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2 || item->element[0]->type != REDIS_REPLY_STRING ||
        item->element[1]->type != REDIS_REPLY_ARRAY) {
      Malformed("XREAD");
      return;
    }
    lastId = Text(item->element[0]);
    const redisReply* fields = item->element[1];
    std::string node, where, since, heard, name;
    for (size_t f = 0; f + 1 < fields->elements; f += 2) {
      std::string key = Text(fields->element[f]);
      std::string value = Text(fields->element[f + 1]);
      if (key == "n") node = value;
      if (key == "a") where = value;
      if (key == "s") since = value;
      if (key == "h") heard = value;
      if (key == "m") name = value;
    }
    if (!Learn(node, where, since, heard, name)) {
      ++view.changesRejected;
      continue;
    }
    if (node != view.node) view.lagMs = std::max<int64_t>(0, wallMs - std::atoll(lastId.c_str()));
  }
  // A full read: more is waiting.
  if (static_cast<long>(entries->elements) >= READ_COUNT) nextRead = platform::Ticks();
}

void ReadChanges() {
  reading = true;
  readSentAt = platform::Ticks();
  Command(OnRead, nullptr, {"XREAD", "COUNT", std::to_string(READ_COUNT), "STREAMS", prefix + "changes", lastId});
}

// ---- catching up ----

void CaughtUp() {
  view.state = StoreState::kFollowing;
  view.problem.clear();
  retryMs = FIRST_RETRY_MS;
  LogMessage(logChannel, "Cluster store %s reached: %zu other masters, %d servers listed", view.store.c_str(),
             view.nodes.size(), static_cast<int>(gameList.Count()));
  if (saidAway) std::fprintf(stderr, "kalvorn: cluster store %s reached again\n", view.store.c_str());
  saidAway = false;
  PublishAllOwn();
  Beat();
  nextRead = nextBeat = platform::Ticks();
  Arm(nextRead);
}

void OnNodeHash(redisAsyncContext*, void* replyData, void* nodeName) {
  auto* reply = static_cast<redisReply*>(replyData);
  std::unique_ptr<std::string> node(static_cast<std::string*>(nodeName));
  if (storeLink == nullptr) return;
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements % 2 != 0) {
    Malformed("HGETALL");
    return;
  }
  for (size_t i = 0; i + 1 < reply->elements; i += 2) {
    if (!LearnFromHash(*node, Text(reply->element[i]), Text(reply->element[i + 1]))) ++view.changesRejected;
  }
  if (--snapshotsDue == 0) CaughtUp();
}

void OnNodes(redisAsyncContext*, void* replyData, void*) {
  auto* reply = static_cast<redisReply*>(replyData);
  if (storeLink == nullptr) return;
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
    Malformed("ZRANGEBYSCORE");
    return;
  }
  snapshotsDue = 1;  // held until every hash is asked for
  for (size_t i = 0; i < reply->elements; ++i) {
    std::string node = Text(reply->element[i]);
    if (node.empty() || node == view.node) continue;
    ++snapshotsDue;
    Command(OnNodeHash, new std::string(node), {"HGETALL", prefix + "node:" + node});
  }
  if (--snapshotsDue == 0) CaughtUp();
}

void OnLastChange(redisAsyncContext*, void* replyData, void*) {
  auto* reply = static_cast<redisReply*>(replyData);
  if (storeLink == nullptr) return;
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
    Malformed("XREVRANGE");
    return;
  }
  // Changes after this one are read from the stream; the snapshot covers
  // those before it.
  lastId = "0-0";
  if (reply->elements == 1 && reply->element[0]->type == REDIS_REPLY_ARRAY && reply->element[0]->elements == 2) {
    lastId = Text(reply->element[0]->element[0]);
  }
  int64_t from = platform::WallClockSeconds() - Settings.timeoutMs / 1000;
  Command(OnNodes, nullptr, {"ZRANGEBYSCORE", prefix + "nodes", std::to_string(from), "+inf"});
}

void OnAuth(redisAsyncContext*, void* replyData, void*) {
  auto* reply = static_cast<redisReply*>(replyData);
  if (storeLink == nullptr) return;
  if (IsError(reply)) {
    std::string problem = "it refused the password";
    if (reply != nullptr && reply->str != nullptr && std::strstr(reply->str, "no password") != nullptr) {
      problem = "it asks for no password";
    }
    Drop(problem);
  }
}

void OnConnect(const redisAsyncContext* context, int status) {
  if (context != storeLink) return;
  if (status != REDIS_OK) {
    std::string reason = context->errstr;
    storeLink = nullptr;  // hiredis frees it after this call
    GoAway("cannot connect: " + reason);
  }
}

void OnDisconnect(const redisAsyncContext* context, int status) {
  if (context != storeLink) return;
  storeLink = nullptr;  // freed by hiredis after this call
  reading = false;
  snapshotsDue = 0;
  GoAway(status == REDIS_OK ? "the connection was closed" : "connection lost: " + std::string(context->errstr));
}

void Connect() {
  std::string store = Settings.clusterStore;
  view.state = StoreState::kConnecting;
  view.store = store;
  if (store[0] == '/') {
    storeLink = redisAsyncConnectUnix(store.c_str());
  } else {
    ServerAddress address;
    if (!ParseAddressPort(store, &address)) {
      storeLink = nullptr;
      view.state = StoreState::kAway;
      view.problem = "not an IPv4 address:port or a socket path";
      LogMessage(logChannel, "CLUSTER_STORE '%s' is not an IPv4 address:port or a socket path: no cluster",
                 store.c_str());
      return;
    }
    storeLink = redisAsyncConnect(platform::AddressText(address.ip).c_str(), platform::NetToHost16(address.port));
  }
  if (storeLink == nullptr || storeLink->err != 0) {
    std::string reason = storeLink == nullptr ? "out of memory" : storeLink->errstr;
    if (storeLink != nullptr) redisAsyncFree(storeLink);
    storeLink = nullptr;
    GoAway("cannot connect: " + reason);
    return;
  }
  storeLink->ev.addRead = AddRead;
  storeLink->ev.delRead = DelRead;
  storeLink->ev.addWrite = AddWrite;
  storeLink->ev.delWrite = DelWrite;
  storeLink->ev.cleanup = Cleanup;
  watch = platform::Watch{storeLink->c.fd, false, false, false, false};
  platform::AddWatch(&watch);
  redisAsyncSetConnectCallback(storeLink, OnConnect);
  redisAsyncSetDisconnectCallback(storeLink, OnDisconnect);
  view.state = StoreState::kCatchingUp;
  connectedAt = platform::Ticks();
  Arm(connectedAt + STALL_MS);
  if (Settings.clusterPassword[0] != '\0') Command(OnAuth, nullptr, {"AUTH", Settings.clusterPassword});
  Command(OnLastChange, nullptr, {"XREVRANGE", prefix + "changes", "+", "-", "COUNT", "1"});
}

std::string Wanted() {
  return std::string(Settings.clusterStore) + '\n' + Settings.clusterName + '\n' + Settings.clusterNode + '\n' +
         Settings.clusterPassword;
}

// Follows a reading of the configuration: a change of any cluster setting
// connects afresh.
void FollowSettings() {
  static uint64_t readingSeen = ~0ull;
  if (readingSeen == configReadCount) return;
  readingSeen = configReadCount;
  std::string now = Wanted();
  if (now == wanted) return;
  bool wasOn = !wanted.empty() && wanted[0] != '\n';
  wanted = now;
  if (storeLink != nullptr) {
    redisAsyncContext* old = storeLink;
    storeLink = nullptr;
    redisAsyncFree(old);
    ++view.reconnects;
  }
  reading = false;
  snapshotsDue = 0;
  saidAway = false;
  retryMs = FIRST_RETRY_MS;
  view.problem.clear();
  if (Settings.clusterStore[0] == '\0') {
    view.state = StoreState::kOff;
    view.store.clear();
    if (wasOn) LogMessage(logChannel, "Cluster off");
    return;
  }
  view.node = Settings.clusterNode[0] != '\0' ? Settings.clusterNode : platform::HostName().substr(0, 31);
  prefix = std::string("kalvorn:") + Settings.clusterName + ":";
  static bool registered = (platform::AddTimer(&timer), true);
  (void)registered;
  Connect();
}

}  // namespace

void ServeCluster() {
  FollowSettings();
  if (view.state == StoreState::kOff) return;
  // Re-armed below for whatever is next: a timer left in the past would
  // keep the loop from ever waiting.
  timer.armed = false;
  Tick now = platform::Ticks();
  if (storeLink == nullptr) {
    bool retrying = view.state == StoreState::kAway && view.problem.rfind("not an IPv4", 0) != 0;
    if (retrying && static_cast<int32_t>(now - retryAt) >= 0) {
      ++view.reconnects;
      Connect();
    }
    if (storeLink == nullptr) {
      if (view.state == StoreState::kAway && retrying) Arm(retryAt);
      return;
    }
  }
  if (watch.ready) {
    watch.ready = false;
    if (watch.wantWrite) redisAsyncHandleWrite(storeLink);
    if (storeLink != nullptr && watch.wantRead) redisAsyncHandleRead(storeLink);
    if (storeLink == nullptr) {
      Arm(retryAt);
      return;
    }
  }
  const auto stalled = [now](Tick since) { return now - since >= static_cast<Tick>(STALL_MS); };
  if ((view.state == StoreState::kCatchingUp && stalled(connectedAt)) || (reading && stalled(readSentAt))) {
    ++view.reconnects;
    Drop("no answer for " + std::to_string(STALL_MS / 1000) + " s");
    Arm(retryAt);
    return;
  }
  if (view.state != StoreState::kFollowing) {
    Arm(connectedAt + STALL_MS);
    return;
  }
  if (!reading && static_cast<int32_t>(now - nextRead) >= 0) {
    ReadChanges();
    nextRead = now + FOLLOW_MS;
  }
  if (static_cast<int32_t>(now - nextBeat) >= 0) {
    Beat();
    nextBeat = now + BEAT_MS;
  }
  if (!reading) Arm(nextRead);
  Arm(nextBeat);
  if (reading) Arm(readSentAt + STALL_MS);
}

void CloseCluster() {
  if (storeLink != nullptr) {
    redisAsyncContext* old = storeLink;
    storeLink = nullptr;
    redisAsyncFree(old);
  }
}

void ClusterVerified(const ServerEntry& entry) {
  if (view.state != StoreState::kOff) Publish(entry);
}

void ClusterHeard(const ServerEntry& entry) {
  if (view.state == StoreState::kOff || entry.origin != 0) return;
  auto it = publishedAt.find(Key(entry.address));
  Tick now = platform::Ticks();
  // Refreshes go out when last-heard has moved a quarter of the time-out.
  if (it != publishedAt.end() && now - it->second < Settings.timeoutMs / 4) return;
  Publish(entry);
}

const ClusterView& Cluster() { return view; }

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

std::string OriginName(const ServerEntry& entry) {
  if (entry.origin == 0 || entry.origin > view.nodes.size()) return view.node;
  return view.nodes[entry.origin - 1].name;
}
