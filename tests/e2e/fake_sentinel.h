// A sentinel as a master sees one, and as a hostile one may behave: it
// names whatever primary the test says (SENTINEL get-master-addr-by-name,
// for any group), takes SUBSCRIBE (or refuses it), and pushes whatever the
// test publishes to every connection subscribed, whatever the channel.
// Serves every connection at once on a free loopback port, from a thread
// of the test.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSentinel {
 public:
  explicit FakeSentinel(const std::string& primary, bool refuseSubscribe = false);
  ~FakeSentinel();
  FakeSentinel(const FakeSentinel&) = delete;
  FakeSentinel& operator=(const FakeSentinel&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What get-master-addr-by-name answers from now on ("a.b.c.d:port").
  void Name(const std::string& primary);
  // Waits until a connection is subscribed.
  bool WaitSubscribed();
  // A message on `channel`, sent to each connection subscribed.
  void Publish(const std::string& channel, const std::string& payload);
  // Commands named `name` received.
  int Received(const std::string& name);

 private:
  struct Connection {
    int fd;
    std::string in;
    bool subscribed = false;
  };
  void Run();
  bool Serve(Connection& connection);
  std::string Answer(const std::vector<std::string>& command, Connection& connection);

  uint16_t port_ = 0;
  int listener_ = -1;
  bool refuseSubscribe_;
  std::atomic<bool> stop_{false};
  std::atomic<int> subscribers_{0};
  std::mutex mutex_;
  std::string primary_;
  std::vector<std::string> toPublish_;
  std::map<std::string, int> received_;
  std::thread thread_;
};
