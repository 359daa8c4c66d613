// A store that speaks the Redis protocol as a real one does, except where a
// test makes it answer what no real server sends: a reply nobody asked for,
// one past any sane size, an error where none belongs. Serves one
// connection at a time on a free loopback port, from a thread of the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One command off the front of `in` (an array of bulk strings), taken
// out of it; false when it is not all in yet.
bool TakeCommand(std::string& in, std::vector<std::string>* command);
// The protocol's bulk string.
std::string Bulk(const std::string& text);
// A listening socket on a free loopback port, which `port` is given.
int ListenOnLoopback(uint16_t* port);

class FakeStore {
 public:
  // What to send for `command` on the `connection`-th connection (1 for
  // the first); "" for what a real store answers. A reply may end in
  // "{repeat N}PATTERN": PATTERN N times, made as it is sent.
  using Answer = std::function<std::string(const std::vector<std::string>& command, int connection)>;
  explicit FakeStore(Answer answer = nullptr);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }
  // Commands named `name` received on connection `connection` (0: all).
  int Received(const std::string& name, int connection = 0);
  // What a well-behaved store answers.
  std::string Normal(const std::vector<std::string>& command);

 private:
  void Run();
  void Serve(int fd);
  bool Reply(int fd, std::string& in);
  bool SendAll(int fd, const std::string& bytes);

  Answer answer_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, int> received_;
  std::map<std::string, std::string> values_;  // SET and GET
  std::thread thread_;
};
