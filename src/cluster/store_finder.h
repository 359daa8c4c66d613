// Finding the store's primary, afresh on every connection. CLUSTER_STORE
// lists endpoints in order. Without a Sentinel group they are the store's
// own servers: each is tried in turn, and the first whose ROLE says it is
// the primary is used, so that a replica listed first is passed over.
// With one (CLUSTER_SENTINEL_MASTER), they are sentinels: each is asked
// in turn, with a short time-out, which address the group's primary has
// (SENTINEL get-master-addr-by-name), and that address is checked with
// ROLE before it is used; the sentinel that answered is asked first next
// time. AUTH (with CLUSTER_USER when set) goes to the store, never to a
// sentinel.
//
// Nothing here waits: each step is a command on a non-blocking link,
// served inside the master's wait, with a time-out of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/store_link.h"
#include "platform/ticks.h"

// A store with requirepass answers every command so until AUTH is sent.
inline constexpr const char* NO_PASSWORD = "it asks for a password: set CLUSTER_PASSWORD";

struct FinderPlan {
  std::vector<std::string> endpoints;
  std::string sentinelMaster;  // "": the endpoints are the store's servers
  std::string user;
  std::string password;
  // Only a ROLE of master will do: a store that does not know ROLE is not
  // taken at its word.
  bool strictRole = false;
};

enum class Found : uint8_t {
  kAsking,   // not yet: serve again by due()
  kPrimary,  // the link is open on the primary, authenticated
  kNone      // every endpoint failed: problem() says why
};

class StoreFinder {
 public:
  // What a link's fault means, said as the operator reads it.
  using Describe = std::string (*)(LinkFault fault, const std::string& detail);

  explicit StoreFinder(Describe describe) : describe_(describe) {}
  // Starts a search on `link`. With `askOnly` the sentinels are asked and
  // the address they give is the answer, with no look at the store: for
  // watching, on a link of its own, whether they have moved the primary.
  // A watching link stays open on the sentinel that answered.
  void Start(StoreLink* link, const FinderPlan& plan, bool askOnly = false);
  Found Serve();
  // Between searches: serves a watching link left open, so that its
  // closing is seen (and it is opened afresh on the next search).
  void Idle();
  // Ends a search, or a watch, and closes its link.
  void Stop();
  // The primary found (or, asking only, the address the sentinels give).
  const std::string& primary() const { return primary_; }
  const std::string& problem() const { return problem_; }
  platform::Tick due() const { return due_; }
  bool Searching() const { return searching_; }

 private:
  enum class Step : uint8_t { kAsk, kCheck };
  enum class Verdict : uint8_t { kWaiting, kFailed, kNamed, kPrimary };

  static void OnAuth(resp::Reply& reply, uint64_t self);
  static void OnRole(resp::Reply& reply, uint64_t self);
  static void OnAddress(resp::Reply& reply, uint64_t self);

  void Begin(size_t candidate);
  void Ask();
  void Check(const std::string& address);
  Found Next(const std::string& why);
  void Decide(Verdict verdict, const std::string& why);
  uint64_t Tag() const { return reinterpret_cast<uintptr_t>(this); }

  Describe describe_;
  StoreLink* link_ = nullptr;
  FinderPlan plan_;
  bool askOnly_ = false;
  bool searching_ = false;
  size_t first_ = 0;  // the sentinel asked first: the last that answered
  size_t tried_ = 0;  // endpoints tried in this search
  size_t at_ = 0;     // the endpoint in hand
  Step step_ = Step::kCheck;
  Verdict verdict_ = Verdict::kWaiting;
  std::string why_;
  std::string named_;  // the address a sentinel gave
  std::string primary_;
  std::string problem_;
  std::vector<std::string> failures_;
  platform::Tick due_ = 0;
};
