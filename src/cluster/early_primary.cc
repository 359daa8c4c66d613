#include "cluster/early_primary.h"

#include <algorithm>

#include "cluster/records.h"

namespace {

using platform::Tick;
using resp::Reply;

// Between questions to the candidate: the replica answers ROLE "master"
// from the moment the sentinel's SLAVEOF NO ONE is done.
constexpr int PROBE_MS = 100;
// How long a candidate is asked after the last event naming it: a
// sentinel's failover-timeout (10 s in docs/cluster.md) bounds the wait
// for the promotion itself.
constexpr int PROBE_FOR_MS = 10000;
// A sentinel that cannot be listened to is tried again as a failed
// connection is: 1 s, doubling to 30 s, the pause forgotten once a
// subscription has stood for PROVEN_MS.
constexpr int FIRST_RETRY_MS = 1000;
constexpr int LAST_RETRY_MS = 30000;
constexpr int PROVEN_MS = 2000;
constexpr int ACK_MS = 1000;  // for the connection and SUBSCRIBE's answer
// The longest event of ours is under 128 bytes: a replica's name, address
// and port, a group of 31 and the old primary's address and port.
constexpr size_t MAX_EVENT_BYTES = 256;
constexpr size_t MOST_WORDS = 8;

using platform::Reached;

// Up to one word past MOST_WORDS, so that a longer payload is seen.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size() && words.size() <= MOST_WORDS;) {
    size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string Address(const std::string& ip, const std::string& port) {
  ServerAddress address;
  return records::ParseAddressPort(ip + ":" + port, &address) ? records::AddressPortText(address) : "";
}

}  // namespace

namespace early {

const std::vector<std::string> CHANNELS = {"+selected-slave", "+failover-state-wait-promotion", "+promoted-slave",
                                           "+switch-master"};

std::string NamedPrimary(const Reply& message, const std::string& group) {
  if (!message.IsArray(3)) return "";
  for (const Reply& part : message.elements) {
    if (part.type != Reply::kString) return "";
  }
  const std::string& channel = message.elements[1].text;
  const std::string& payload = message.elements[2].text;
  if (message.elements[0].text != "message" || payload.size() > MAX_EVENT_BYTES) return "";
  if (std::find(CHANNELS.begin(), CHANNELS.end(), channel) == CHANNELS.end()) return "";
  std::vector<std::string> words = Words(payload);
  // "GROUP OLD-IP OLD-PORT NEW-IP NEW-PORT"
  if (channel == "+switch-master") {
    return words.size() == 5 && words[0] == group ? Address(words[3], words[4]) : "";
  }
  // The replica chosen: "slave NAME IP PORT @ GROUP PRIMARY-IP PRIMARY-PORT".
  bool ours = words.size() == MOST_WORDS && (words[0] == "slave" || words[0] == "replica") && words[4] == "@" &&
              words[5] == group;
  return ours ? Address(words[2], words[3]) : "";
}

}  // namespace early

void EarlyPrimary::Start(const FinderPlan& plan) {
  Stop();
  plan_ = plan;
  if (plan.sentinelMaster.empty()) return;
  Tick now = platform::Ticks();
  for (size_t i = 0; i < plan.endpoints.size(); ++i) {
    auto ear = std::make_unique<Ear>();
    ear->owner = this;
    ear->retryAt = now;
    ears_.push_back(std::move(ear));
  }
}

void EarlyPrimary::Stop() {
  ears_.clear();  // each link closed as it goes
  candidate_.clear();
  prober_.Stop();
  probeLink_.Close();
  hasDue_ = false;
}

std::string EarlyPrimary::Serve(Tick now, const std::string& inUse) {
  hasDue_ = false;
  for (size_t i = 0; i < ears_.size(); ++i) Listen(*ears_[i], i, now);
  if (!candidate_.empty() && candidate_ == inUse) {
    candidate_.clear();
    prober_.Stop();
  }
  return candidate_.empty() ? std::string() : Probe(now);
}

void EarlyPrimary::Listen(Ear& ear, size_t index, Tick now) {
  if (ear.refused) return;
  if (ear.link.IsOpen()) {
    if (!ear.link.Serve()) return ear.refused ? void() : Lost(ear, now);
    if (ear.subscribed) return;
    Tick late = ear.subscribedAt + ACK_MS;  // opened then, while not yet subscribed
    return Reached(late, now) ? Lost(ear, now) : Due(late);
  }
  if (!Reached(ear.retryAt, now)) return Due(ear.retryAt);
  ear.subscribed = false;
  ear.subscribedAt = now;
  if (!ear.link.Open(plan_.endpoints[index])) return Lost(ear, now);
  ear.link.Subscribe(early::CHANNELS, OnPushed, reinterpret_cast<uintptr_t>(&ear));
  Due(now + ACK_MS);
}

void EarlyPrimary::Lost(Ear& ear, Tick now) {
  ear.link.Close();
  bool proven = ear.subscribed && Reached(ear.subscribedAt + PROVEN_MS, now);
  ear.pauseMs = proven ? FIRST_RETRY_MS : std::clamp(2 * ear.pauseMs, FIRST_RETRY_MS, LAST_RETRY_MS);
  ear.subscribed = false;
  ear.retryAt = now + static_cast<Tick>(ear.pauseMs);
  Due(ear.retryAt);
}

// A reply on a subscription: SUBSCRIBE's answers, then the events. An
// error is a sentinel that will not be listened to; anything else that
// names no primary of ours is passed over.
void EarlyPrimary::OnPushed(Reply& reply, uint64_t tag) {
  auto* ear = reinterpret_cast<Ear*>(tag);
  EarlyPrimary* self = ear->owner;
  if (reply.type == Reply::kError) {
    ear->refused = true;
    ear->link.Close();
    return;
  }
  if (reply.IsArray(3) && reply.elements[0].IsText() && reply.elements[0].text == "subscribe") {
    if (!ear->subscribed) ear->subscribedAt = platform::Ticks();
    ear->subscribed = true;
    return;
  }
  std::string named = early::NamedPrimary(reply, self->plan_.sentinelMaster);
  if (named.empty()) return;
  Tick now = platform::Ticks();
  if (named != self->candidate_) {
    self->prober_.Stop();
    self->candidate_ = named;
    // Asked at once, unless a question went out within PROBE_MS: events
    // naming one address after another are asked no faster.
    if (self->nextProbe_ - now > static_cast<Tick>(PROBE_MS)) self->nextProbe_ = now;
  }
  self->probeUntil_ = now + PROBE_FOR_MS;
}

// Asks the candidate its ROLE, one question at a time, PROBE_MS apart.
std::string EarlyPrimary::Probe(Tick now) {
  if (!prober_.Searching()) {
    if (Reached(probeUntil_, now)) {
      candidate_.clear();
      return "";
    }
    if (!Reached(nextProbe_, now)) {
      Due(nextProbe_);
      return "";
    }
    nextProbe_ = now + PROBE_MS;
    prober_.Start(&probeLink_, FinderPlan{{candidate_}, "", plan_.user, plan_.password, true});
  }
  Found found = prober_.Serve();
  if (found == Found::kAsking) {
    Due(prober_.due());
    return "";
  }
  probeLink_.Close();
  if (found == Found::kNone) {
    Due(nextProbe_);
    return "";
  }
  std::string primary = candidate_;
  candidate_.clear();
  return primary;
}

void EarlyPrimary::Due(Tick at) {
  if (!hasDue_ || static_cast<int32_t>(at - due_) < 0) due_ = at;
  hasDue_ = true;
}
