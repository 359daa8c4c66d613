// The connections the HTTP listener has handed to libmicrohttpd, oldest
// first, with what each is doing, and the choice of who makes room when
// the table is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/ticks.h"
#include "reports/list_answers.h"

struct HttpConnection {
  int fd = -1;
  uint32_t ip = 0;  // network order
  // Shut down (to make room, or cut short); it stays here until
  // libmicrohttpd closes it, on the pass that shut it down.
  bool closing = false;
  // A whole request was read and its answer is not yet sent.
  bool answering = false;
  platform::Tick answeringSince = 0;
  // The shared list body the answer carries, if any.
  std::weak_ptr<const ListAnswer> body;
};

class HttpConnectionTable {
 public:
  void Add(int fd, uint32_t ip);
  // Forgets a connection libmicrohttpd closed (or would not take).
  void Remove(int fd);
  void Clear();
  // The connection on `fd`, or null.
  HttpConnection* Find(int fd);

  // Connections not shut down, in all and from `ip`.
  size_t Live() const { return connections_.size() - closing_; }
  unsigned HeldBy(uint32_t ip) const;
  // Shut down and not yet closed.
  unsigned Closing() const { return closing_; }

  // Who goes to make room for a newcomer: a connection that has not sent a
  // whole request before one being answered, and among those the oldest of
  // the address that holds the most, so the busiest address pays. The
  // newest `spareNewest`, taken in this pass and not yet read, are spared:
  // each would otherwise make room for the next newcomer while the
  // connections that hold the table stay. Null when none may go.
  HttpConnection* ChooseEviction(size_t spareNewest = 0);
  // Counts a connection about to be shut down as gone.
  void MarkClosing(HttpConnection& connection);

  std::vector<HttpConnection>& All() { return connections_; }

 private:
  std::vector<HttpConnection> connections_;
  std::unordered_map<uint32_t, unsigned> held_;  // live connections by address
  unsigned closing_ = 0;
};
