#include "protocol/dispatch.h"

#include <algorithm>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/output.h"
#include "platform/watches.h"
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
uint8_t batch[BATCH][MAX_PACKET_SIZE];
platform::Ipv4Address senders[BATCH];
size_t lengths[BATCH];
int queued = 0;
int next = 0;

void HandleReceiveError(int error);

}  // namespace

bool DatagramsQueued() { return next < queued; }

namespace {

bool waitingInReceive = false;

void Receive(bool wait) {
  next = queued = 0;
  size_t size = std::min<size_t>(Settings.packetSize, MAX_PACKET_SIZE);
  int received = wait ? platform::ReceiveManyWaiting(sock, &batch[0][0], MAX_PACKET_SIZE, size, BATCH, senders, lengths)
                      : platform::ReceiveMany(sock, &batch[0][0], MAX_PACKET_SIZE, size, BATCH, senders, lengths);
  if (received >= 0) {
    queued = received;
    return;
  }
  int error = platform::LastError();
  // A wait that ended in a signal or at its limit is no error.
  if (wait && platform::IsInterruption(error)) return;
  HandleReceiveError(error);
}

}  // namespace

void WaitForDatagrams(int timeoutMs) {
  if (sock < 0 || next < queued) return;
  if (!waitingInReceive) {
    waitingInReceive = platform::WaitInReceive(sock, 1000);
    platform::AllowSignalsAnywhere();
  }
  if (platform::OutputPending()) {
    // Written out only when nothing waits, so a busy master writes its
    // output in large pieces.
    Receive(false);
    if (next < queued) return;
    platform::FlushOutput();
  }
  if (timeoutMs == 0) return;
  if (platform::WatchesNeedPolling()) {
    // A client of the control socket or the HTTP listener is being served:
    // its descriptors are watched with the socket's.
    platform::WaitWithWatches(sock, timeoutMs);
    return;
  }
  // Only listeners, which interrupt the receive with a signal.
  platform::TakeWaitLimit(timeoutMs);
  Receive(waitingInReceive);
  platform::TakeSignalWakes();
}

void DispatchDatagram() {
  if (sock < 0) return;
  if (next >= queued) Receive(false);
  if (next >= queued) return;
  int i = next++;
  peerAddr = senders[i];
  ServerAddress sender;
  sender.port = peerAddr.port;
  sender.ip = peerAddr.ip;
  HandleDatagram(batch[i], lengths[i], sender);
}

namespace {

void HandleReceiveError(int error) {
  if (platform::IsWouldBlock(error)) return;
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
  if (length < 2) {
    DropShort(sender, length);
    return;
  }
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
