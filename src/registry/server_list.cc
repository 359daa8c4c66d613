#include "registry/server_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/event_log.h"
#include "platform/udp.h"
#include "registry/ban_pattern.h"
#include "registry/server_events.h"
#include "text/fixed_field.h"

// Constructed in this order and destroyed in the reverse one.
ServerList gameList;
ServerList banList;
// Only the game list is asked how many servers an address has.
ServerList pendingList(false);

namespace {

constexpr size_t CHUNK_ENTRIES = 1024;

// True when tick `a` is later than tick `b`, across the wrap.
bool Later(Tick a, Tick b) { return static_cast<int32_t>(a - b) > 0; }

long PortHost(const ServerAddress& address) { return platform::NetToHost16(address.port); }

// A pattern's key in the table of patterns: its shape and its address, the
// open octets reading 255.
uint64_t BanKey(uint32_t ip, unsigned shape) { return (static_cast<uint64_t>(shape) << 32) | (ip | OpenOctets(shape)); }

// A bit per key in a small filter that stays in the cache: most addresses
// match no pattern, and the filter says so without touching the table.
constexpr size_t FILTER_BITS = 16 * 65536;
// A pattern's part of the digest of the patterns held (splitmix64's
// finaliser): sums of these tell sets apart.
uint64_t Scrambled(uint64_t key) {
  key += 0x9E3779B97F4A7C15ull;
  key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
  key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
  return key ^ (key >> 31);
}

size_t FilterBit(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 44); }

}  // namespace

ServerList::ServerList(bool countAddresses) : countAddresses_(countAddresses) {}

ServerList::~ServerList() { Clear(); }

void ServerList::Clear() {
  ++changes_;
  ++members_;
  for (Walk* walk : walks_) {
    // Everything the walk has not reached leaves at once.
    for (const ServerEntry* e = walk->at; e != nullptr && walk->leaving; e = e->next) walk->leaving(*e);
    walk->at = nullptr;
    walk->cut = true;
  }
  head_ = heardHead_ = heardTail_ = nullptr;
  spans_.clear();
  fillNext_ = nullptr;
  count_ = 0;
  bannedCount_ = 0;
  banDigest_ = 0;
  learned_ = 0;
  bans_.Clear();
  banFilter_.clear();
  banFilter_.shrink_to_fit();
  for (int32_t& count : shapeCounts_) count = 0;
  index_.Clear();
  ipCounts_.Clear();
  netCounts_.Clear();
  netsByCount_.clear();
  freeEntries_ = nullptr;
  chunks_.clear();
  chunks_.shrink_to_fit();
  expired_.clear();
  expired_.shrink_to_fit();
}

ServerEntry* ServerList::Allocate() {
  if (freeEntries_ == nullptr) {
    chunks_.push_back(std::make_unique<ServerEntry[]>(CHUNK_ENTRIES));
    ServerEntry* chunk = chunks_.back().get();
    for (size_t i = 0; i < CHUNK_ENTRIES; ++i) {
      chunk[i].next = freeEntries_;
      freeEntries_ = &chunk[i];
    }
  }
  ServerEntry* entry = freeEntries_;
  freeEntries_ = entry->next;
  *entry = ServerEntry{};
  return entry;
}

void ServerList::Free(ServerEntry* entry) {
  entry->next = freeEntries_;
  freeEntries_ = entry;
}

uint32_t ServerList::EntriesFrom(uint32_t ip) const {
  const IpChain* slot = ipCounts_.Find(ip);
  return slot == nullptr ? 0 : slot->count;
}

bool ServerList::Match(const ServerAddress& address) const {
  if (Find(address) != nullptr) return true;
  if (bannedCount_ == 0) return false;
  for (unsigned shape = 0; shape < 16; ++shape) {
    if (shapeCounts_[shape] == 0) continue;
    uint64_t key = BanKey(address.ip, shape);
    size_t bit = FilterBit(key);
    if ((banFilter_[bit / 64] >> (bit % 64) & 1u) == 0) continue;
    if (bans_.Find(key) != nullptr) return true;
  }
  return false;
}

bool ServerList::CoveringPattern(const ServerAddress& address, ServerAddress* pattern) const {
  if (bannedCount_ == 0) return false;
  // Of several patterns that cover it, the newest, as the table shows first.
  const BanSlot* newest = nullptr;
  unsigned newestShape = 0;
  for (unsigned shape = 0; shape < 16; ++shape) {
    if (shapeCounts_[shape] == 0) continue;
    uint64_t key = BanKey(address.ip, shape);
    size_t bit = FilterBit(key);
    if ((banFilter_[bit / 64] >> (bit % 64) & 1u) == 0) continue;
    const BanSlot* slot = bans_.Find(key);
    if (slot != nullptr && (newest == nullptr || static_cast<int32_t>(slot->sequence - newest->sequence) > 0)) {
      newest = slot;
      newestShape = shape;
    }
  }
  if (newest == nullptr) return false;
  *pattern = PatternOfShape(address.ip, newestShape);
  return true;
}

ServerEntry* ServerList::Find(const ServerAddress& address) const {
  ServerEntry** slot = index_.Find(AddressKey(address.ip, address.port));
  return slot == nullptr ? nullptr : *slot;
}

void ServerList::Add(const ServerAddress& address, Tick tick, const char* name, uint16_t status, LogChannel& log) {
  if (Match(address)) {
    std::printf("Error: Duplicate server\n");
    return;
  }
  if (LogWanted(log)) {
    std::string text = platform::AddressText(address.ip);
    if (status == STATUS_BANNED) {
      LogMessage(log, "Server %s:%ld banned", text.c_str(), PortHost(address));
    } else if (status == STATUS_ONLINE) {
      LogMessage(log, "Server %s:%ld online", text.c_str(), PortHost(address));
    } else {
      LogMessage(log, "Server %s:%ld is being verified.", text.c_str(), PortHost(address));
    }
  }

  AddQuietly(address, tick, name, status);
}

bool ServerList::AddQuietly(const ServerAddress& address, Tick tick, const char* name, uint16_t status) {
  if (Match(address)) return false;
  ServerEntry* entry = Allocate();
  entry->status = status;
  entry->lastHeard = tick;
  entry->firstHeard = tick;
  entry->address.port = address.port;
  entry->address.ip = address.ip;
  // A ban pattern keeps which of its octets are wildcards.
  if (status == STATUS_BANNED) entry->address.reserved = address.reserved;
  entry->sequence = nextSequence_++;
  CopyIntoField(entry->name, name == nullptr ? "none" : name);

  LinkAtHead(entry);
  PlaceByHeard(entry);
  return true;
}

void ServerList::Reserve(size_t entries) {
  index_.Reserve(entries);
  bans_.Reserve(entries);
}

void ServerList::Swap(ServerList& other) {
  for (ServerList* list : {this, &other}) {
    for (Walk* walk : list->walks_) {
      for (const ServerEntry* e = walk->at; e != nullptr && walk->leaving; e = e->next) walk->leaving(*e);
      walk->at = nullptr;
      walk->cut = true;
    }
  }
  std::swap(head_, other.head_);
  std::swap(heardHead_, other.heardHead_);
  std::swap(heardTail_, other.heardTail_);
  fillNext_ = other.fillNext_ = nullptr;
  std::swap(count_, other.count_);
  std::swap(bannedCount_, other.bannedCount_);
  std::swap(banDigest_, other.banDigest_);
  std::swap(learned_, other.learned_);
  std::swap(nextSequence_, other.nextSequence_);
  // Both changed: each counter moves past both.
  changes_ = other.changes_ = std::max(changes_, other.changes_) + 1;
  members_ = other.members_ = std::max(members_, other.members_) + 1;
  std::swap(index_, other.index_);
  std::swap(ipCounts_, other.ipCounts_);
  std::swap(netCounts_, other.netCounts_);
  netsByCount_.swap(other.netsByCount_);
  std::swap(bans_, other.bans_);
  std::swap(shapeCounts_, other.shapeCounts_);
  std::swap(banFilter_, other.banFilter_);
  std::swap(expired_, other.expired_);
  std::swap(spans_, other.spans_);
  std::swap(chunks_, other.chunks_);
  std::swap(freeEntries_, other.freeEntries_);
}

void ServerList::LinkAtHead(ServerEntry* entry) {
  entry->next = head_;
  if (head_ != nullptr) head_->prev = entry;
  head_ = entry;
  index_.Insert(entry);
  if (entry->status == STATUS_BANNED) {
    IndexBan(entry);
  } else {
    EnterIp(entry);
  }
  ++count_;
  ++changes_;
  ++members_;
}

void ServerList::SetOrigin(ServerEntry* entry, uint8_t origin) {
  learned_ += (origin != 0 ? 1 : 0) - (entry->origin != 0 ? 1 : 0);
  entry->origin = origin;
}

ServerEntry* ServerList::Learn(const ServerAddress& address, Tick firstHeard, Tick lastHeard, const char* name,
                               uint8_t origin) {
  ServerEntry* entry = Allocate();
  entry->status = STATUS_ONLINE;
  SetOrigin(entry, origin);
  entry->lastHeard = lastHeard;
  entry->firstHeard = firstHeard;
  entry->address.port = address.port;
  entry->address.ip = address.ip;
  entry->sequence = nextSequence_++;
  CopyIntoField(entry->name, name);
  LinkAtHead(entry);
  PlaceByHeard(entry);
  return entry;
}

int32_t ServerList::Restore(const std::vector<SavedEntry>& saved, Tick now) {
  int32_t listed = 0;
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (Find(it->address) != nullptr) continue;
    ServerEntry* entry = Allocate();
    entry->status = STATUS_ONLINE;
    entry->lastHeard = it->lastHeard;
    entry->firstHeard = it->firstHeard;
    entry->address.port = it->address.port;
    entry->address.ip = it->address.ip;
    entry->sequence = nextSequence_++;
    CopyIntoField(entry->name, it->name.c_str());
    LinkAtHead(entry);
    ++listed;
  }
  // Rebuild the heard order in one sort rather than placing each entry.
  std::vector<ServerEntry*> all;
  all.reserve(static_cast<size_t>(count_));
  for (ServerEntry* e = head_; e != nullptr; e = e->next) all.push_back(e);
  std::stable_sort(all.begin(), all.end(), [now](const ServerEntry* a, const ServerEntry* b) {
    return static_cast<Tick>(now - a->lastHeard) > static_cast<Tick>(now - b->lastHeard);
  });
  heardHead_ = heardTail_ = nullptr;
  spans_.clear();
  for (ServerEntry* e : all) {
    e->placed = e->lastHeard;
    e->heardPrev = heardTail_;
    e->heardNext = nullptr;
    if (heardTail_ != nullptr) {
      heardTail_->heardNext = e;
    } else {
      heardHead_ = e;
    }
    heardTail_ = e;
  }
  return listed;
}

namespace {}  // namespace

void ServerList::EnterIp(ServerEntry* entry) {
  IpChain* slot = ipCounts_.Find(entry->address.ip);
  if (slot == nullptr) slot = ipCounts_.Insert(IpChain{entry->address.ip, 0, nullptr});
  ++slot->count;
  entry->ipPrev = nullptr;
  entry->ipNext = slot->first;
  if (slot->first != nullptr) slot->first->ipPrev = entry;
  slot->first = entry;
  CountNetwork(entry->address.ip, +1);
}

void ServerList::LeaveIp(ServerEntry* entry) {
  IpChain* slot = ipCounts_.Find(entry->address.ip);
  if (entry->ipPrev != nullptr) {
    entry->ipPrev->ipNext = entry->ipNext;
  } else {
    slot->first = entry->ipNext;
  }
  if (entry->ipNext != nullptr) entry->ipNext->ipPrev = entry->ipPrev;
  entry->ipNext = entry->ipPrev = nullptr;
  if (--slot->count == 0) ipCounts_.Erase(slot);
  CountNetwork(entry->address.ip, -1);
}

void ServerList::CountNetwork(uint32_t ip, int delta) {
  if (!countAddresses_) return;
  uint32_t key = NetworkOf(ip);
  IpCount* slot = netCounts_.Find(key);
  if (slot == nullptr && delta < 0) return;
  uint32_t before = slot == nullptr ? 0 : slot->count;
  if (slot == nullptr) {
    netCounts_.Insert(IpCount{key, 1});
  } else if (delta > 0) {
    ++slot->count;
  } else if (--slot->count == 0) {
    netCounts_.Erase(slot);
  }
  uint32_t after = delta > 0 ? before + 1 : before - 1;
  if (before != 0) netsByCount_.erase({UINT32_MAX - before, key});
  if (after != 0) netsByCount_.insert({UINT32_MAX - after, key});
}

const ServerEntry* ServerList::FirstFrom(uint32_t ip) const {
  const IpChain* slot = ipCounts_.Find(ip);
  return slot == nullptr ? nullptr : slot->first;
}

void ServerList::IndexBan(const ServerEntry* entry) {
  unsigned shape = PatternShape(entry->address);
  uint64_t key = BanKey(entry->address.ip, shape);
  if (BanSlot* slot = bans_.Find(key)) {
    ++slot->count;
    slot->sequence = entry->sequence;
  } else {
    bans_.Insert(BanSlot{key, 1, entry->sequence});
  }
  // Bits are set, never cleared but by Clear: a removed pattern's bit only
  // costs a lookup.
  if (banFilter_.empty()) banFilter_.assign(FILTER_BITS / 64, 0);
  size_t bit = FilterBit(key);
  banFilter_[bit / 64] |= uint64_t{1} << (bit % 64);
  ++shapeCounts_[shape];
  ++bannedCount_;
  banDigest_ += Scrambled(key);
}

void ServerList::UnindexBan(const ServerEntry* entry) {
  unsigned shape = PatternShape(entry->address);
  uint64_t key = BanKey(entry->address.ip, shape);
  BanSlot* slot = bans_.Find(key);
  if (--slot->count == 0) bans_.Erase(slot);
  --shapeCounts_[shape];
  --bannedCount_;
  banDigest_ -= Scrambled(key);
}

namespace {

constexpr unsigned SPAN_SHIFT = 6;  // 64 ms
constexpr uint32_t SPAN_SLOTS = 8192;

uint32_t SpanOf(Tick tick) { return tick >> SPAN_SHIFT; }
uint32_t SlotOf(uint32_t span) { return span & (SPAN_SLOTS - 1); }

}  // namespace

// The last entry of the latest span at or before `placed`'s that has a
// slot, looking no further back than the least recently heard entry; the
// tail when none has.
ServerEntry* ServerList::HeardHint(Tick placed) const {
  if (spans_.empty() || heardHead_ == nullptr) return heardTail_;
  uint32_t span = SpanOf(placed);
  uint32_t oldest = SpanOf(heardHead_->placed);
  for (uint32_t back = 0; back < SPAN_SLOTS; ++back, --span) {
    const SpanSlot& slot = spans_[SlotOf(span)];
    if (slot.last != nullptr && slot.span == span) return slot.last;
    if (span == oldest) break;
  }
  return heardTail_;
}

// Records `entry` as its span's last when it is.
void ServerList::NoteLastOfSpan(ServerEntry* entry) {
  if (spans_.empty()) return;
  uint32_t span = SpanOf(entry->placed);
  if (entry->heardNext != nullptr && SpanOf(entry->heardNext->placed) == span) return;
  SpanSlot& slot = spans_[SlotOf(span)];
  // A slot another span still holds is left to it; this span goes without.
  if (slot.last != nullptr && slot.span != span && heardHead_ != nullptr &&
      static_cast<int32_t>(slot.span - SpanOf(heardHead_->placed)) >= 0) {
    return;
  }
  slot = SpanSlot{span, entry};
}

void ServerList::PlaceByHeard(ServerEntry* entry) {
  // Ticks only move forward, so the place is almost always the tail; an
  // entry heard earlier (learned from another master) starts from a hint.
  entry->placed = entry->lastHeard;
  ServerEntry* after = heardTail_;
  if (after != nullptr && Later(after->placed, entry->placed)) {
    if (spans_.empty()) spans_.resize(SPAN_SLOTS);
    after = HeardHint(entry->placed);
  }
  while (after != nullptr && Later(after->placed, entry->placed)) after = after->heardPrev;
  ServerEntry* next = after == nullptr ? heardHead_ : after->heardNext;
  while (next != nullptr && !Later(next->placed, entry->placed)) {
    after = next;
    next = next->heardNext;
  }
  entry->heardPrev = after;
  entry->heardNext = next;
  if (next != nullptr) {
    next->heardPrev = entry;
  } else {
    heardTail_ = entry;
  }
  if (after != nullptr) {
    after->heardNext = entry;
  } else {
    heardHead_ = entry;
  }
  NoteLastOfSpan(entry);
}

void ServerList::UnlinkHeard(ServerEntry* entry) {
  if (!spans_.empty()) {
    SpanSlot& slot = spans_[SlotOf(SpanOf(entry->placed))];
    if (slot.last == entry) {
      ServerEntry* before = entry->heardPrev;
      slot.last = before != nullptr && SpanOf(before->placed) == slot.span ? before : nullptr;
    }
  }
  if (entry->heardPrev != nullptr) {
    entry->heardPrev->heardNext = entry->heardNext;
  } else {
    heardHead_ = entry->heardNext;
  }
  if (entry->heardNext != nullptr) {
    entry->heardNext->heardPrev = entry->heardPrev;
  } else {
    heardTail_ = entry->heardPrev;
  }
  entry->heardNext = entry->heardPrev = nullptr;
}

void ServerList::Touch(const ServerAddress& address, Tick tick, uint16_t status) {
  ServerEntry* entry = Find(address);
  if (entry == nullptr) {
    std::printf("Error: Unable to find server!\n");
    return;
  }
  Touch(entry, tick, status);
}

void ServerList::Touch(ServerEntry* entry, Tick tick, uint16_t status) {
  if (entry->status == STATUS_BANNED) {
    UnindexBan(entry);
    EnterIp(entry);
  }
  entry->status = status;
  if (status == STATUS_BANNED) {
    LeaveIp(entry);
    IndexBan(entry);
  }
  entry->lastHeard = tick;
  ++changes_;
  // Heard again soon after it was placed, it may stay where it is: a
  // refresh then touches no other entry. Never when it was heard earlier
  // than its place says.
  if (lazyHeardOrder && static_cast<Tick>(tick - entry->placed) <= lastTimeout_ / 2) return;
  Settle(entry);
}

void ServerList::Settle(ServerEntry* entry) {
  UnlinkHeard(entry);  // while its span is still the one it was placed by
  PlaceByHeard(entry);
}

// An entry not yet visited is one listed before the walk began (a lower
// sequence than its first unseen) at or after `at` (no higher a sequence
// than it's): the list runs from the highest sequence to the lowest.
void ServerList::TellWalks(ServerEntry* leaving) {
  for (Walk* walk : walks_) {
    if (walk->at == nullptr) continue;
    bool unvisited = static_cast<int32_t>(walk->firstUnseen - leaving->sequence) > 0 &&
                     static_cast<int32_t>(walk->at->sequence - leaving->sequence) >= 0;
    if (unvisited && walk->leaving) walk->leaving(*leaving);
    if (walk->at == leaving) walk->at = leaving->next;
  }
}

void ServerList::BeginWalk(Walk* walk) {
  walk->at = head_;
  walk->firstUnseen = nextSequence_;
  walk->cut = false;
  if (std::find(walks_.begin(), walks_.end(), walk) == walks_.end()) walks_.push_back(walk);
}

void ServerList::EndWalk(Walk* walk) {
  walk->at = nullptr;
  walks_.erase(std::remove(walks_.begin(), walks_.end(), walk), walks_.end());
}

void ServerList::RemoveAddress(const ServerAddress& address) {
  ServerEntry* entry = Find(address);
  if (entry != nullptr) Remove(entry, false);
}

void ServerList::RemoveEntry(ServerEntry* entry, LogChannel& log) { Remove(entry, true, log); }

void ServerList::Remove(ServerEntry* entry, bool announce, LogChannel& log) {
  if (entry->prev != nullptr) {
    entry->prev->next = entry->next;
  } else {
    head_ = entry->next;
  }
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  UnlinkHeard(entry);
  if (fillNext_ == entry) fillNext_ = nullptr;
  if (!walks_.empty()) TellWalks(entry);
  index_.Erase(index_.Find(AddressKey(entry->address.ip, entry->address.port)));
  if (entry->status == STATUS_BANNED) {
    UnindexBan(entry);
  } else {
    LeaveIp(entry);
  }
  --count_;
  learned_ -= entry->origin != 0 ? 1 : 0;
  ++changes_;
  ++members_;

  if (announce && entry->status == STATUS_ONLINE) {
    long minutes = static_cast<long>(static_cast<Tick>(platform::Ticks() - entry->firstHeard) / 60000u);
    LogMessage(log, "Server %s:%ld offline: minutes online %ld", platform::AddressText(entry->address.ip).c_str(),
               PortHost(entry->address), minutes);
  }
  Free(entry);
}

void ServerList::Expire(Tick now, uint32_t timeout) {
  // The least recently heard entries are the stale ones; they leave in list
  // order, head first, each with its offline line.
  // An entry's place is never later than its lastHeard, so the walk stops
  // at the first placed within `timeout`; the entries before it heard
  // again since they were placed go where lastHeard says.
  lastTimeout_ = timeout;
  expired_.clear();
  late_.clear();
  for (ServerEntry* e = heardHead_; e != nullptr && static_cast<Tick>(now - e->placed) > timeout; e = e->heardNext) {
    (static_cast<Tick>(now - e->lastHeard) > timeout ? expired_ : late_).push_back(e);
  }
  for (ServerEntry* e : late_) Settle(e);
  late_.clear();
  if (expired_.empty()) return;
  std::sort(expired_.begin(), expired_.end(), [](const ServerEntry* a, const ServerEntry* b) {
    return static_cast<int32_t>(a->sequence - b->sequence) > 0;
  });
  for (ServerEntry* e : expired_) {
    if (notesExpiries) {
      NoteServerEvent(e->address, expiryKind, static_cast<int32_t>(static_cast<Tick>(now - e->lastHeard) / 1000));
    }
    RemoveEntry(e);
  }
  expired_.clear();
}

bool ServerList::RemoveIfBanned(ServerEntry* entry, const ServerList& bans, LogChannel& log) {
  ServerAddress pattern;
  if (!bans.CoveringPattern(entry->address, &pattern)) return false;
  NoteServerEvent(entry->address, EventKind::kDroppedByBan, 0, PatternText(pattern).c_str());
  if (droppedByBan) droppedByBan(*entry);
  RemoveEntry(entry, log);
  return true;
}

bool ServerList::RemoveOldest() {
  if (heardHead_ == nullptr) return false;
  // Each entry settled here was left in place by one Touch before.
  while (heardHead_->placed != heardHead_->lastHeard) Settle(heardHead_);
  Remove(heardHead_, false);
  return true;
}

bool ServerList::TooManyFrom(const ServerAddress& address) const {
  uint32_t entries = EntriesFrom(address.ip);
  if (entries == 0 || static_cast<int64_t>(entries) < limit) return false;
  LogMessage(logChannel, "Too many servers from %s:%d", platform::AddressText(address.ip).c_str(),
             static_cast<int>(platform::NetToHost16(address.port)));
  return true;
}

bool ServerList::TooManyFromNetwork(const ServerAddress& address, int32_t networkLimit) const {
  if (networkLimit <= 0) return false;
  const IpCount* slot = netCounts_.Find(NetworkOf(address.ip));
  if (slot == nullptr || static_cast<int64_t>(slot->count) < networkLimit) return false;
  LogMessage(logChannel, "Too many servers from network %s/24 for %s:%d: %u listed (NETWORK_LIMIT %d)",
             platform::AddressText(NetworkOf(address.ip)).c_str(), platform::AddressText(address.ip).c_str(),
             static_cast<int>(platform::NetToHost16(address.port)), slot->count, static_cast<int>(networkLimit));
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> ServerList::TopNetworks(size_t count) const {
  std::vector<std::pair<uint32_t, uint32_t>> top;
  for (auto it = netsByCount_.begin(); it != netsByCount_.end() && top.size() < count; ++it) {
    top.emplace_back(it->second, UINT32_MAX - it->first);
  }
  return top;
}

bool ServerList::GetByIndex(int32_t index, ServerAddress* out) const {
  if (index < 0) return false;
  const ServerEntry* e = head_;
  for (int32_t i = 0; e != nullptr && i < index; ++i) e = e->next;
  if (e == nullptr) return false;
  out->port = e->address.port;
  out->ip = e->address.ip;
  return true;
}

void ServerList::Show() const {
  std::printf("\n");
  std::printf("id    name                           address          port\n");
  std::printf("----------------------------------------------------------\n");
  long number = 1;
  for (const ServerEntry* e = head_; e != nullptr; e = e->next, ++number) {
    std::printf("%-5ld %-30s %-16s %ld\n", number, e->name, platform::AddressText(e->address.ip).c_str(),
                PortHost(e->address));
  }
}
