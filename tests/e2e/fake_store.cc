/*
 * Answers Redis commands on loopback from one thread, one connection at a time. Run accepts and
 * numbers a connection, Serve collects its bytes, and Reply cuts out whole commands, counts them
 * and sends an answer. The test's own answer function is asked first; Normal steps in when it
 * returns nothing. Counts and stored values are shared with the test's thread under mutex_, and
 * values outlive the connection that set them.
 */
#include "e2e/fake_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "e2e/harness.h"

// The length counts bytes, so the text may itself contain line ends: "1-1" becomes
// "$3\r\n1-1\r\n".
std::string Bulk(const std::string& text) {
  std::string out(1, '$');
  return out.append(std::to_string(text.size())).append("\r\n").append(text).append("\r\n");
}

// Takes one command off the front of `in`. While the command is incomplete it returns false and
// leaves `in` as it was, so the caller appends more bytes and parsing starts over; `command` may
// then hold some of the arguments.
bool TakeCommand(std::string& in, std::vector<std::string>* command) {
  command->clear();
  if (in.empty() || in[0] != '*') return false;
  size_t eol = in.find("\r\n");
  if (eol == std::string::npos) return false;
  long count = std::stol(in.substr(1, eol - 1));
  size_t at = eol + 2;
  for (long i = 0; i < count; ++i) {
    size_t end = in.find("\r\n", at);
    if (end == std::string::npos) return false;
    size_t length = std::stoul(in.substr(at + 1, end - at - 1));
    // For "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" the first argument starts at 4, its length line ends at
    // 6, and the next starts at 6 + 2 + 3 + 2 = 13. The last 2 makes sure the closing line end has
    // arrived too.
    if (in.size() < end + 2 + length + 2) return false;
    command->push_back(in.substr(end + 2, length));
    at = end + 2 + length + 2;
  }
  // Commands sent back to back stay in `in` for the next call.
  in.erase(0, at);
  return true;
}

int ListenOnLoopback(uint16_t* port) {
  *port = Master::FreePort();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets the bind succeed while old connections on this port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 8);
  return listener;
}

FakeStore::FakeStore(Answer answer) : answer_(std::move(answer)) {
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

FakeStore::~FakeStore() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

int FakeStore::Received(const std::string& name, int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  // Connections are numbered from 1, which leaves 0 free to mean all of them.
  for (const auto& [key, count] : received_) {
    if (key.second == name && (connection == 0 || key.first == connection)) total += count;
  }
  return total;
}

// The defaults describe an empty store on a primary: "$-1" is a missing value, "*-1" a read with
// nothing new, and cursor 0 in HSCAN ends the scan. Commands not named here get the integer 1.
std::string FakeStore::Normal(const std::vector<std::string>& command) {
  const std::string& name = command[0];
  if (name == "GET") {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(command[1]);
    return it == values_.end() ? "$-1\r\n" : Bulk(it->second);
  }
  if (name == "SET") {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[command[1]] = command[2];
    return "+OK\r\n";
  }
  if (name == "AUTH") return "+OK\r\n";
  if (name == "ROLE") return "*3\r\n$6\r\nmaster\r\n:0\r\n*0\r\n";
  if (name == "XREVRANGE" || name == "ZRANGEBYSCORE") return "*0\r\n";
  if (name == "HSCAN") return "*2\r\n$1\r\n0\r\n*0\r\n";
  if (name == "XREAD") return "*-1\r\n";
  if (name == "XADD") return Bulk("1-1");
  return ":1\r\n";
}

void FakeStore::Run() {
  while (!stop_) {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    close(fd);
  }
}

// Until the master closes the connection, or the test ends.
void FakeStore::Serve(int fd) {
  std::string in;
  char buffer[65536];
  while (!stop_) {
    // The listener is watched as well because nobody accepts while this runs. Bytes waiting on the
    // current connection are still read before it is given up for a new one.
    pollfd wait[2] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(wait, 2, 50) <= 0) continue;
    if (wait[1].revents != 0 && wait[0].revents == 0) return;  // the master has moved on to a new connection
    long n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    in.append(buffer, static_cast<size_t>(n));
    if (!Reply(fd, in)) return;
  }
}

bool FakeStore::Reply(int fd, std::string& in) {
  std::vector<std::string> command;
  while (TakeCommand(in, &command)) {
    int connection = connections_;
    {
      // Released before the answer is made, since Normal locks the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      ++received_[{connection, command[0]}];
    }
    std::string reply = answer_ ? answer_(command, connection) : "";
    if (reply.empty()) reply = Normal(command);
    // "{repeat N}PATTERN" at the end: PATTERN N times, sent as it is made.
    size_t repeat = reply.find("{repeat ");
    std::string pattern;
    long times = 0;
    if (repeat != std::string::npos) {
      size_t close = reply.find('}', repeat);
      // The 8 is the length of "{repeat ". In "{repeat 3}ab" the closing brace is at 9, so the
      // count is the one character at 8 and the pattern is "ab".
      times = std::stol(reply.substr(repeat + 8, close - repeat - 8));
      pattern = reply.substr(close + 1);
      reply.erase(repeat);
    }
    if (!SendAll(fd, reply)) return false;
    std::string chunk;
    while (chunk.size() < 65536 && !pattern.empty()) chunk += pattern;
    for (long done = 0; done < times;) {
      // The chunk holds whole copies only. With "ab" it has 65536 / 2 = 32768, so 40000 repeats go
      // out as 32768 and then 7232. Without a repeat mark `times` is 0 and the division by the
      // pattern's size is not reached.
      long take = std::min<long>(times - done, static_cast<long>(chunk.size() / pattern.size()));
      if (!SendAll(fd, chunk.substr(0, static_cast<size_t>(take) * pattern.size()))) return false;
      done += take;
    }
  }
  return true;
}

bool FakeStore::SendAll(int fd, const std::string& bytes) {
  // One deadline covers the whole transfer, however often the peer makes room. The short polls
  // below let the destructor's stop_ cut it off sooner.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
  for (size_t sent = 0; sent < bytes.size();) {
    if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, 50) <= 0) continue;
    long n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;  // the master closed it
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return true;
}
