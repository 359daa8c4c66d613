/*
 * Exercises the master's handling of datagrams, from bytes in to bytes out. Tests on ProtocolTest
 * mostly send through loopback Peer sockets to masterPort, dispatch one datagram, then check the
 * reply bytes, the list counts and the log; others call HandleDatagram, CountPackets or FillBuffer
 * directly. A server gets listed in two steps: its heartbeat draws a challenge carrying a key, and
 * a GAMESVR_REPLY with that key moves it from pendingList to gameList. Queries then read gameList
 * back in numbered packets. Settings and both lists are globals shared with the code under test,
 * so they must be set before the traffic that depends on them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "config/settings.h"
#include "fakes/fakes.h"
#include "log/event_log.h"
#include "platform/udp.h"
#include "protocol/admission.h"
#include "protocol/dispatch.h"
#include "protocol/list_reply.h"
#include "protocol/stats.h"
#include "protocol/udp_endpoint.h"
#include "protocol/wire.h"
#include "registry/server_list.h"

namespace {

using Bytes = std::vector<uint8_t>;

ServerAddress Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t portHost) {
  ServerAddress address;
  address.ip = MakeIp(a, b, c, d);
  address.port = platform::HostToNet16(portHost);
  return address;
}

std::string PeerText(const Peer& peer) {
  return platform::AddressText(peer.Address().ip) + ":" + std::to_string(peer.PortHost());
}

class ProtocolTest : public MasterTest {
 protected:
  void SetUp() override {
    MasterTest::SetUp();
    masterPort = OpenMasterSocket();
  }

  // Sends `bytes` from `peer` and lets the master handle them.
  void Deliver(Peer& peer, const Bytes& bytes) {
    peer.SendTo(masterPort, bytes);
    DispatchOne();
  }

  // A heartbeat; returns the key of the challenge that comes back.
  uint16_t Heartbeat(Peer& peer) {
    // The key is bytes 4 and 5 of the challenge, high byte first. A challenge too short to hold it
    // yields 0, which the checks for a key of at least 4 catch.
    Deliver(peer, Datagram(HEARTBEAT));
    Bytes challenge = peer.Receive();
    EXPECT_EQ(challenge.size(), 17u);
    return challenge.size() < 6 ? 0 : ReadBig16(challenge.data() + 4);
  }

  void Admit(Peer& peer, const std::string& name) {
    uint16_t key = Heartbeat(peer);
    // The length 2 is needed because the second byte is NUL: without it the string would end after
    // the first byte and the name would start one byte early.
    Deliver(peer, Datagram(GAMESVR_REPLY, key, 0, std::string("\x01\x00", 2) + name + '\0'));
  }

  std::vector<Bytes> Query(Peer& client, uint8_t packetNo, uint16_t id = 0x0102) {
    Deliver(client, Datagram(QUERY, id, packetNo));
    return client.ReceiveAll(100);
  }

  uint16_t masterPort = 0;
};

TEST_F(ProtocolTest, AHeartbeatIsChallengedAndTheRightKeyListsTheServer) {
  Settings.masterId = 0xBEEF;
  Peer server("127.0.0.2");
  Deliver(server, Datagram(HEARTBEAT));
  Bytes challenge = server.Receive();
  ASSERT_EQ(challenge.size(), 17u);
  uint16_t key = ReadBig16(challenge.data() + 4);
  EXPECT_GE(key, 4);
  const uint8_t expected[] = {16, 3,   0,   0,   challenge[4], challenge[5], 0xBE, 0xEF, 1,
                              0,  's', '_', 'n', 'a',          'm',          'e',  0};
  EXPECT_EQ(challenge, Bytes(expected, expected + 17));
  EXPECT_EQ(pendingList.Count(), 1);

  // A wrong key leaves the server pending: the right key is still accepted in the next datagram,
  // without a new heartbeat.
  Deliver(server, Datagram(GAMESVR_REPLY, static_cast<uint16_t>(key + 1), 0, std::string("\0\0My server\0", 12)));
  EXPECT_EQ(gameList.Count(), 0);
  Deliver(server, Datagram(GAMESVR_REPLY, key, 0, std::string("\0\0My server\0", 12)));
  EXPECT_EQ(gameList.Count(), 1);
  EXPECT_EQ(pendingList.Count(), 0);
  EXPECT_STREQ(gameList.Head()->name, "My server");

  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Server " + PeerText(server) + " is being verified.",
                            "Error: Wrong verification key sent by server: " + PeerText(server),
                            "Server " + PeerText(server) + " online",
                        }));

  // A listed server's heartbeat only refreshes it: no new challenge.
  clock.Advance(5000);
  Deliver(server, Datagram(HEARTBEAT));
  EXPECT_TRUE(server.Receive(100).empty());
  EXPECT_EQ(gameList.Head()->lastHeard, clock.now);
}

TEST_F(ProtocolTest, ChallengeKeysDoNotFollowTheClock) {
  Peer server("127.0.0.2");
  std::set<uint16_t> keys;
  for (int i = 0; i < 8; ++i) keys.insert(Heartbeat(server));
  EXPECT_GT(keys.size(), 1u);  // the clock stood still throughout
  for (uint16_t key : keys) EXPECT_GE(key, 4);
  // Eight heartbeats leave one pending entry, so a repeat replaces the sender's key and adds no
  // row.
  EXPECT_EQ(pendingList.Count(), 1);
}

TEST_F(ProtocolTest, OnlyTheNewestKeyIsValid) {
  Peer server("127.0.0.2");
  // Fixes the next two keys so that the test can tell the superseded 1000 from the current 2000.
  // Answering with 1000 must neither list the server nor use up the entry that 2000 still needs.
  UseChallengeKeys({1000, 2000});
  uint16_t first = Heartbeat(server);
  uint16_t second = Heartbeat(server);
  ASSERT_EQ(first, 1000);
  ASSERT_EQ(second, 2000);
  Deliver(server, Datagram(GAMESVR_REPLY, first, 0, std::string("\0\0x", 3)));
  EXPECT_EQ(gameList.Count(), 0);
  Deliver(server, Datagram(GAMESVR_REPLY, second, 0, std::string("\0\0x", 3)));
  EXPECT_EQ(gameList.Count(), 1);
}

TEST_F(ProtocolTest, RepliesNobodyAskedForAreRefused) {
  Peer server("127.0.0.2");
  Deliver(server, Datagram(GAMESVR_REPLY, 77, 0, std::string("\0\0x", 3)));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Received unsolicited GAMESVR_REPLY"});

  // A challenge not answered within the time-out is void.
  uint16_t key = Heartbeat(server);
  clock.Advance(Settings.timeoutMs + 1);
  Deliver(server, Datagram(GAMESVR_REPLY, key, 0, std::string("\0\0x", 3)));
  EXPECT_EQ(gameList.Count(), 0);
  EXPECT_EQ(LogLines().back(), "Received unsolicited GAMESVR_REPLY");
}

TEST_F(ProtocolTest, NamesAreCutCleanedAndMayBeEmpty) {
  // The name starts after two leading bytes. Explicit lengths keep the NULs in the strings: in the
  // second case the third byte ends the name at once, so "Hidden" is not taken. ESC, BEL and DEL
  // each become '?', a missing terminator lets the name run to the end of the payload, and an
  // empty payload gives an empty name.
  static const struct {
    std::string payload;
    const char* name;
  } cases[] = {
      {std::string("\0\0", 2) + std::string(40, 'n') + '\0', "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {std::string("\0\0\0Hidden", 9), ""},
      {std::string("\0\0\x1b[2Jbell\x07\x7f", 12), "?[2Jbell??"},
      {std::string("\0\0unterminated", 14), "unterminated"},
      {"", ""},
      {std::string("\0\0", 2), ""},
  };
  gameList.limit = 100;
  int port = 0;
  for (const auto& c : cases) {
    Peer server("127.0.0.3");
    uint16_t key = Heartbeat(server);
    Deliver(server, Datagram(GAMESVR_REPLY, key, 0, c.payload));
    ASSERT_EQ(gameList.Count(), ++port) << c.name;
    EXPECT_STREQ(gameList.Head()->name, c.name);
  }
}

TEST_F(ProtocolTest, ThePerAddressLimitHoldsAtHeartbeatAndAtReply) {
  gameList.limit = 1;
  Peer first("127.0.0.4"), second("127.0.0.4"), third("127.0.0.4");
  // Both heartbeats are challenged although the limit is 1, because neither server is listed yet
  // and pending ones don't count. The limit is therefore applied again at the reply, where the
  // second is refused and its pending entry dropped.
  uint16_t key1 = Heartbeat(first);
  uint16_t key2 = Heartbeat(second);
  Deliver(first, Datagram(GAMESVR_REPLY, key1, 0, std::string("\0\0a", 3)));
  Deliver(second, Datagram(GAMESVR_REPLY, key2, 0, std::string("\0\0b", 3)));
  EXPECT_EQ(gameList.Count(), 1);
  EXPECT_EQ(pendingList.Count(), 0);
  EXPECT_EQ(LogLines().back(), "Too many servers from " + PeerText(second));

  Deliver(third, Datagram(HEARTBEAT));
  EXPECT_TRUE(third.Receive(100).empty());
  EXPECT_EQ(LogLines().back(), "Too many servers from " + PeerText(third));
}

TEST_F(ProtocolTest, AStaleServerGoesOfflineAndIsChallengedAgain) {
  Peer server("127.0.0.2");
  Admit(server, "old");
  clock.Advance(Settings.timeoutMs + 1);
  // The server's own heartbeat finds its entry stale: the old entry is logged offline and a new
  // challenge goes out, where a fresh entry would only be refreshed.
  uint16_t key = Heartbeat(server);
  EXPECT_GE(key, 4);
  std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Server " + PeerText(server) + " offline: minutes online 5");
  EXPECT_EQ(lines.back(), "Server " + PeerText(server) + " is being verified.");
}

TEST_F(ProtocolTest, PendingVerificationsAreBounded) {
  AcceptEverySend();
  logChannel.toFile = 0;
  for (uint32_t i = 0; i < MAX_PENDING + 100; ++i) {
    ServerAddress sender;
    sender.ip = MakeIp(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    sender.port = 0x1234;
    Bytes heartbeat = Datagram(HEARTBEAT);
    HandleDatagram(heartbeat.data(), heartbeat.size(), sender);
  }
  EXPECT_EQ(pendingList.Count(), MAX_PENDING);
  // The first sender, i = 0, is the one pushed out: a full list still takes new heartbeats and
  // gives up the oldest entry for them.
  ServerAddress oldest;
  oldest.ip = MakeIp(10, 0, 0, 0);
  oldest.port = 0x1234;
  EXPECT_FALSE(pendingList.Match(oldest));
}

TEST_F(ProtocolTest, ScreensEveryDatagramBeforeRouting) {
  banList.Add(
      [] {
        ServerAddress pattern;
        pattern.ip = MakeIp(10, 0, 0, 255);
        pattern.port = 4;
        pattern.reserved = 8;
        return pattern;
      }(),
      clock.now, nullptr, STATUS_BANNED);
  ServerAddress banned, other;
  banned.ip = MakeIp(10, 0, 0, 9);
  banned.port = platform::HostToNet16(2222);
  other.ip = MakeIp(10, 0, 1, 9);
  other.port = platform::HostToNet16(2222);
  // The cases pin the order of the checks: an empty datagram from the banned address is reported
  // as banned, not as too short. An unknown type writes two log lines, the second empty, and
  // SILENT_TYPE writes none.
  static const struct {
    Bytes bytes;
    bool fromBanned;
    std::vector<std::string> lines;
  } cases[] = {
      {Datagram(QUERY), true, {"Ignoring message from banned server 10.0.0.9"}},
      {Bytes{}, true, {"Ignoring message from banned server 10.0.0.9"}},
      {Datagram(HEARTBEAT, 0, 0, "", 15), false, {"Ignoring message: Invalid version 15"}},
      {Datagram(MASTER_REPLY), false, {"Unknown message 6 recvfrom 2222", ""}},
      {Datagram(200), false, {"Unknown message 200 recvfrom 2222", ""}},
      {Datagram(SILENT_TYPE), false, {}},
      {Bytes{}, false, {"Ignoring message from 10.0.1.9:2222: too short (0 bytes)"}},
      {Bytes{16}, false, {"Ignoring message from 10.0.1.9:2222: too short (1 bytes)"}},
      {Bytes{16, QUERY, 255, 0, 1}, false, {"Ignoring message from 10.0.1.9:2222: too short (5 bytes)"}},
      {Bytes{16, GAMESVR_REPLY, 0}, false, {"Ignoring message from 10.0.1.9:2222: too short (3 bytes)"}},
  };
  for (const auto& c : cases) {
    ClearLog();
    HandleDatagram(c.bytes.data(), c.bytes.size(), c.fromBanned ? banned : other);
    EXPECT_EQ(LogLines(), c.lines) << c.lines.size();
  }
  EXPECT_EQ(gameList.Count() + pendingList.Count(), 0);
}

TEST_F(ProtocolTest, AnEmptyListIsOnePacketWithTheMasterText) {
  Settings.masterId = 0x0A0B;
  std::strcpy(Settings.masterName, "Kal");
  std::strcpy(Settings.motd, "hi!");
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  std::string out = Stdout([&] { packets = Query(client, 255, 0xC0DE); });
  EXPECT_EQ(out, "   Sending 1 packets out of 1\n");
  ASSERT_EQ(packets.size(), 1u);
  // Eight header bytes, name and motd each behind a length byte, then a two-byte entry count: 8 +
  // 4 + 4 + 2 = 18. The query id 0xC0DE comes back high byte first and is logged in decimal,
  // 49374.
  const uint8_t expected[] = {16, 6, 1, 1, 0xC0, 0xDE, 0x0A, 0x0B, 3, 'K', 'a', 'l', 3, 'h', 'i', '!', 0, 0};
  EXPECT_EQ(packets[0], Bytes(expected, expected + sizeof expected));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Query from " + PeerText(client) + ", id = 49374"});
}

TEST_F(ProtocolTest, EntriesCarryTheAddressAndTheLowPortByteFirst) {
  ServerAddress a, b;
  a.ip = MakeIp(192, 168, 0, 1);
  a.port = platform::HostToNet16(2222);
  b.ip = MakeIp(10, 1, 2, 3);
  b.port = platform::HostToNet16(27960);
  gameList.Add(a, clock.now, "a", STATUS_ONLINE);
  gameList.Add(b, clock.now, "b", STATUS_ONLINE);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 1u);
  // b was added last and comes first, since new servers go to the head of the list. An entry is a
  // 6 for the bytes that follow, the address, then the port: 27960 is 0x6D38, sent as 0x38, 0x6D.
  // The entry count before them, 0, 2, has its high byte first.
  const uint8_t expected[] = {16, 6, 1, 1, 1,    2,    0, 0,   0,   0, 0, 2,    6,
                              10, 1, 2, 3, 0x38, 0x6D, 6, 192, 168, 0, 1, 0xAE, 0x08};
  EXPECT_EQ(packets[0], Bytes(expected, expected + sizeof expected));
}

TEST_F(ProtocolTest, CountPacketsFollowsTheCapacities) {
  // Entries take 7 bytes. Capacity 502 is 512 less 8 bytes of header and 2 of count; with 2 bytes
  // of master text it holds 71 entries, so 72 need a second packet. A text of 147 exceeds capacity
  // 118, so packet 1 holds no entries and one server already needs packet 2. At 16 entries each,
  // 255 packets hold 4080, and 4081 is capped at 255.
  static const struct {
    int32_t entries, capacity, header;
    int packets;
  } cases[] = {
      {0, 502, 2, 1},    {71, 502, 2, 1},     {72, 502, 2, 2},     {142, 502, 2, 2},
      {143, 502, 2, 3},  {0, 118, 147, 1},    {1, 118, 147, 2},    {16, 118, 147, 2},
      {17, 118, 147, 3}, {4080, 118, 2, 255}, {4081, 118, 2, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountPackets(c.entries, 7, c.capacity, c.header), c.packets) << c.entries << " " << c.capacity;
  }
}

TEST_F(ProtocolTest, FillBufferPacksInListOrderAndCarriesOn) {
  ServerList list;
  list.Add(Address(1, 2, 3, 4, 2222), clock.now, nullptr, STATUS_ONLINE);
  list.Add(Address(5, 6, 7, 8, 27960), clock.now, nullptr, STATUS_ONLINE);
  list.Add(Address(9, 10, 11, 12, 1), clock.now, nullptr, STATUS_ONLINE);
  uint8_t out[32] = {};
  int32_t entries = -1, bytes = -1;
  // Two entries take 14 bytes and a third would make 21, over the 20 allowed. True means that
  // entries remain; the cursor stops at 2, where the next call picks up.
  EXPECT_TRUE(FillBuffer(list, &entries, &bytes, out, 20));  // room for two
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(bytes, 14);
  const uint8_t firstTwo[] = {6, 9, 10, 11, 12, 1, 0, 6, 5, 6, 7, 8, 0x38, 0x6D};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 14), std::vector<uint8_t>(firstTwo, firstTwo + 14));
  EXPECT_EQ(list.cursor, 2);
  EXPECT_FALSE(FillBuffer(list, &entries, &bytes, out, 2000));
  const uint8_t last[] = {6, 1, 2, 3, 4, 0xAE, 0x08};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(last, last + 7));
  EXPECT_EQ(list.cursor, 0);

  // Valid cursors for three entries are 0 to 2. One past the end is reported and reset, and the
  // call yields no entries instead of walking off the list.
  list.cursor = 3;  // past the end
  EXPECT_EQ(Stdout([&] { EXPECT_FALSE(FillBuffer(list, &entries, &bytes, out, 2000)); }),
            "FillBuffer: invalid count 3\n");
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(list.cursor, 0);
}

class ReplyTest : public ProtocolTest {
 protected:
  void Fill(int servers) { ListServers(servers); }
};

TEST_F(ReplyTest, ALongListIsCutIntoNumberedPackets) {
  Fill(143);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 3u);
  int total = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i][2], i + 1);
    EXPECT_EQ(packets[i][3], 3);
    // Only packet 1 carries the master text, here two zero length bytes. The split is 71, 71 and
    // 1: packet 1 is 8 + 2 + 2 + 497 = 509 bytes, and one more entry would pass 512.
    size_t header = i == 0 ? 2 : 0;
    int entries = ListEntries(packets[i]);
    EXPECT_EQ(packets[i].size(), 8 + header + 2 + 7u * static_cast<size_t>(entries));
    EXPECT_LE(packets[i].size(), 512u);
    total += entries;
  }
  EXPECT_EQ(ListEntries(packets[0]), 71);
  EXPECT_EQ(ListEntries(packets[2]), 1);
  EXPECT_EQ(total, 143);
  // The last entry packed is the oldest server.
  EXPECT_EQ(Bytes(packets[2].end() - 7, packets[2].end()), (Bytes{6, 10, 0, 0, 1, 0x39, 0x6D}));
}

TEST_F(ReplyTest, AClientMayAskForOnePacket) {
  Fill(100);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  // The first number printed is the packet asked for, not how many were sent: one packet goes out
  // here. Numbers outside 1 to 2 print the line too but send nothing.
  EXPECT_EQ(Stdout([&] { packets = Query(client, 2); }), "   Sending 2 packets out of 2\n");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][2], 2);
  EXPECT_EQ(ListEntries(packets[0]), 29);  // no master text on packet 2

  EXPECT_EQ(Stdout([&] { packets = Query(client, 0); }), "   Sending 0 packets out of 2\n");
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(Stdout([&] { packets = Query(client, 3); }), "   Sending 3 packets out of 2\n");
  EXPECT_TRUE(packets.empty());
}

TEST_F(ReplyTest, AMasterTextLargerThanThePacketLeavesPacketOneWithoutEntries) {
  Settings.packetSize = 128;
  // Leaves the terminators to zero bytes already in the buffers. The text takes 1 + 31 + 1 + 114 =
  // 147 bytes and is sent whole, so packet 1 is 157 bytes, over the 128 set; entries start in
  // packet 2, 16 of them in its 118 bytes.
  std::memset(Settings.masterName, 'n', 31);
  std::memset(Settings.motd, 'm', 114);
  Fill(20);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].size(), 8u + 147 + 2);
  EXPECT_EQ(ListEntries(packets[0]), 0);
  EXPECT_EQ(ListEntries(packets[1]), 16);
  EXPECT_EQ(ListEntries(packets[2]), 4);
}

TEST_F(ReplyTest, AReplyIsCutAt255PacketsAndTheNextStartsAtTheHead) {
  Settings.packetSize = 128;
  Fill(4100);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 255u);
  EXPECT_EQ(packets.back()[2], 255);
  EXPECT_EQ(LogLines().back(), "ERROR: Too many packets!");
  // Entries of packet 1 start at byte 12: 8 of header, 2 of empty master text, 2 of count. The cut
  // reply stops 20 servers short of the end, and an equal first entry in the next one shows that
  // the cursor didn't stay there.
  Bytes firstEntry(packets[0].begin() + 12, packets[0].begin() + 19);

  Stdout([&] { packets = Query(client, 1); });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Bytes(packets[0].begin() + 12, packets[0].begin() + 19), firstEntry);
}

TEST_F(ProtocolTest, ADatagramLongerThanThePacketSizeIsCutNotFatal) {
  Peer server("127.0.0.2");
  Bytes big = Datagram(HEARTBEAT, 0, 0, std::string(3000, 'z'));
  Deliver(server, big);
  EXPECT_EQ(server.Receive().size(), 17u);
  EXPECT_EQ(pendingList.Count(), 1);
}

TEST_F(ProtocolTest, QueryGameServerSendsAKeylessRequestAndItsAnswerIsUnsolicited) {
  Peer server("127.0.0.2");
  QueryGameServer(server.Address());
  Bytes request = server.Receive();
  const uint8_t expected[] = {16, 3, 0, 0, 0, 0, 0, 0, 1, 0, 's', '_', 'n', 'a', 'm', 'e', 0};
  EXPECT_EQ(request, Bytes(expected, expected + 17));
  // QueryGameServer leaves no pending entry behind, so even an answer echoing its key 0 is
  // refused.
  Deliver(server, Datagram(GAMESVR_REPLY, 0, 0, std::string("\0\0x", 3)));
  EXPECT_EQ(LogLines().back(), "Received unsolicited GAMESVR_REPLY");
}

TEST(ReceiveErrorsTest, OnlyErrorsThatBreakTheSocketAreFatal) {
  // A UDP socket can report an error caused by an earlier send, such as ECONNREFUSED when the
  // peer's port is closed, and remain usable, so a vanished client must not stop the master. The
  // second list means that the descriptor or the call itself is wrong.
  for (int error : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EINTR, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(platform::IsTransientReceiveError(error)) << error;
  }
  for (int error : {EBADF, ENOTSOCK, EFAULT, EINVAL}) EXPECT_FALSE(platform::IsTransientReceiveError(error)) << error;
}

}  // namespace

namespace {

TEST_F(ReplyTest, EveryReplyFollowsTheListAsItIsThen) {
  Fill(3);
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(ListEntries(packets[0]), 3);
  // A server comes, one goes, one is only refreshed.
  ServerAddress added;
  added.ip = MakeIp(10, 7, 7, 7);
  added.port = platform::HostToNet16(7777);
  gameList.Add(added, clock.now, nullptr, STATUS_ONLINE);
  gameList.RemoveEntry(gameList.Find(gameList.Head()->next->address));
  gameList.Touch(gameList.Find(gameList.Head()->address), clock.now, STATUS_ONLINE);
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 1u);
  ListPacket packet;
  ASSERT_EQ(ReadListPacket(packets[0].data(), packets[0].size(), &packet), "");
  ASSERT_EQ(packet.entryCount, 3u);
  EXPECT_EQ(packet.Entry(0).ip, added.ip);
  EXPECT_EQ(packet.Entry(0).portHost, 7777);
  EXPECT_EQ(packet.Entry(1).ip, MakeIp(10, 0, 0, 2));  // 10.0.0.3 left
  gameList.Clear();
  Stdout([&] { packets = Query(client, 255); });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(ListEntries(packets[0]), 0);
}

TEST_F(ReplyTest, AQueryThatIsSentNothingTakesNothingFromTheBudget) {
  Fill(100);  // two packets
  // A full reply is 509 + 213 = 722 bytes, so a burst of 2000 pays for two. Were the queries below
  // charged for one each, the third would already be over the budget.
  Settings.replyBurst = 2000;
  Peer client("127.0.0.5");
  std::vector<Bytes> packets;
  for (int i = 0; i < 50; ++i) {
    Stdout([&] { packets = Query(client, static_cast<uint8_t>(i % 2 == 0 ? 0 : 3)); });
    EXPECT_TRUE(packets.empty());
  }
  // The budget is whole: the full reply (some 730 bytes) still goes.
  Stdout([&] { packets = Query(client, 255); });
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_EQ(stats.repliesLimited, 0u);
}

}  // namespace
