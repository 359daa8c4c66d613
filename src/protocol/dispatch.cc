/*
 * Takes received datagrams from a batch and routes them by type. DispatchDatagram refills the
 * batch once it is empty, deals with a receive error, then passes one datagram to HandleDatagram,
 * which screens it and calls its handler. The batch is shared with the event loop, and the sender
 * is also kept in peerAddr for the replies.
 */
#include "protocol/dispatch.h"

#include <algorithm>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/fatal.h"
#include "protocol/admission.h"
#include "protocol/list_reply.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

void DropShort(const ServerAddress& sender, size_t length) {
  ++stats.droppedShort;
  LogMessage(logChannel, "Ignoring message from %s:%ld: too short (%ld bytes)",
             platform::AddressText(sender.ip).c_str(), static_cast<long>(platform::NetToHost16(sender.port)),
             static_cast<long>(length));
}

}  // namespace

namespace {

constexpr int BATCH = 64;
uint8_t buffers[BATCH][MAX_PACKET_SIZE];
platform::Ipv4Address senders[BATCH];
size_t lengths[BATCH];
platform::DatagramBatch batch{-1, &buffers[0][0], MAX_PACKET_SIZE, 0, BATCH, senders, lengths};

void HandleReceiveError(int error);

}  // namespace

void AttachDatagramsToLoop() {
  batch.fd = sock;
  // Whatever was still queued from an earlier socket is discarded.
  batch.count = batch.next = 0;
  batch.size = std::min<size_t>(Settings.packetSize, MAX_PACKET_SIZE);
  platform::SetDatagramBatch(sock >= 0 ? &batch : nullptr);
}

void DispatchDatagram() {
  if (sock < 0) return;
  if (batch.fd != sock) AttachDatagramsToLoop();
  // A reload may have changed it; the loop's own receive uses it too.
  batch.size = std::min<size_t>(Settings.packetSize, MAX_PACKET_SIZE);
  // Queued datagrams are used up before the socket is read again, since a refill reuses the same
  // buffers.
  if (!batch.Queued() && batch.error == 0) platform::Refill(batch);
  if (batch.error != 0) {
    int error = batch.error;
    // Cleared first, else each later call would handle the same error again and never refill.
    batch.error = 0;
    HandleReceiveError(error);
  }
  if (!batch.Queued()) return;
  int i = batch.next++;
  // Set before the handler runs, because a list reply is sent to peerAddr, not to the sender
  // passed along.
  peerAddr = senders[i];
  ServerAddress sender;
  sender.port = peerAddr.port;
  sender.ip = peerAddr.ip;
  HandleDatagram(buffers[i], lengths[i], sender);
}

namespace {

void HandleReceiveError(int error) {
  if (platform::IsWouldBlock(error) || platform::IsInterruption(error)) return;
  if (platform::IsTransientReceiveError(error)) {
    // Caused by a peer (an ICMP error for an earlier send) or a passing
    // shortage: the socket is sound, so serving goes on.
    LogMessage(logChannel, "Function recvfrom failure, error: %d (ignored)", error);
    return;
  }
  platform::ExitFatally("Function recvfrom failure, error: %d\n", error);
}

}  // namespace

void HandleDatagram(const uint8_t* data, size_t length, const ServerAddress& sender) {
  ++stats.received;
  if (banList.Match(sender)) {
    ++stats.droppedBanned;
    LogMessage(logChannel, "Ignoring message from banned server %s", platform::AddressText(sender.ip).c_str());
    return;
  }
  if (length == 0) {
    DropShort(sender, length);
    return;
  }
  if (data[0] != PROTOCOL_VERSION) {
    ++stats.droppedVersion;
    LogMessage(logChannel, "Ignoring message: Invalid version %d", data[0]);
    return;
  }
  // A single byte with a wrong version was already counted as a version drop, so only one with the
  // right version is short here.
  if (length < 2) {
    DropShort(sender, length);
    return;
  }
  // A break leads to DropShort below. The length checks must stay ahead of the calls: HandleQuery
  // and HandleGameReply read fixed offsets without checking them.
  switch (data[1]) {
    case QUERY:
      if (length < MIN_QUERY_SIZE) break;
      ++stats.queries;
      HandleQuery(data, length, sender);
      return;
    case GAMESVR_REPLY:
      if (length < MIN_GAMESVR_REPLY_SIZE) break;
      ++stats.gameReplies;
      HandleGameReply(data, length, sender);
      return;
    // Needs no minimum length, as the handler uses only the sender.
    case HEARTBEAT:
      ++stats.heartbeats;
      HandleHeartbeat(data, length, sender);
      return;
    case SILENT_TYPE:
      ++stats.silent;
      return;
    default:
      ++stats.droppedUnknown;
      LogMessage(logChannel, "Unknown message %ld recvfrom %ld\n", static_cast<long>(data[1]),
                 static_cast<long>(platform::NetToHost16(sender.port)));
      return;
  }
  DropShort(sender, length);
}
