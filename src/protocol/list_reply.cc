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

bool FillBuffer(ServerList& list, int32_t* entryCount, int32_t* byteCount, uint8_t* destination, int32_t space) {
  *entryCount = 0;
  *byteCount = 0;
  if (list.Count() == 0) {
    list.cursor = 0;
    return false;
  }
  const ServerEntry* e = list.cursor == 0 ? list.Head() : list.FillNext();
  if (list.cursor < 0 || list.cursor >= list.Count() || e == nullptr) {
    std::printf("FillBuffer: invalid count %ld\n", static_cast<long>(list.cursor));
    list.cursor = 0;
    list.SetFillNext(nullptr);
    return false;
  }
  int32_t room = space / static_cast<int32_t>(ENTRY_SIZE);
  int32_t packed = 0;
  for (; e != nullptr && packed < room; e = e->next, ++packed, ++list.cursor) {
    WriteEntry(destination + ENTRY_SIZE * static_cast<size_t>(packed), e->address.ip, e->address.port);
  }
  *entryCount = packed;
  *byteCount = packed * static_cast<int32_t>(ENTRY_SIZE);
  list.SetFillNext(e);
  if (e != nullptr) return true;
  list.cursor = 0;
  return false;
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

// Room for the largest master text beyond the packet size.
constexpr size_t PACKET_STRIDE = MAX_PACKET_SIZE + MAX_MASTER_TEXT;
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
             static_cast<long>(platform::NetToHost16(sender.port)), static_cast<long>(ReadBig16(data + KEY_OFFSET)));
  gameList.Expire(platform::Ticks(), Settings.timeoutMs);

  int32_t headerLength = WriteMasterText(packets[0] + HEADER_SIZE);
  int32_t capacity = static_cast<int32_t>(Settings.packetSize) - static_cast<int32_t>(LIST_OVERHEAD);
  int total = CountPackets(gameList.Count(), ENTRY_SIZE, capacity, headerLength);
  int wanted = data[PACKET_NO_OFFSET];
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
    FillBuffer(gameList, &entries, &bytes, countField + ENTRY_COUNT_SIZE, space);
    if (wanted == ALL_PACKETS || wanted == i) {
      PacketHeader header;
      header.type = MASTER_REPLY;
      header.packetNo = static_cast<uint8_t>(i);
      header.packetCount = static_cast<uint8_t>(total);
      header.masterId = Settings.masterId;
      WriteHeader(buffer, header);
      // The client's id goes back exactly as it came.
      buffer[KEY_OFFSET] = data[KEY_OFFSET];
      buffer[KEY_OFFSET + 1] = data[KEY_OFFSET + 1];
      WriteBig16(countField, static_cast<uint16_t>(entries));
      lengths[built] = LIST_OVERHEAD + static_cast<size_t>(headerLength) + static_cast<size_t>(bytes);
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
