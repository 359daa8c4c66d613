// The new primary as soon as it is one, not a second later. A sentinel
// names the new primary (SENTINEL get-master-addr-by-name) only at the end
// of its failover, up to a second after it made the replica a primary:
// it first waits for the replica's next INFO. But the sentinel that leads
// the failover says along the way which replica it chose, on channels
// anyone may subscribe to. So each sentinel is listened to, on a link of
// its own; an event naming a replica of this cluster's group makes that
// address a candidate, and its ROLE is asked every PROBE_MS (AUTH first,
// as for any store) for PROBE_FOR_MS. Once it says master, it is the
// primary: nothing is written to it before.
//
// A sentinel gains nothing by this it did not have: it could already name
// any address, and ROLE is still asked. A sentinel that refuses SUBSCRIBE
// is not listened to; the sentinels are still asked as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/resp.h"
#include "cluster/store_finder.h"
#include "cluster/store_link.h"
#include "platform/ticks.h"

namespace early {

// The channels listened to: each event names the chosen replica.
extern const std::vector<std::string> CHANNELS;

// The address ("a.b.c.d:port") a pushed message names as the new primary
// of `group`, or "" when it names none: another group, another channel, a
// shape or an address not ours. Pure.
std::string NamedPrimary(const resp::Reply& message, const std::string& group);

}  // namespace early

class EarlyPrimary {
 public:
  // Listens to the sentinels of `plan`; nothing without a group.
  void Start(const FinderPlan& plan);
  void Stop();
  // Serves the links and the probe; the candidate once its ROLE said
  // master, else "". An event naming `inUse` (the primary followed) is
  // not probed.
  std::string Serve(platform::Tick now, const std::string& inUse);
  // When Serve has something to do next, short of a link's news; false
  // when nothing is due.
  bool Due(platform::Tick* at) const {
    *at = due_;
    return hasDue_;
  }

 private:
  struct Ear {
    EarlyPrimary* owner = nullptr;
    StoreLink link;
    platform::Tick retryAt = 0;
    platform::Tick subscribedAt = 0;
    int pauseMs = 0;
    bool subscribed = false;
    bool refused = false;  // it refused SUBSCRIBE: not asked again
  };
  static void OnPushed(resp::Reply& reply, uint64_t ear);
  void Listen(Ear& ear, size_t index, platform::Tick now);
  void Lost(Ear& ear, platform::Tick now);
  std::string Probe(platform::Tick now);
  void Due(platform::Tick at);

  FinderPlan plan_;
  std::vector<std::unique_ptr<Ear>> ears_;
  std::string candidate_;
  platform::Tick probeUntil_ = 0;
  platform::Tick nextProbe_ = 0;
  StoreLink probeLink_;
  StoreFinder prober_{[](LinkFault, const std::string&) { return std::string(); }};
  platform::Tick due_ = 0;
  bool hasDue_ = false;
};
