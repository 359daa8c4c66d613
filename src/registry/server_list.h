// The server registry: the verified game servers, the ban patterns and the
// servers awaiting their challenge, each a ServerList.
//
// A list keeps its entries newest first, as the console table and the reply
// packets show them. Beside that order it keeps a hash index by address, a
// count of entries per IPv4 address and the entries in the order they were
// last heard, and the entries of each IPv4 address chained together, so
// that finding, counting, expiring and packing cost the same at a thousand
// entries and at a million.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "platform/ticks.h"
#include "registry/probe_table.h"
#include "registry/server_address.h"
#include "registry/server_events.h"

using platform::Tick;

constexpr uint16_t STATUS_BANNED = 0;
constexpr uint16_t STATUS_ONLINE = 1;

struct ServerEntry {
  uint16_t status = 0;    // STATUS_BANNED, STATUS_ONLINE, or a challenge key
  uint8_t wrongKeys = 0;  // awaiting a challenge: wrong keys received so far
  // 0: verified by this master; else the number of the master in the
  // cluster that verified it (see cluster/).
  uint8_t origin = 0;
  Tick lastHeard = 0;
  ServerAddress address;
  Tick firstHeard = 0;
  uint32_t sequence = 0;  // order of adding; larger is nearer the head
  // Where the heard order has it: lastHeard when it was last placed there.
  // A list that orders lazily lets lastHeard run ahead of it.
  Tick placed = 0;
  char name[32] = "";
  ServerEntry* next = nullptr;  // toward older entries
  ServerEntry* prev = nullptr;
  ServerEntry* heardNext = nullptr;  // toward more recently heard entries
  ServerEntry* heardPrev = nullptr;
  // The other entries of the same IPv4 address (not in the ban list).
  ServerEntry* ipNext = nullptr;
  ServerEntry* ipPrev = nullptr;
};

class ServerList {
 public:
  // A list that never asks how many entries a /24 network has may leave
  // that count out: it costs a table as large as the list.
  explicit ServerList(bool countAddresses = true);
  ~ServerList();
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  // Frees every entry. `cursor` is left as it is.
  void Clear();
  int32_t Count() const { return count_; }

  // True when an entry has the address's ip and port, or a ban pattern
  // covers the address (ports play no part against patterns).
  bool Match(const ServerAddress& address) const;
  // The ban pattern that covers the address (the newest, when several
  // do), as `ip` with a bit per "*" octet in `reserved` (ports play no
  // part); false when none does. Found through the patterns' index.
  bool CoveringPattern(const ServerAddress& address, ServerAddress* pattern) const;
  // The entry with exactly this ip and port, whatever its status.
  ServerEntry* Find(const ServerAddress& address) const;
  // The newest entry from an IPv4 address (not a ban pattern); the others
  // follow through ipNext, newest first. Null when there is none.
  const ServerEntry* FirstFrom(uint32_t ip) const;

  // Adds at the head and logs the event, unless Match finds the address
  // already ("Error: Duplicate server" on standard output). `name` may be
  // null ("none"); it is cut to 31 characters. The line goes to `log`.
  void Add(const ServerAddress& address, Tick tick, const char* name, uint16_t status, LogChannel& log = logChannel);
  // The same without a line in the log or on standard output; false when
  // Match found the address already.
  bool AddQuietly(const ServerAddress& address, Tick tick, const char* name, uint16_t status);
  // Trades entries with `other`, in one step whatever their number; the
  // walks of this list stop as at Clear, the settings (limit, hooks) stay.
  // A ban list built beside the one in force takes its place so.
  void Swap(ServerList& other);
  // Makes room for `entries` ban patterns: a ban list filled a slice a
  // pass up to about that many never takes a pass to move its tables.
  void Reserve(size_t entries);
  // Lists, without a line in the log, a server another master verified:
  // its times as that master heard them, and its `origin`.
  ServerEntry* Learn(const ServerAddress& address, Tick firstHeard, Tick lastHeard, const char* name, uint8_t origin);
  // Refreshes an entry's lastHeard and status. On a list that orders
  // lazily, an entry heard again within half the last TIMEOUT of its place
  // keeps that place (no change to the heard order); Expire moves it when
  // it reaches it.
  void Touch(const ServerAddress& address, Tick tick, uint16_t status);
  // The same for an entry Find returned, without looking it up again.
  void Touch(ServerEntry* entry, Tick tick, uint16_t status);
  void RemoveAddress(const ServerAddress& address);
  // Unlinks and frees `entry`, logging its offline line to `log` when it
  // was online.
  void RemoveEntry(ServerEntry* entry, LogChannel& log = logChannel);
  // Removes every entry not heard for more than `timeout` ms, head first.
  // The same entries, in the same order, whether the list orders lazily
  // or not.
  void Expire(Tick now, uint32_t timeout);
  // Removes, as RemoveEntry does, an entry a pattern of `bans` covers,
  // noting it for `kalvorn-ctl why`: true when one did and it left.
  bool RemoveIfBanned(ServerEntry* entry, const ServerList& bans, LogChannel& log = logChannel);
  // The ban patterns held, whatever their order: equal digests, the same
  // patterns (but for a chance of 2^-64). Kept as patterns come and go.
  uint64_t BanDigest() const { return banDigest_; }
  // Removes the entry heard least recently, silently; false when empty.
  // Of several heard in the same millisecond, an exact list removes the
  // one heard first; a lazy one any of them.
  bool RemoveOldest();
  // True (and logged) when the address's ip already has `limit` entries.
  bool TooManyFrom(const ServerAddress& address) const;
  // True (and logged) when the address's /24 already has `networkLimit`
  // entries; never when it is 0.
  bool TooManyFromNetwork(const ServerAddress& address, int32_t networkLimit) const;
  // The /24 networks with the most entries, most first: (network, count).
  std::vector<std::pair<uint32_t, uint32_t>> TopNetworks(size_t count) const;
  // The entry at zero-based `index` from the head.
  bool GetByIndex(int32_t index, ServerAddress* out) const;
  // Prints the console table.
  void Show() const;

  // A listed server as a restart finds it again.
  struct SavedEntry {
    ServerAddress address;
    Tick lastHeard = 0;
    Tick firstHeard = 0;
    std::string name;
  };
  // Lists `saved` again without logging each: `saved` is head first, as the
  // list shows it, and keeps that order. Addresses already listed are
  // skipped. Returns the number listed.
  int32_t Restore(const std::vector<SavedEntry>& saved, Tick now);
  // Grows with every change to the list.
  uint64_t Changes() const { return changes_; }
  // Grows when an entry comes or goes, not when one is only refreshed: the
  // list as clients receive it is the same while this stands still.
  uint64_t Members() const { return members_; }

  // How many entries another master of a cluster verified (origin not 0),
  // kept as they come, go and change hands.
  int32_t Learned() const { return learned_; }
  // Sets an entry's origin, keeping that count.
  void SetOrigin(ServerEntry* entry, uint8_t origin);

  // The entry shown first.
  const ServerEntry* Head() const { return head_; }

  // A walk from the head over several passes, a slice at a time: `at` is
  // the next entry to visit. An entry that leaves before it is visited is
  // stepped over, and told to `leaving` first when it is set (a walk that
  // copies the list keeps it as it was asked for); entries added meanwhile
  // come before `at` and are not visited. Null once the walk is past the
  // tail (or the list cleared).
  struct Walk {
    const ServerEntry* at = nullptr;
    std::function<void(const ServerEntry&)> leaving;
    uint32_t firstUnseen = 0;  // the sequence the list gives next, at the start
    // Set when the list was cleared under the walk: a walk that must show
    // the list as it is then begins again.
    bool cut = false;
  };
  // Puts `walk` at the head and keeps it right until EndWalk.
  void BeginWalk(Walk* walk);
  void EndWalk(Walk* walk);

  // Where the reply in progress goes on: the entry after the last one
  // packed (cursor entries from the head). Nothing once that entry leaves.
  const ServerEntry* FillNext() const { return fillNext_; }
  void SetFillNext(const ServerEntry* next) { fillNext_ = next; }

  // Entries already packed in the reply in progress.
  int32_t cursor = 0;
  static constexpr int32_t DEFAULT_LIMIT = 15;
  int32_t limit = DEFAULT_LIMIT;
  // Whether Touch may leave an entry where it is in the heard order (see
  // Touch). Only the list's own work sees that order: which entries expire
  // and which is the oldest do not change.
  bool lazyHeardOrder = false;
  // Expiries are noted for `kalvorn-ctl why` as `expiryKind`: the game
  // list's as expired, the pending list's as unanswered challenges.
  bool notesExpiries = false;
  EventKind expiryKind = EventKind::kExpired;
  // Told of each entry a ban (by address or by name) drops, just before it
  // leaves: a cluster forgets its own such servers in the store too.
  std::function<void(const ServerEntry&)> droppedByBan;

 private:
  struct EntrySlotTraits {
    static bool Empty(ServerEntry* const& slot) { return slot == nullptr; }
    static uint64_t KeyOf(ServerEntry* const& slot) { return AddressKey(slot->address.ip, slot->address.port); }
  };
  struct IpCount {
    uint32_t ip = 0;
    uint32_t count = 0;
  };
  struct IpCountTraits {
    static bool Empty(const IpCount& slot) { return slot.count == 0; }
    static uint64_t KeyOf(const IpCount& slot) { return slot.ip; }
  };
  // An address's entries: how many, and the newest of their chain.
  struct IpChain {
    uint32_t ip = 0;
    uint32_t count = 0;
    ServerEntry* first = nullptr;
  };
  struct IpChainTraits {
    static bool Empty(const IpChain& slot) { return slot.count == 0; }
    static uint64_t KeyOf(const IpChain& slot) { return slot.ip; }
  };
  // Ban patterns by shape and address, wildcard octets as 255.
  struct BanSlot {
    uint64_t key = 0;
    uint32_t count = 0;
    uint32_t sequence = 0;  // the newest pattern's, of those with this key
  };
  struct BanSlotTraits {
    static bool Empty(const BanSlot& slot) { return slot.count == 0; }
    static uint64_t KeyOf(const BanSlot& slot) { return slot.key; }
  };

  void Remove(ServerEntry* entry, bool announce, LogChannel& log = logChannel);
  ServerEntry* Allocate();
  void Free(ServerEntry* entry);
  void PlaceByHeard(ServerEntry* entry);
  ServerEntry* HeardHint(Tick placed) const;
  void NoteLastOfSpan(ServerEntry* entry);
  void LinkAtHead(ServerEntry* entry);
  void UnlinkHeard(ServerEntry* entry);
  // Puts an entry whose lastHeard ran ahead of its place where lastHeard
  // says.
  void Settle(ServerEntry* entry);
  // Ban patterns are counted by shape, other entries by IPv4 address
  // (chained) and /24.
  void EnterIp(ServerEntry* entry);
  void LeaveIp(ServerEntry* entry);
  void CountNetwork(uint32_t ip, int delta);
  void IndexBan(const ServerEntry* entry);
  void TellWalks(ServerEntry* leaving);
  void UnindexBan(const ServerEntry* entry);
  uint32_t EntriesFrom(uint32_t ip) const;

  ServerEntry* head_ = nullptr;
  ServerEntry* heardHead_ = nullptr;       // least recently heard
  ServerEntry* heardTail_ = nullptr;       // most recently heard
  const ServerEntry* fillNext_ = nullptr;  // next entry a reply packs
  std::vector<Walk*> walks_;               // a few at most
  int32_t count_ = 0;
  int32_t bannedCount_ = 0;
  uint64_t banDigest_ = 0;
  int32_t learned_ = 0;
  bool countAddresses_ = true;
  uint32_t nextSequence_ = 0;
  uint64_t changes_ = 0;
  uint64_t members_ = 0;
  mutable ProbeTable<ServerEntry*, EntrySlotTraits> index_;
  mutable ProbeTable<IpChain, IpChainTraits> ipCounts_;
  // The same by /24: `ip` holds the network, its last octet 0.
  mutable ProbeTable<IpCount, IpCountTraits> netCounts_;
  // The same networks ordered by count, most first, then by address: the
  // busiest are read from its front, with no walk of every network.
  std::set<std::pair<uint32_t, uint32_t>> netsByCount_;  // (UINT32_MAX - count, network)
  mutable ProbeTable<BanSlot, BanSlotTraits> bans_;
  int32_t shapeCounts_[16] = {};
  std::vector<uint64_t> banFilter_;    // empty until the first pattern
  std::vector<ServerEntry*> expired_;  // scratch for Expire
  std::vector<ServerEntry*> late_;     // the same
  uint32_t lastTimeout_ = 0;           // the last Expire's
  // Where an entry heard out of order goes, found without walking the
  // heard order: the heard times are cut into spans of 64 ms, and a ring
  // of slots (8,192 spans, over eight minutes, more than TIMEOUT's
  // longest) keeps the last entry of each span in the heard order. A slot
  // is a hint: it is right when it is set, and placing checks and corrects
  // it, so a span that has none (two spans sharing a slot) costs a longer
  // walk, never a wrong order. Made on the first entry placed out of order.
  struct SpanSlot {
    uint32_t span = 0;
    ServerEntry* last = nullptr;
  };
  std::vector<SpanSlot> spans_;

  // Entries come from chunks, so a million of them cost no allocator
  // overhead each.
  std::vector<std::unique_ptr<ServerEntry[]>> chunks_;
  ServerEntry* freeEntries_ = nullptr;
};

extern ServerList gameList;
extern ServerList banList;
extern ServerList pendingList;
