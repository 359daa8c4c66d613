/*
 * Answers Redis-protocol commands on loopback from one thread that polls the listener and its
 * connections together. Run accepts and hands readable connections to Serve, which cuts whole
 * commands from the bytes received and sends back what Answer makes of them. The test's thread
 * changes the primary, queues messages and reads counts under mutex_, while stop_ and subscribers_
 * are atomic. The connection list belongs to the thread alone and needs no lock.
 */
#include "e2e/fake_sentinel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "e2e/fake_store.h"
#include "e2e/harness.h"

namespace {

// PATIENCE_MS limits each wait for room, not the whole transfer. MSG_NOSIGNAL turns a closed peer
// into an error return, where SIGPIPE would end the test process.
bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, PATIENCE_MS) <= 0) return false;
    long n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeSentinel::FakeSentinel(const std::string& primary, bool refuseSubscribe)
    : refuseSubscribe_(refuseSubscribe), primary_(primary) {
  // The port listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

FakeSentinel::~FakeSentinel() {
  stop_ = true;
  // Run uses listener_ until it returns, so the join has to come before the close.
  thread_.join();
  close(listener_);
}

void FakeSentinel::Name(const std::string& primary) {
  std::lock_guard<std::mutex> lock(mutex_);
  primary_ = primary;
}

bool FakeSentinel::WaitSubscribed() {
  for (int waited = 0; waited < PATIENCE_MS; waited += 20) {
    if (subscribers_ > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void FakeSentinel::Publish(const std::string& channel, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored ready to send. The loop drops a message that finds no subscriber, so a test should call
  // WaitSubscribed first.
  toPublish_.push_back("*3\r\n" + Bulk("message") + Bulk(channel) + Bulk(payload));
}

int FakeSentinel::Received(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_[name];
}

// Until the test ends: every connection served, and what is published
// sent to each one subscribed, in the order it was published.
void FakeSentinel::Run() {
  std::vector<Connection> connections;
  while (!stop_) {
    // Rebuilt on each pass with the listener first, so waits[i] belongs to connections[i - 1]. A
    // connection accepted below goes to the end and is polled from the next pass on.
    std::vector<pollfd> waits{{listener_, POLLIN, 0}};
    for (const Connection& c : connections) waits.push_back({c.fd, POLLIN, 0});
    // The 20 ms limit is what lets the loop notice stop_ and newly published messages when no
    // socket stirs.
    poll(waits.data(), waits.size(), 20);
    if (waits[0].revents != 0) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back(Connection{fd, "", false});
    }
    for (size_t i = 1; i < waits.size(); ++i) {
      if (waits[i].revents != 0 && !Serve(connections[i - 1])) {
        if (connections[i - 1].subscribed) --subscribers_;
        close(connections[i - 1].fd);
        // Only marked here; erasing at once would shift the connections that later indexes refer
        // to.
        connections[i - 1].fd = -1;
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    std::vector<std::string> messages;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken out under the lock but sent without it, so a slow reader does not block Publish or
      // Received.
      messages.swap(toPublish_);
    }
    for (const std::string& message : messages) {
      for (Connection& c : connections) {
        if (c.subscribed) SendAll(c.fd, message);
      }
    }
  }
  for (const Connection& c : connections) close(c.fd);
}

bool FakeSentinel::Serve(Connection& connection) {
  char buffer[4096];
  long n = read(connection.fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  connection.in.append(buffer, static_cast<size_t>(n));
  std::vector<std::string> command;
  while (TakeCommand(connection.in, &command)) {
    // Answer reads command[0], so an empty command ends the connection before it gets there.
    if (command.empty() || !SendAll(connection.fd, Answer(command, connection))) return false;
  }
  return true;
}

std::string FakeSentinel::Answer(const std::vector<std::string>& command, Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++received_[command[0]];
  if (command[0] == "SUBSCRIBE") {
    if (refuseSubscribe_) return "-ERR unknown command 'SUBSCRIBE'\r\n";
    std::string acks;
    for (size_t i = 1; i < command.size(); ++i) {
      acks += "*3\r\n" + Bulk("subscribe") + Bulk(command[i]) + ":" + std::to_string(i) + "\r\n";
    }
    // A connection that subscribes again is counted once, which matches the single decrement when
    // it closes.
    if (!connection.subscribed) ++subscribers_;
    connection.subscribed = true;
    return acks;
  }
  if (command[0] == "SENTINEL" && command.size() == 3 && command[1] == "get-master-addr-by-name") {
    size_t colon = primary_.rfind(':');
    return "*2\r\n" + Bulk(primary_.substr(0, colon)) + Bulk(primary_.substr(colon + 1));
  }
  return "-ERR unknown command\r\n";
}
