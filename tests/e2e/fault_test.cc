// A hostile network and a hostile machine: the master keeps serving and
// loses nothing it should keep. Every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "protocol/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char* const CONFIG = "DEFAULT_PORT: {port}\nRELOAD_INTERVAL: 60\nBAN_ADDRESS: 10.*.*.*\n";

// Asks for the whole list: the number of entries, or -1 when no whole reply
// came. A query or packet lost to a full socket buffer is asked for again;
// packets are told apart by number, so a late copy counts once.
int Entries(Master& master, UdpPeer& client) {
  auto deadline = Clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  std::map<int, int> entriesOfPacket;
  int expected = -1;
  for (int wait = 200; Clock::now() < deadline; wait = std::min(wait * 2, 2000)) {
    client.Send(master.port(), Datagram(3, 9, 255));
    for (Bytes bytes = client.Receive(wait); !bytes.empty(); bytes = client.Receive(wait)) {
      ListPacket packet;
      if (!ReadListPacket(bytes.data(), bytes.size(), &packet).empty()) continue;
      expected = packet.header.packetCount;
      entriesOfPacket[packet.header.packetNo] = static_cast<int>(packet.entryCount);
      if (static_cast<int>(entriesOfPacket.size()) == expected) {
        int entries = 0;
        for (const auto& [number, count] : entriesOfPacket) entries += count;
        return entries;
      }
    }
  }
  return -1;
}

bool StillServes(Master& master) {
  UdpPeer client("127.0.0.99");
  return Entries(master, client) >= 0;
}

std::string Ip(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

TEST(Faults, DatagramsOfEveryLengthAndContentChangeNothing) {
  Master master(CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer keeper(Ip(3, 1).c_str());
  ASSERT_TRUE(Announce(master, keeper, "keeper"));

  std::mt19937 random(2026);
  std::vector<std::unique_ptr<UdpPeer>> senders;
  for (int i = 1; i <= 32; ++i) senders.push_back(std::make_unique<UdpPeer>(Ip(4, i).c_str()));
  for (size_t length = 0; length <= 2048; ++length) {
    Bytes bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // Now and then a valid version byte, so that routing is reached too.
    if (length > 0 && length % 3 == 0) bytes[0] = 16;
    senders[length % senders.size()]->Send(master.port(), bytes);
  }
  // However much of that the kernel dropped, the master answers after it.
  UdpPeer client(Ip(3, 2).c_str());
  EXPECT_GE(Entries(master, client), 1);
  master.Consume();
  master.Type("d\r");
  EXPECT_TRUE(master.WaitFor("keeper"));
}

TEST(Faults, RepliesToClosedPortsDoNotDisturbServing) {
  Master master(CONFIG);
  ASSERT_TRUE(master.WaitFor("command:"));
  UdpPeer server(Ip(5, 1).c_str());
  ASSERT_TRUE(Announce(master, server, "steady"));
  for (int round = 0; round < 50; ++round) {
    {
      // Its port is closed before the reply arrives: the kernel answers the
      // master with an error.
      UdpPeer gone(Ip(6, round + 1).c_str());
      gone.Send(master.port(), Datagram(3, 1, 255));
      gone.Send(master.port(), Datagram(5));
    }
    if (round % 10 == 0) {
      UdpPeer client(Ip(5, 2).c_str());
      EXPECT_EQ(Entries(master, client), 1) << round;
    }
  }
  EXPECT_TRUE(StillServes(master));
}

TEST(Faults, ALogFileRemovedOrReplacedByADirectoryIsSurvived) {
  Master master(std::string(CONFIG) + "ECHO_FILE: 1\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  std::string log = master.Folder() + "/log2.txt";
  std::filesystem::remove(log);
  UdpPeer a(Ip(7, 1).c_str());
  ASSERT_TRUE(Announce(master, a, "a"));

  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  UdpPeer b(Ip(7, 2).c_str());
  ASSERT_TRUE(Announce(master, b, "b", false));
  // Lost to the file, still on the console.
  EXPECT_TRUE(master.WaitFor("ERROR: failed to open log file 'log2.txt'."));
  EXPECT_TRUE(master.WaitFor(Ip(7, 2) + ":" + std::to_string(b.port()) + " online"));
  EXPECT_TRUE(StillServes(master));

  std::filesystem::remove(log);
  UdpPeer c(Ip(7, 3).c_str());
  ASSERT_TRUE(Announce(master, c, "c"));
}

TEST(Faults, AConfigurationRemovedOrUnreadableKeepsTheSettingsInForce) {
  Master master(std::string(CONFIG) + "SERVER_LIMIT: 1\n");
  ASSERT_TRUE(master.WaitFor("command:"));
  std::string config = master.Folder() + "/KALVORN.CFG";
  for (int variant = 0; variant < 2; ++variant) {
    std::filesystem::remove_all(config);
    if (variant == 1) std::filesystem::create_directory(config);
    master.Consume();
    master.Type("r\r");
    EXPECT_TRUE(master.WaitFor("Unable to open '" + std::string("KALVORN.CFG") + "'... Using default options."));
    master.Consume();
    master.Type("b\r");
    EXPECT_TRUE(master.WaitFor("10.255.255.255")) << "the ban stays in force";
  }
  // The limit of 1 still holds: a second server from one address is refused.
  UdpPeer first(Ip(8, 1).c_str()), second(Ip(8, 1).c_str());
  ASSERT_TRUE(Announce(master, first, "one"));
  second.Send(master.port(), Datagram(5));
  EXPECT_TRUE(second.Receive(300).empty());
}

TEST(Faults, StandardInputClosingLeavesTheMasterServing) {
  {
    Master master(CONFIG, {}, Input::Pipe);
    master.Type("d\n");
    ASSERT_TRUE(master.WaitFor("----------\n"));
    master.CloseInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(StillServes(master));
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
  }
  {
    // The terminal itself goes away.
    Master master(CONFIG);
    ASSERT_TRUE(master.WaitFor("command:"));
    close(master.terminalFd());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(StillServes(master));
    master.Signal(SIGTERM);
    EXPECT_EQ(master.WaitExit(), 0);
  }
}

// A minute of admissions, refreshes, queries and forged floods.
TEST(Soak, AMinuteOfMixedTrafficLosesNothing) {
  // Fifteen heartbeats within a server's time-out: a loaded machine may
  // be slow to announce forty servers, but not to that degree.
  Master master(std::string(CONFIG) + "TIMEOUT: 15\n", {"{port}"}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master));
  constexpr int SERVERS = 40;
  std::vector<std::unique_ptr<UdpPeer>> servers;
  for (int i = 1; i <= SERVERS; ++i) {
    servers.push_back(std::make_unique<UdpPeer>(Ip(10, i).c_str()));
    ASSERT_TRUE(Announce(master, *servers.back(), "soak" + std::to_string(i)));
  }
  std::vector<std::unique_ptr<UdpPeer>> forgers;
  for (int i = 1; i <= 200; ++i) forgers.push_back(std::make_unique<UdpPeer>(Ip(11 + i / 250, i % 250 + 1).c_str()));
  UdpPeer client(Ip(9, 1).c_str());

  std::mt19937 random(7);
  auto start = Clock::now();
  long residentAtStart = -1;
  int queries = 0, complete = 0;
  auto heartbeatDue = start;
  for (int tick = 0; tick < 600 && Clock::now() - start < std::chrono::seconds(60); ++tick) {
    // Every second by the clock, however slowly the ticks go on a loaded
    // machine, each server heartbeats.
    if (Clock::now() >= heartbeatDue) {
      for (auto& server : servers) server->Send(master.port(), Datagram(5));
      heartbeatDue = Clock::now() + std::chrono::seconds(1);
    }
    // Forged heartbeats and queries that nobody answers or reads.
    for (int f = 0; f < 40; ++f) {
      UdpPeer& forger = *forgers[random() % forgers.size()];
      forger.Send(master.port(), random() % 2 ? Datagram(5) : Datagram(3, 0, 255));
    }
    ++queries;
    int entries = Entries(master, client);
    if (entries == SERVERS) {
      ++complete;
    } else if (queries - complete <= 3) {
      ADD_FAILURE() << "tick " << tick << ": " << entries << " entries";
    }
    if (tick == 100) residentAtStart = ResidentKb(master.pid());
    master.Consume();  // its output must not fill the pipe and stall it
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  long residentAtEnd = ResidentKb(master.pid());
  EXPECT_EQ(complete, queries) << "every query answered with every server";
  EXPECT_GT(residentAtStart, 0);
  EXPECT_LE(residentAtEnd - residentAtStart, 2048) << residentAtStart << " kB, then " << residentAtEnd << " kB";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

}  // namespace
