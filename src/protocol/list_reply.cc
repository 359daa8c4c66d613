#include "protocol/list_reply.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "protocol/reply_limit.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

int CountPackets(int32_t entries, int32_t entrySize, int32_t capacity, int32_t headerLength) {
  int32_t first = (capacity - headerLength) / entrySize;
  if (first < 0) first = 0;
  if (entries <= first) return 1;
  int32_t later = capacity / entrySize;
  int64_t packets = 1 + (static_cast<int64_t>(entries - first) + later - 1) / later;
  if (packets > MAX_PACKETS) {
    LogMessage(logChannel, "ERROR: Too many packets!");
    return MAX_PACKETS;
  }
  return static_cast<int>(packets);
}

int32_t WriteMasterText(uint8_t* out) {
  size_t nameLength = std::strlen(Settings.masterName);
  size_t motdLength = std::strlen(Settings.motd);
  out[0] = static_cast<uint8_t>(nameLength);
  std::memcpy(out + 1, Settings.masterName, nameLength);
  out[1 + nameLength] = static_cast<uint8_t>(motdLength);
  std::memcpy(out + 2 + nameLength, Settings.motd, motdLength);
  return static_cast<int32_t>(2 + nameLength + motdLength);
}

namespace {

// Room for the largest master text (2 + 31 + 255) beyond the packet size.
constexpr size_t PACKET_STRIDE = MAX_PACKET_SIZE + 512;
uint8_t packets[MAX_PACKETS][PACKET_STRIDE];
size_t lengths[MAX_PACKETS];
int numbers[MAX_PACKETS];

// Sends the built packets to peerAddr, as few system calls as the kernel
// allows; a packet that fails gets its two lines and the rest still go.
void SendPackets(int count) {
  int k = 0;
  while (k < count) {
    int sent = platform::SendMany(sock, packets[k], PACKET_STRIDE, lengths + k, count - k, peerAddr);
    for (int i = 0; i < sent; ++i) {
      ++stats.packetsSent;
      stats.bytesSent += lengths[k + i];
    }
    if (sent > 0) {
      k += sent;
      continue;
    }
    ++stats.sendErrors;
    std::printf("   Sent %d ret_val = %ld\n", numbers[k], -1L);
    std::printf(" error code : %d\n", platform::LastError());
    ++k;
  }
}

}  // namespace

void HandleQuery(const uint8_t* data, size_t /*length*/, const ServerAddress& sender) {
  LogMessage(logChannel, "Query from %s:%ld, id = %ld", platform::AddressText(sender.ip).c_str(),
             static_cast<long>(platform::NetToHost16(sender.port)), static_cast<long>(ReadBig16(data + 4)));
  gameList.Expire(platform::Ticks(), Settings.timeoutMs);

  int32_t headerLength = WriteMasterText(packets[0] + HEADER_SIZE);
  int32_t capacity = static_cast<int32_t>(Settings.packetSize) - 10;
  int total = CountPackets(gameList.Count(), ENTRY_SIZE, capacity, headerLength);
  int wanted = data[2];
  std::printf("   Sending %d packets out of %d\n", wanted == ALL_PACKETS ? total : wanted, total);

  // Every reply is packed from the head of the list, whatever an earlier
  // reply cut at the packet limit left behind.
  gameList.cursor = 0;
  int built = 0;
  for (int i = 1; i <= total; ++i) {
    uint8_t* buffer = packets[built];
    int32_t space = i == 1 ? capacity - headerLength : capacity;
    if (space < 0) space = 0;
    uint8_t* countField = buffer + HEADER_SIZE + headerLength;
    int32_t entries = 0;
    int32_t bytes = 0;
    // Packed for every packet, sent or not, so that the later packets start
    // at the right entry.
    gameList.FillBuffer(&entries, &bytes, countField + 2, space);
    if (wanted == ALL_PACKETS || wanted == i) {
      PacketHeader header;
      header.type = MASTER_REPLY;
      header.packetNo = static_cast<uint8_t>(i);
      header.packetCount = static_cast<uint8_t>(total);
      header.masterId = Settings.masterId;
      WriteHeader(buffer, header);
      // The client's id goes back exactly as it came.
      buffer[4] = data[4];
      buffer[5] = data[5];
      WriteBig16(countField, static_cast<uint16_t>(entries));
      lengths[built] = HEADER_SIZE + static_cast<size_t>(headerLength) + 2 + static_cast<size_t>(bytes);
      numbers[built] = i;
      ++built;
    }
    // Only the first packet carries the master's name and message.
    headerLength = 0;
  }
  if (built == 0) return;
  // The whole reply or nothing: a client never gets a partial list.
  size_t replyBytes = 0;
  for (int i = 0; i < built; ++i) replyBytes += lengths[i];
  if (!TakeReplyBudget(sender.ip, replyBytes)) return;
  ++stats.repliesSent;
  SendPackets(built);
}
