#include "protocol/dispatch.h"

#include <algorithm>

#include "config/settings.h"
#include "log/event_log.h"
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

void DispatchDatagram() {
  if (sock < 0) return;
  uint8_t buffer[MAX_PACKET_SIZE];
  size_t size = std::min<size_t>(Settings.packetSize, sizeof buffer);
  long received = platform::ReceiveFrom(sock, buffer, size, &peerAddr);
  if (received < 0) {
    int error = platform::LastError();
    if (platform::IsWouldBlock(error)) return;
    if (platform::IsTransientReceiveError(error)) {
      // Caused by a peer (an ICMP error for an earlier send) or a passing
      // shortage: the socket is sound, so serving goes on.
      ++stats.receiveErrors;
      LogMessage(logChannel, "Function recvfrom failure, error: %d (ignored)", error);
      return;
    }
    FatalSocketError("Function recvfrom failure, error: %d\n", error);
  }
  ServerAddress sender;
  sender.port = peerAddr.port;
  sender.ip = peerAddr.ip;
  HandleDatagram(buffer, static_cast<size_t>(received), sender);
}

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
