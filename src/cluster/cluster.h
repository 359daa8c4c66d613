// Several masters, one list: each master publishes the servers it verified
// itself to a shared Redis-protocol store (CLUSTER_STORE), learns the
// others' from it, and answers queries with the union. Expiry stays local,
// by last-heard time, so a master that dies takes its servers with it only
// when TIMEOUT has passed everywhere.
//
// Nothing waits on the store: the connection (store_link.h) is a
// non-blocking socket served inside the master's wait, and every reply is
// bounded and checked (resp.h, records.h) before anything of it is
// believed. While the store is away the master serves what it has and
// tries again with growing pauses. What is learned, and what is published
// again after a reconnect, is taken in slices so that the datagrams are
// served between them. The design is in docs/cluster.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/health.h"
#include "registry/server_list.h"

// The cluster is served by the loop, on its timer (whatever is due next)
// and when one of its links is ready. This has it look at its settings
// and its links on the loop's next turn: after a reading of the
// configuration (it connects, reconnects or disconnects as the settings
// say), or when a link has news.
void LookAtCluster();
void CloseCluster();

// From the wire: a server this master has just verified, and one it heard
// again. Learned servers are never published.
void ClusterVerified(const ServerEntry& entry);
void ClusterHeard(const ServerEntry& entry);
// A listed server a ban dropped: one this master verified leaves its hash
// in the store, so that no master catching up learns it back.
void ClusterDropped(const ServerEntry& entry);

// How the cluster stands, for status, /status.json, /metrics and the page.
enum class StoreState { kOff, kConnecting, kCatchingUp, kFollowing, kAway };
struct ClusterNode {
  std::string name;
  int64_t lastPublished = 0;  // epoch seconds, 0: not yet
};
struct ClusterView {
  StoreState state = StoreState::kOff;
  std::string store;    // as configured
  std::string primary;  // the endpoint in use, or used last; "": none yet
  std::string node;     // this master's name
  std::string problem;  // why it is away, while it is
  std::string twin;     // another live master with this one's name, said
  // The run-time ban table was full when a ban from another master came:
  // said once, until it has room again.
  bool banTableFull = false;  // BAN_TABLE_FULL
  std::vector<ClusterNode> nodes;
  uint64_t changesSent = 0;
  uint64_t changesReceived = 0;
  uint64_t changesRejected = 0;  // malformed, banned, or over a limit
  uint64_t reconnects = 0;
  uint64_t repliesRefused = 0;  // unsolicited, out of shape or past a bound
  uint64_t keysSkipped = 0;     // keys of another type or shape, skipped
  int64_t lagMs = -1;           // age of the newest change applied; -1: none yet
};
const ClusterView& Cluster();
inline constexpr const char* BAN_TABLE_FULL =
    "the run-time ban table is full (65536 bans): bans given on other masters are not taken until some are lifted";
// The other masters, by their beats: every one that beats, with or
// without servers.
const MasterHealth& ClusterMasters();
const char* StoreStateText(StoreState state);
// The name of the master that verified `entry`: this one's, or another's.
std::string OriginName(const ServerEntry& entry);
// The same for an origin as the list keeps it (0: this master).
std::string OriginNameOf(uint8_t origin);

// Moderation given here by an operator, shared with every master of the
// cluster (nothing while it is off): a ban or its lifting (`pattern` as
// given, `reason` possibly empty), and a listed server about to be
// removed. Given while the store is away, it is published on the
// catch-up; docs/cluster.md says what wins.
void ShareBan(bool byName, const std::string& pattern, const std::string& reason, bool lifted);
void ShareRemoval(const ServerEntry& entry);
// The removals this master holds for an address (every port, or `portHost`
// alone when it is not 0), given on any master: `why` tells of them across
// this master's restart, since a catch-up reads them back from the store.
// At most MAX_REMOVALS_SHOWN, found through the ledger's order, never a walk.
struct ClusterRemoval {
  uint16_t port = 0;  // host order
  int64_t ms = 0;     // epoch milliseconds
  std::string origin;
};
constexpr size_t MAX_REMOVALS_SHOWN = 64;
std::vector<ClusterRemoval> ClusterRemovalsAt(uint32_t ip, uint16_t portHost);
