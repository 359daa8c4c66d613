// The cluster's one connection to its store: a non-blocking socket served
// inside the master's wait, the commands in flight in order, and the
// replies framed and bounded by resp::Reader. Each command says what shape
// of reply it wants; a reply of another shape, a reply nobody asked for, or
// one past a bound ends the connection with a Fault: whatever follows it
// cannot be matched to a command any more.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cluster/resp.h"
#include "platform/event_loop.h"

enum class Want : uint8_t {
  kInteger,
  kString,         // a bulk string (XADD's id)
  kStringOrNil,    // GET
  kArray,          // ZRANGEBYSCORE, XREVRANGE, HSCAN
  kArrayOrNil,     // XREAD
  kStatusOrError,  // AUTH, SET: the caller reads the error itself
  kArrayOrError,   // a key's reads: a key of another type is skipped
  kStringNilOrError,
  kIntegerOrError,   // a write to a key that may be of another type
  kArrayNilOrError,  // a sentinel's answer: an address, none, or an error
  kAny               // ROLE: a store that does not know it may answer anything
};

enum class LinkFault : uint8_t {
  kNone,
  kConnect,      // the connection could not be made
  kClosed,       // the store closed it
  kLost,         // a read or write failed
  kUnsolicited,  // a reply with no command waiting for it
  kShape,        // a reply of a shape its command does not have
  kTooLarge,     // a reply past a bound
  kMalformed,    // bytes that are not the protocol
  kRefused,      // an error reply to a command that wants none
  kBehind        // too much waiting to be sent or answered
};

class StoreLink {
 public:
  using Handler = void (*)(resp::Reply& reply, uint64_t tag);

  // Told when a link's socket is ready, by the loop: whoever serves the
  // links (the cluster) does so on the loop's next turn.
  static void (*whenReady)();

  ~StoreLink() { Close(); }
  // Starts connecting to "a.b.c.d:port" or a socket path; false with
  // fault() set when it failed at once.
  bool Open(const std::string& endpoint);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool Connected() const { return connected_; }
  // Queues a command; `done` (may be null) gets its reply.
  void Send(const std::vector<std::string>& args, Want want, Handler done = nullptr, uint64_t tag = 0);
  size_t InFlight() const { return pending_.size(); }
  // Turns the link into a subscription: SUBSCRIBE `channels`, and from
  // then on every reply (the acknowledgements, the messages pushed, an
  // error) goes to `pushed`, in order. Nothing else is sent on it.
  void Subscribe(const std::vector<std::string>& channels, Handler pushed, uint64_t tag);
  // Writes what is queued as far as the socket takes it now, waiting for
  // nothing: for a last word before the link is closed.
  void Flush() {
    if (fd_ >= 0 && connected_) WriteOut();
  }
  // Serves what the wait found ready; false once the link has failed
  // (fault() and detail() say why; the socket is closed by then).
  bool Serve();
  LinkFault fault() const { return fault_; }
  // What went with the fault: the command, the system's error, or the
  // store's error text (already made printable).
  const std::string& detail() const { return detail_; }
  // Replies refused (unsolicited, out of shape, past a bound) since start.
  uint64_t refused() const { return refused_; }

 private:
  struct Pending {
    Want want;
    Handler done;
    uint64_t tag;
    std::string command;  // its first word, for what is said
  };
  bool Fail(LinkFault fault, const std::string& detail);
  bool WriteOut();
  bool ReadIn();
  bool Deliver(resp::Reply& reply);

  int fd_ = -1;
  bool connected_ = false;
  platform::Watch watch_;
  std::string out_;
  size_t outSent_ = 0;
  std::deque<Pending> pending_;
  Handler pushed_ = nullptr;  // set: a subscription
  uint64_t pushedTag_ = 0;
  resp::Reader reader_;
  LinkFault fault_ = LinkFault::kNone;
  std::string detail_;
  uint64_t refused_ = 0;
};
