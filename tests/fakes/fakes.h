// Test doubles for the platform layer and a fixture that gives every test a
// clean process: default settings, empty lists, its own folder and log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/ticks.h"
#include "platform/time_of_day.h"
#include "registry/server_address.h"

struct FakeClock {
  platform::Tick now = 0xFFFFF000u;  // just before the wrap, on purpose
  FakeClock() { platform::SetTickSourceForTesting(&now); }
  ~FakeClock() { platform::SetTickSourceForTesting(nullptr); }
  void Advance(platform::Tick ms) { now += ms; }
};

// Keys typed in advance; `onPass` runs on every pass of the console wait.
class FakeConsole : public platform::KeySource {
 public:
  FakeConsole() { platform::SetKeySourceForTesting(this); }
  ~FakeConsole() override { platform::SetKeySourceForTesting(nullptr); }
  void Type(const std::string& keys) { keys_ += keys; }
  bool KeyWaiting() override { return next_ < keys_.size(); }
  int ReadKeyWithEcho() override {
    if (next_ >= keys_.size()) return -1;
    return static_cast<unsigned char>(keys_[next_++]);
  }
  void Waited() override {
    ++passes;
    if (onPass) onPass(passes);
  }
  bool Closed() override { return false; }

  std::function<void(int)> onPass;
  int passes = 0;

 private:
  std::string keys_;
  size_t next_ = 0;
};

// A UDP socket on a loopback address, standing for a game server or client.
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1");
  ~Peer();
  void SendTo(uint16_t portHost, const std::vector<uint8_t>& bytes);
  // The next datagram, or an empty vector after `timeoutMs`.
  std::vector<uint8_t> Receive(int timeoutMs = 1000);
  // Every datagram arriving within `timeoutMs` of the last one.
  std::vector<std::vector<uint8_t>> ReceiveAll(int timeoutMs = 200);
  // Answers whoever sent the last datagram received.
  void Reply(const std::vector<uint8_t>& bytes);
  uint16_t PortHost() const { return port_; }
  ServerAddress Address() const;
  // "a.b.c.d:port", as the master's log shows the peer.
  std::string Text() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t ip_ = 0;
  uint16_t lastSenderPort_ = 0;
};

// Resets all process-wide state and runs the test in a fresh folder with the
// log file on (log2.txt) and echo off; stamps read "12:34:56 ".
class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The log file's lines with their stamps removed.
  std::vector<std::string> LogLines() const;
  // The whole log file.
  std::string LogText() const;
  // Removes the log file.
  void ClearLog() const;
  void WriteFile(const std::string& name, const std::string& text) const;
  // Opens the master's socket on a port the system chooses.
  uint16_t OpenMasterSocket();
  // Waits for a datagram at the master's socket, then dispatches one.
  void DispatchOne();

  FakeClock clock;
  platform::TimeOfDay timeOfDay{12, 34, 56};
  std::string folder;
  std::string oldFolder;
};

// Bytes of a datagram with the given header bytes and payload.
std::vector<uint8_t> Datagram(uint8_t type, uint16_t key = 0, uint8_t packetNo = 0, const std::string& payload = "",
                              uint8_t version = 16);

// Lists servers 1..count without logging: server i at 10.x.y.z with x.y.z
// the bytes of i, on port basePort + i, named namePrefix + i (or "none").
void ListServers(int count, uint16_t basePort = 27960, const char* namePrefix = nullptr);

// Every send from now on is taken as sent, without a socket, until the
// fixture's TearDown.
void AcceptEverySend();

// The keys challenges carry from now on, in turn, instead of random ones;
// the last repeats. Undone by the fixture's TearDown.
void UseChallengeKeys(const std::vector<uint16_t>& keys);

// The entry count of a list packet; -1 when it is malformed.
int ListEntries(const std::vector<uint8_t>& packet);

// Captures what `action` prints to standard output.
std::string Stdout(const std::function<void()>& action);
