#include "cluster/store_link.h"

#include "cluster/records.h"
#include "platform/files.h"
#include "platform/stream_socket.h"
#include "text/printable.h"

namespace {

// What may wait, to be sent or answered, before the store is taken to be
// too far behind: far beyond a second of publishing at full load.
constexpr size_t MAX_OUT_BYTES = 16u << 20;
constexpr size_t MAX_IN_FLIGHT = 200000;
// Read at most this much a pass, so that a fast store cannot hold the
// datagrams up.
constexpr size_t READ_CHUNK = 65536;
// With READ_CHUNK this caps a pass at 256 KB.
constexpr int READS_A_PASS = 4;

// An oversized string stands where a string is wanted, for the command's
// reader to refuse as it refuses any string it cannot parse.
bool Fits(const resp::Reply& reply, Want want) {
  using T = resp::Reply;
  bool string = reply.type == T::kString || reply.type == T::kOversized;
  switch (want) {
    case Want::kInteger:
      return reply.type == T::kInteger;
    case Want::kString:
      return string;
    case Want::kStringOrNil:
      return string || reply.type == T::kNil;
    case Want::kArray:
      return reply.type == T::kArray;
    case Want::kArrayOrNil:
      return reply.type == T::kArray || reply.type == T::kNil;
    case Want::kStatusOrError:
      return reply.type == T::kStatus || reply.type == T::kError;
    case Want::kArrayOrError:
      return reply.type == T::kArray || reply.type == T::kError;
    case Want::kStringNilOrError:
      return string || reply.type == T::kNil || reply.type == T::kError;
    case Want::kIntegerOrError:
      return reply.type == T::kInteger || reply.type == T::kError;
    case Want::kArrayNilOrError:
      return reply.type == T::kArray || reply.type == T::kNil || reply.type == T::kError;
    case Want::kAny:
      return true;
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new Want is not handled.
  return false;
}

}  // namespace

void (*StoreLink::whenReady)() = nullptr;

bool StoreLink::Open(const std::string& endpoint) {
  Close();
  fault_ = LinkFault::kNone;
  detail_.clear();
  if (!endpoint.empty() && endpoint[0] == '/') {
    fd_ = platform::StartConnectLocal(endpoint);
  } else {
    ServerAddress address;
    if (!records::ParseAddressPort(endpoint, &address)) return Fail(LinkFault::kConnect, "not an address");
    fd_ = platform::StartConnectTcp(address.ip, static_cast<uint16_t>((address.port >> 8) | (address.port << 8)));
  }
  if (fd_ < 0) return Fail(LinkFault::kConnect, platform::ErrorText(platform::LastStreamError()));
  // The loop clears the mark before serving the watch; it is put back for
  // Serve, which the cluster's next turn calls.
  watch_ = platform::Watch{.fd = fd_, .wantRead = true, .wantWrite = true, .serve = [](platform::Watch& ready) {
                             ready.ready = true;
                             if (whenReady != nullptr) whenReady();
                           }};
  platform::AddWatch(&watch_);
  return true;
}

void StoreLink::Close() {
  if (fd_ >= 0) {
    // The watch goes first, so that no closed descriptor is left being watched.
    platform::RemoveWatch(&watch_);
    platform::CloseStream(fd_);
  }
  fd_ = -1;
  connected_ = false;
  out_.clear();
  outSent_ = 0;
  pending_.clear();
  pushed_ = nullptr;
  reader_.Reset();
}

// Counts in refused_ only replies that broke the protocol or did not fit the command, not network
// faults or errors the store sent. The fault is set after Close and outlives it, so the owner can
// still read the reason. The result is false so that callers can return it directly.
bool StoreLink::Fail(LinkFault fault, const std::string& detail) {
  if (fault == LinkFault::kUnsolicited || fault == LinkFault::kShape || fault == LinkFault::kTooLarge ||
      fault == LinkFault::kMalformed) {
    ++refused_;
  }
  Close();
  fault_ = fault;
  detail_ = detail;
  return false;
}

// On a closed link the command is dropped and its handler never runs. Only args[0] is kept for
// fault texts, so a password given to AUTH is not copied into them.
void StoreLink::Send(const std::vector<std::string>& args, Want want, Handler done, uint64_t tag) {
  if (fd_ < 0) return;
  out_ += resp::Encode(args);
  pending_.push_back(Pending{want, done, tag, args.empty() ? std::string() : args[0]});
  watch_.wantWrite = true;
  // Serve takes a ready watch as the end of the connect, so before that the flag must not be
  // forced.
  if (connected_) watch_.ready = true;  // a write is usually possible at once
}

// Adds nothing to pending_: from here each reply goes to `pushed`, the confirmations of the
// subscription included, and so would the answer to a command still pending.
void StoreLink::Subscribe(const std::vector<std::string>& channels, Handler pushed, uint64_t tag) {
  if (fd_ < 0) return;
  std::vector<std::string> args{"SUBSCRIBE"};
  args.insert(args.end(), channels.begin(), channels.end());
  out_ += resp::Encode(args);
  pushed_ = pushed;
  pushedTag_ = tag;
  watch_.wantWrite = true;
  if (connected_) watch_.ready = true;
}

bool StoreLink::Serve() {
  if (fd_ < 0) return false;
  if (!watch_.ready) return true;
  // Cleared before the work, because ReadIn or a handler that sends may set it again for the next
  // pass.
  watch_.ready = false;
  if (!connected_) {
    int error = platform::ConnectionError(fd_);
    if (error != 0) return Fail(LinkFault::kConnect, platform::ErrorText(error));
    connected_ = true;
  }
  if (out_.size() - outSent_ > MAX_OUT_BYTES || pending_.size() > MAX_IN_FLIGHT) {
    return Fail(LinkFault::kBehind, "");
  }
  if (!WriteOut()) return false;
  return ReadIn();
}

// Sends from outSent_ on and empties out_ only when all of it has gone. If 60 of 100 bytes are
// taken, the next pass starts at byte 60.
bool StoreLink::WriteOut() {
  while (outSent_ < out_.size()) {
    long n = platform::WriteSome(fd_, out_.data() + outSent_, out_.size() - outSent_);
    if (n < 0) {
      int error = platform::LastStreamError();
      if (platform::StreamWouldBlock(error)) break;
      return Fail(LinkFault::kLost, platform::ErrorText(error));
    }
    outSent_ += static_cast<size_t>(n);
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  }
  // Left on with nothing to send, this would wake the wait at once each time, as an idle socket is
  // nearly always writable.
  watch_.wantWrite = !out_.empty();
  return true;
}

bool StoreLink::ReadIn() {
  char buffer[READ_CHUNK];
  for (int i = 0; i < READS_A_PASS; ++i) {
    long n = platform::ReadSome(fd_, buffer, sizeof buffer);
    if (n == 0) return Fail(LinkFault::kClosed, "");
    if (n < 0) {
      int error = platform::LastStreamError();
      if (platform::StreamWouldBlock(error)) return true;
      return Fail(LinkFault::kLost, platform::ErrorText(error));
    }
    reader_.Feed(buffer, static_cast<size_t>(n));
    resp::Reply reply;
    for (resp::Scan scan; (scan = reader_.Next(&reply)) != resp::Scan::kIncomplete;) {
      if (scan == resp::Scan::kTooLarge) return Fail(LinkFault::kTooLarge, "");
      if (scan == resp::Scan::kMalformed) return Fail(LinkFault::kMalformed, "");
      if (!Deliver(reply)) return false;
    }
    // A short read means the socket was most likely drained; the watch reports whatever comes
    // later.
    if (static_cast<size_t>(n) < sizeof buffer) return true;
  }
  watch_.ready = true;  // more may wait: the next pass goes on
  return true;
}

bool StoreLink::Deliver(resp::Reply& reply) {
  if (pushed_ != nullptr) {
    pushed_(reply, pushedTag_);
    // The handler may have closed the link, which also reset the reader; false stops ReadIn from
    // going on with it.
    return fd_ >= 0;
  }
  if (pending_.empty()) return Fail(LinkFault::kUnsolicited, "");
  // Copied and removed before the handler runs, since the handler may queue new commands or clear
  // the queue by closing the link.
  Pending waiting = pending_.front();
  pending_.pop_front();
  bool takesError = waiting.want == Want::kStatusOrError || waiting.want == Want::kArrayOrError ||
                    waiting.want == Want::kStringNilOrError || waiting.want == Want::kIntegerOrError ||
                    waiting.want == Want::kArrayNilOrError || waiting.want == Want::kAny;
  // Tested before Fits, so that an error is reported with the store's own words and not as a wrong
  // shape.
  if (reply.type == resp::Reply::kError && !takesError) {
    return Fail(LinkFault::kRefused, waiting.command + ": " + PrintableAscii(reply.text, records::SHOWN_BYTES));
  }
  if (!Fits(reply, waiting.want)) return Fail(LinkFault::kShape, waiting.command);
  if (waiting.done != nullptr) waiting.done(reply, waiting.tag);
  return fd_ >= 0;
}
