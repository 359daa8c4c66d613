// The connections the HTTP listener has handed to libmicrohttpd, oldest
// first, with what each is doing, and the choice of who makes room when
// the table is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/ticks.h"

struct ListAnswer;

struct HttpConnection {
  int fd = -1;
  uint32_t ip = 0;  // network order
  // Shut down to make room; it stays here until libmicrohttpd closes it.
  bool evicted = false;
  // A whole request was read and its answer is not yet sent.
  bool answering = false;
  platform::Tick answeringSince = 0;
  // The shared list body the answer carries, if any.
  const ListAnswer* body = nullptr;
};

class HttpConnectionTable {
 public:
  void Add(int fd, uint32_t ip);
  // Forgets a connection libmicrohttpd closed (or would not take).
  void Remove(int fd);
  void Clear();
  // The connection on `fd`, or null.
  HttpConnection* Find(int fd);

  // Connections not evicted, in all and from `ip`.
  size_t Live() const { return connections_.size() - evicting_; }
  unsigned HeldBy(uint32_t ip) const;
  // Evicted and not yet closed.
  unsigned Evicting() const { return evicting_; }

  // Who goes to make room for a newcomer: a connection that has not sent a
  // whole request before one being answered, and among those the oldest of
  // the address that holds the most, so the busiest address pays. Null
  // when every connection is already evicted.
  HttpConnection* ChooseEviction();
  void MarkEvicted(HttpConnection& connection);

  std::vector<HttpConnection>& All() { return connections_; }

 private:
  std::vector<HttpConnection> connections_;
  std::unordered_map<uint32_t, unsigned> held_;  // live connections by address
  unsigned evicting_ = 0;
};
