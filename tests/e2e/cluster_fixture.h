// What the cluster's tests share: a real redis-server, or a sentinel, for
// one test, each started on a free port in a folder of its own, without
// persistence, and ended by its pid; and waiting on a master's control
// socket for what it says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"

inline const char* const REDIS = "/usr/bin/redis-server";
inline const char* const SENTINEL = "/usr/bin/redis-sentinel";

class Store {
 public:
  // `extra`: more of redis-server's options, each word an argument
  // ("--replicaof", "127.0.0.1", "6379").
  explicit Store(const std::string& password = "", const std::vector<std::string>& extra = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  void Start();
  void Kill();
  void Signal(int signo) const;
  // A command through redis-cli; its output.
  std::string Cli(const std::vector<std::string>& args) const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // Many commands on one connection, answered before it returns.
  void Pipeline(const std::vector<std::vector<std::string>>& commands) const;

 private:
  std::string password_;
  std::vector<std::string> extra_;
  std::string folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A sentinel watching the primary at `primaryPort` as master group
// `group`: it calls a primary down after `downAfterMs` without an answer.
class Sentinel {
 public:
  Sentinel(const std::string& group, uint16_t primaryPort, int quorum, int downAfterMs);
  ~Sentinel();
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string Cli(const std::vector<std::string>& args) const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Kill();

 private:
  std::string folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Waits until `port` on loopback takes a connection.
bool WaitAccepting(uint16_t port);

template <typename S>
std::string Config(const S& store, const std::string& node, const std::string& more = "") {
  return "DEFAULT_PORT: {port}\nCLUSTER_STORE: " + store.Address() + "\nCLUSTER_NODE: " + node + "\n" + more;
}

// What `kalvorn-ctl` `args` prints on `master`.
std::string CtlText(Master& master, const std::vector<std::string>& args);
// Waits until `kalvorn-ctl` `args` on `master` prints `text` (or, with
// `present` false, no longer does).
bool WaitCtl(Master& master, const std::vector<std::string>& args, const std::string& text, bool present = true);
// Waits until the figure `name` of `master`'s metrics is at least `least`.
bool WaitMetric(Master& master, const std::string& name, long least);
