#include "protocol/list_reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/output.h"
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
// allows: segmented where it will, else one by one from where that stopped;
// a packet that fails gets its two lines and the rest still go.
void SendPackets(int count) {
  int k = SendSegmentedToPeer(packets[0], PACKET_STRIDE, lengths, count);
  for (int i = 0; i < k; ++i) {
    ++stats.packetsSent;
    stats.bytesSent += lengths[i];
  }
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

// The list's entries as the wire carries them, newest first, kept until an
// entry comes or goes: a reply is then slices of it, and a query that is
// sent nothing costs no packing at all.
std::vector<uint8_t> encoded;
uint64_t encodedMembers = ~uint64_t{0};

const uint8_t* EncodedEntries() {
  if (encodedMembers != gameList.Members()) {
    encoded.resize(static_cast<size_t>(gameList.Count()) * ENTRY_SIZE);
    uint8_t* out = encoded.data();
    for (const ServerEntry* e = gameList.Head(); e != nullptr; e = e->next, out += ENTRY_SIZE) {
      WriteEntry(out, e->address.ip, e->address.port);
    }
    encodedMembers = gameList.Members();
  }
  return encoded.data();
}

// Where packet i (from 1) of a reply starts in the list and how many
// entries it carries, with the capacities of CountPackets.
struct Slice {
  size_t first = 0;
  size_t count = 0;
};

Slice PacketSlice(int i, size_t entries, int32_t capacity, int32_t headerLength) {
  int32_t onFirst = (capacity - headerLength) / static_cast<int32_t>(ENTRY_SIZE);
  auto firstRoom = static_cast<size_t>(onFirst < 0 ? 0 : onFirst);
  auto laterRoom = static_cast<size_t>(capacity) / ENTRY_SIZE;
  Slice slice;
  slice.first = i == 1 ? 0 : firstRoom + static_cast<size_t>(i - 2) * laterRoom;
  size_t room = i == 1 ? firstRoom : laterRoom;
  if (slice.first < entries) slice.count = std::min(room, entries - slice.first);
  if (slice.first > entries) slice.first = entries;
  return slice;
}

size_t PacketLength(int i, const Slice& slice, int32_t headerLength) {
  return LIST_OVERHEAD + (i == 1 ? static_cast<size_t>(headerLength) : 0) + slice.count * ENTRY_SIZE;
}

// The bytes of packets from..to together, without a walk over them: every
// packet has its overhead, packet 1 the master text, and the entries of
// packets 1..to are the first ones of the list.
size_t ReplyBytes(int from, int to, size_t entries, int32_t capacity, int32_t headerLength) {
  if (from == to) return PacketLength(from, PacketSlice(from, entries, capacity, headerLength), headerLength);
  Slice last = PacketSlice(to, entries, capacity, headerLength);
  size_t sent = last.first + last.count;
  return static_cast<size_t>(to) * LIST_OVERHEAD + static_cast<size_t>(headerLength) + sent * ENTRY_SIZE;
}

void BuildPacket(int built, int i, int total, const Slice& slice, int32_t headerLength, const uint8_t* query) {
  uint8_t* buffer = packets[built];
  PacketHeader header;
  header.type = MASTER_REPLY;
  header.packetNo = static_cast<uint8_t>(i);
  header.packetCount = static_cast<uint8_t>(total);
  header.masterId = Settings.masterId;
  WriteHeader(buffer, header);
  // The client's id goes back exactly as it came.
  buffer[KEY_OFFSET] = query[KEY_OFFSET];
  buffer[KEY_OFFSET + 1] = query[KEY_OFFSET + 1];
  // Only the first packet carries the master's name and message.
  uint8_t* countField = buffer + HEADER_SIZE + (i == 1 ? headerLength : 0);
  WriteBig16(countField, static_cast<uint16_t>(slice.count));
  if (slice.count > 0) {
    std::memcpy(countField + ENTRY_COUNT_SIZE, EncodedEntries() + slice.first * ENTRY_SIZE, slice.count * ENTRY_SIZE);
  }
  lengths[built] = PacketLength(i, slice, headerLength);
  numbers[built] = i;
}

}  // namespace

void HandleQuery(const uint8_t* data, size_t /*length*/, const ServerAddress& sender) {
  LogMessage(logChannel, "Query from %s:%ld, id = %ld", platform::AddressText(sender.ip).c_str(),
             static_cast<long>(platform::NetToHost16(sender.port)), static_cast<long>(ReadBig16(data + KEY_OFFSET)));
  gameList.Expire(platform::Ticks(), Settings.timeoutMs);

  int32_t headerLength = WriteMasterText(packets[0] + HEADER_SIZE);
  int32_t capacity = static_cast<int32_t>(Settings.packetSize) - static_cast<int32_t>(LIST_OVERHEAD);
  auto entries = static_cast<size_t>(gameList.Count());
  int total = CountPackets(gameList.Count(), ENTRY_SIZE, capacity, headerLength);
  int wanted = data[PACKET_NO_OFFSET];
  static const char* const SENDING = "   Sending %d packets out of %d\n";
  // A line for someone watching the console, not for a file or the journal.
  if (platform::OutputIsTerminal() && ConsoleLineAllowed(SENDING, 32))
    std::printf(SENDING, wanted == ALL_PACKETS ? total : wanted, total);

  // Every reply is cut from the head of the list, whatever an earlier reply
  // cut at the packet limit left behind; a packet number past the list, or
  // 0, is sent nothing.
  int from = wanted == ALL_PACKETS ? 1 : wanted;
  int to = wanted == ALL_PACKETS ? total : wanted;
  if (from < 1 || to > total) return;
  // The whole reply or nothing, weighed before anything is packed: a client
  // never gets a partial list, and a refused query costs no packing.
  size_t replyBytes = ReplyBytes(from, to, entries, capacity, headerLength);
  if (!TakeReplyBudget(sender.ip, replyBytes)) return;
  int built = 0;
  for (int i = from; i <= to; ++i, ++built) {
    BuildPacket(built, i, total, PacketSlice(i, entries, capacity, headerLength), headerLength, data);
  }
  ++stats.repliesSent;
  SendPackets(built);
}
