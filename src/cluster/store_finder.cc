/*
 * Runs the search for the store's primary as a state machine over one StoreLink, without blocking.
 * Start picks the first endpoint, Begin and Check open the link and queue commands, and the reply
 * handlers settle a verdict through Decide. Serve, called again and again, turns that verdict into
 * a result, a further check or the next endpoint. Handlers only record what they learned and leave
 * the link alone, since they run inside its delivery. They get the finder back from the tag as a
 * raw address, so it must stay in place while commands are pending.
 */
#include "cluster/store_finder.h"

#include "cluster/records.h"
#include "text/printable.h"

namespace {

using platform::Tick;
using resp::Reply;

// A sentinel is asked with a short time-out, so that one down costs the
// search little; a store's ROLE gets longer, as it may lie across sites.
// A store named alone keeps the time-out any command has.
constexpr int ASK_MS = 500;
constexpr int CHECK_MS = 1000;
constexpr int ALONE_MS = 5000;

using platform::Reached;

// Gives "500 ms" for 500 and "5 s" for 5000; from a second up the division drops any fraction.
std::string NoAnswer(int ms) {
  return "no answer for " + (ms < 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s");
}

}  // namespace

void StoreFinder::Start(StoreLink* link, const FinderPlan& plan, bool askOnly) {
  // Worked out before plan_ is overwritten, because it compares the new plan with the old one. at_
  // == first_ holds when the link was left on the sentinel that answered last.
  bool sameAsking = askOnly && link == link_ && link->Connected() && at_ == first_ &&
                    plan.endpoints == plan_.endpoints && plan.sentinelMaster == plan_.sentinelMaster;
  link_ = link;
  plan_ = plan;
  askOnly_ = askOnly;
  searching_ = true;
  tried_ = 0;
  failures_.clear();
  problem_.clear();
  // Only sentinels keep their starting place between searches; a store's own servers are tried
  // from the head of the list. An index past the end of a shorter list goes back to 0. The plan
  // must name at least one endpoint, as Begin indexes it directly.
  if (plan_.sentinelMaster.empty() || first_ >= plan_.endpoints.size()) first_ = 0;
  if (sameAsking) {
    // The watching link is still open on the sentinel that answered last.
    step_ = Step::kAsk;
    verdict_ = Verdict::kWaiting;
    due_ = platform::Ticks() + ASK_MS;
    Ask();
    return;
  }
  Begin(first_);
}

void StoreFinder::Begin(size_t candidate) {
  at_ = candidate;
  if (plan_.sentinelMaster.empty()) return Check(plan_.endpoints[at_]);
  step_ = Step::kAsk;
  // The verdict has to be waiting before Open is tried, or Decide would ignore the failure. A
  // failed Open is only noted here; Serve moves on to the next endpoint.
  verdict_ = Verdict::kWaiting;
  due_ = platform::Ticks() + ASK_MS;
  if (!link_->Open(plan_.endpoints[at_])) return Decide(Verdict::kFailed, describe_(link_->fault(), link_->detail()));
  Ask();
}

void StoreFinder::Ask() {
  link_->Send({"SENTINEL", "get-master-addr-by-name", plan_.sentinelMaster}, Want::kArrayNilOrError, OnAddress, Tag());
}

void StoreFinder::Check(const std::string& address) {
  step_ = Step::kCheck;
  verdict_ = Verdict::kWaiting;
  bool alone = plan_.endpoints.size() == 1 && plan_.sentinelMaster.empty();
  due_ = platform::Ticks() + (alone ? ALONE_MS : CHECK_MS);
  if (!link_->Open(address)) return Decide(Verdict::kFailed, describe_(link_->fault(), link_->detail()));
  // AUTH and ROLE are queued together without waiting between them. Replies come back in order, so
  // a refused AUTH is decided first and its reason stands over the NOAUTH that ROLE may then draw.
  if (!plan_.user.empty()) {
    link_->Send({"AUTH", plan_.user, plan_.password}, Want::kStatusOrError, OnAuth, Tag());
  } else if (!plan_.password.empty()) {
    link_->Send({"AUTH", plan_.password}, Want::kStatusOrError, OnAuth, Tag());
  }
  link_->Send({"ROLE"}, Want::kAny, OnRole, Tag());
}

void StoreFinder::Decide(Verdict verdict, const std::string& why) {
  if (verdict_ != Verdict::kWaiting) return;  // the first word stands
  verdict_ = verdict;
  why_ = why;
}

void StoreFinder::Idle() {
  // The result can be dropped: a link that fails closes itself, and the next Start then finds it
  // unconnected and opens it afresh.
  if (!searching_ && link_ != nullptr && link_->IsOpen()) link_->Serve();
}

// Leaves primary_ as it was, so the last address found can still be read.
void StoreFinder::Stop() {
  searching_ = false;
  if (link_ != nullptr) link_->Close();
}

Found StoreFinder::Serve() {
  if (!searching_) return Found::kNone;
  // Each turn settles one endpoint, or leaves one waiting: bounded by the
  // list, a sentinel and the address it gives for each.
  for (size_t turn = 0; turn <= 2 * plan_.endpoints.size(); ++turn) {
    if (verdict_ == Verdict::kWaiting) {
      bool alive = link_->Serve();
      // Asked again because the link's Serve may have run a handler that settled the verdict. Such
      // a verdict counts even when the link was lost in the same pass or the time has run out.
      if (verdict_ == Verdict::kWaiting) {
        bool alone = plan_.endpoints.size() == 1 && plan_.sentinelMaster.empty();
        int waited = step_ == Step::kAsk ? ASK_MS : alone ? ALONE_MS : CHECK_MS;
        if (!alive) {
          Decide(Verdict::kFailed, describe_(link_->fault(), link_->detail()));
        } else if (Reached(due_, platform::Ticks())) {
          Decide(Verdict::kFailed, NoAnswer(waited));
        } else {
          return Found::kAsking;
        }
      }
    }
    if (verdict_ == Verdict::kPrimary || (verdict_ == Verdict::kNamed && askOnly_)) {
      primary_ = plan_.sentinelMaster.empty() ? plan_.endpoints[at_] : named_;
      first_ = at_;
      searching_ = false;
      return Found::kPrimary;
    }
    // The sentinel is remembered as soon as it answers, even if the address it gave then fails its
    // check. Check reuses the same link, which closes the connection to the sentinel.
    if (verdict_ == Verdict::kNamed) {
      first_ = at_;
      Check(named_);
      continue;
    }
    if (Next(why_) == Found::kNone) return Found::kNone;
  }
  return Found::kAsking;
}

// The endpoint in hand failed: the next one, or the end of the search.
Found StoreFinder::Next(const std::string& why) {
  const std::string& endpoint = plan_.endpoints[at_];
  std::string label = endpoint;
  // Reads like "sentinel A named B: it is a replica", so the operator sees which of the two
  // failed.
  if (!plan_.sentinelMaster.empty()) {
    label = "sentinel " + endpoint + (step_ == Step::kCheck ? " named " + named_ : "");
  }
  failures_.push_back(label + ": " + why);
  // tried_ ends the search, not at_, because the walk wraps round: with three endpoints and a
  // start at 2 the order is 2, 0, 1.
  if (++tried_ < plan_.endpoints.size()) {
    Begin((at_ + 1) % plan_.endpoints.size());
    return Found::kAsking;
  }
  searching_ = false;
  link_->Close();
  if (plan_.endpoints.size() == 1 && plan_.sentinelMaster.empty()) {
    problem_ = why;  // one store, said as it always was
  } else {
    problem_ = "no primary found";
    for (size_t i = 0; i < failures_.size(); ++i) problem_ += (i == 0 ? ": " : "; ") + failures_[i];
  }
  return Found::kNone;
}

// Success decides nothing, as the reply to ROLE is still to come.
void StoreFinder::OnAuth(Reply& reply, uint64_t self) {
  auto* finder = reinterpret_cast<StoreFinder*>(self);
  if (reply.type != Reply::kError) return;
  bool none = reply.text.find("no password") != std::string::npos;
  finder->Decide(Verdict::kFailed, none ? "it asks for no password" : "it refused the password");
}

void StoreFinder::OnRole(Reply& reply, uint64_t self) {
  auto* finder = reinterpret_cast<StoreFinder*>(self);
  // Must come before the test for a missing array, or a plan without strictRole would take this
  // error for a primary.
  if (reply.type == Reply::kError && reply.text.starts_with("NOAUTH")) {
    return finder->Decide(Verdict::kFailed, NO_PASSWORD);
  }
  if (reply.type != Reply::kArray && !finder->plan_.strictRole) {
    // A proxy that does not know ROLE: taken at its word that it writes;
    // a refused write would send the master looking again.
    return finder->Decide(Verdict::kPrimary, "");
  }
  // With strictRole a reply that is no array lands here with no elements, gets an empty role and
  // is refused below.
  std::string role = !reply.elements.empty() && reply.elements[0].IsText() ? reply.elements[0].text : "";
  if (role == "master" || role == "primary") {
    return finder->Decide(Verdict::kPrimary, "");
  }
  if (role == "slave" || role == "replica") return finder->Decide(Verdict::kFailed, "it is a replica");
  if (role == "sentinel") return finder->Decide(Verdict::kFailed, "it is a sentinel: set CLUSTER_SENTINEL_MASTER");
  finder->Decide(Verdict::kFailed, "its ROLE is '" + PrintableAscii(role, records::SHOWN_BYTES) + "'");
}

void StoreFinder::OnAddress(Reply& reply, uint64_t self) {
  auto* finder = reinterpret_cast<StoreFinder*>(self);
  if (reply.type == Reply::kError) {
    return finder->Decide(Verdict::kFailed, "it refused SENTINEL: " + PrintableAscii(reply.text, records::SHOWN_BYTES));
  }
  if (reply.type == Reply::kNil) {
    return finder->Decide(Verdict::kFailed,
                          "it knows no master " + PrintableAscii(finder->plan_.sentinelMaster, records::SHOWN_BYTES));
  }
  ServerAddress address;
  std::string named = reply.elements.size() == 2 && reply.elements[0].IsText() && reply.elements[1].IsText()
                          ? reply.elements[0].text + ":" + reply.elements[1].text
                          : "";
  // StoreLink::Open also takes a local path, so what a sentinel names is held to address:port
  // before it is kept in named_.
  if (!records::ParseAddressPort(named, &address)) {
    return finder->Decide(Verdict::kFailed, "it names '" + PrintableAscii(named, records::SHOWN_BYTES) +
                                                "', not an IPv4 address:port, as the primary");
  }
  finder->named_ = named;
  finder->Decide(Verdict::kNamed, "");
}
