/*
 * Keeps connections in the order they were added, beside a count per address of those not closing.
 * MarkClosing moves a connection from that count to closing_, and Remove then lowers whichever
 * holds it. ChooseEviction only picks a connection; it changes nothing.
 */
#include "listeners/http_connections.h"

#include <algorithm>
#include <utility>

void HttpConnectionTable::Add(int fd, uint32_t ip) {
  HttpConnection connection;
  connection.fd = fd;
  connection.ip = ip;
  connections_.push_back(std::move(connection));
  ++held_[ip];
}

void HttpConnectionTable::Remove(int fd) {
  auto it =
      std::find_if(connections_.begin(), connections_.end(), [fd](const HttpConnection& c) { return c.fd == fd; });
  if (it == connections_.end()) return;
  // MarkClosing has already taken this one out of held_.
  if (it->closing) {
    --closing_;
  } else if (--held_[it->ip] == 0) {
    held_.erase(it->ip);
  }
  connections_.erase(it);
}

void HttpConnectionTable::Clear() {
  connections_.clear();
  held_.clear();
  closing_ = 0;
}

HttpConnection* HttpConnectionTable::Find(int fd) {
  for (HttpConnection& c : connections_) {
    if (c.fd == fd) return &c;
  }
  return nullptr;
}

unsigned HttpConnectionTable::HeldBy(uint32_t ip) const {
  auto it = held_.find(ip);
  return it == held_.end() ? 0 : it->second;
}

HttpConnection* HttpConnectionTable::ChooseEviction(size_t spareNewest) {
  // With 10 connections and spareNewest 3, indexes 0 to 6 qualify; sparing 12 leaves none instead
  // of wrapping.
  size_t candidates = connections_.size() - std::min(spareNewest, connections_.size());
  // Connections with answering set are chosen only when no candidate still open lacks it.
  for (bool answering : {false, true}) {
    HttpConnection* chosen = nullptr;
    unsigned most = 0;
    // Oldest first, and only a strictly busier address displaces the
    // choice: the oldest of the busiest.
    for (size_t i = 0; i < candidates; ++i) {
      HttpConnection& c = connections_[i];
      if (c.closing || c.answering != answering) continue;
      unsigned held = held_[c.ip];
      if (held > most) {
        most = held;
        chosen = &c;
      }
    }
    if (chosen != nullptr) return chosen;
  }
  return nullptr;
}

void HttpConnectionTable::MarkClosing(HttpConnection& connection) {
  // A repeated call must not lower the address's count twice.
  if (connection.closing) return;
  connection.closing = true;
  ++closing_;
  if (--held_[connection.ip] == 0) held_.erase(connection.ip);
}
