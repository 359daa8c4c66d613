/*
 * Opens, serves and closes Unix and TCP stream sockets over plain system calls. When opening,
 * accepting, reading or writing fails, errno is kept in one variable, to be read before the next
 * failure replaces it. A Unix listener first probes any socket at its path, replaces only a dead
 * one, and records what it bound under its descriptor, so removal must name that same descriptor.
 * A client that must not wait starts a connection, waits until it is writable, then asks for the
 * outcome.
 */
#include "platform/stream_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/ticks.h"

namespace platform {
namespace {

int lastError = 0;
// The socket files this process bound, by listener: what their names stood
// for then, so that closing never removes a file someone put in their place.
std::map<int, std::pair<dev_t, ino_t>> boundFiles;

// Runs ahead of close on the failure paths, since close may overwrite errno.
int Fail() {
  lastError = errno;
  return -1;
}

bool LocalAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // One byte is kept for the terminating zero: with Linux's 108-byte sun_path, a path of 107 bytes
  // fits and one of 108 does not.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    lastError = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a process accepts connections at the socket file `path`.
// What answers at a socket file: a listener, nobody (a stale stream socket
// a killed master left), or a socket of another kind that may well be in
// use (a syslog datagram socket named by mistake), with errno set.
enum class Probe { kListening, kStale, kOther };

Probe ProbeSocket(const sockaddr_un& address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return Probe::kOther;
  int result = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept across close, because ListenLocal reads errno after a kOther answer.
  int error = errno;
  close(probe);
  errno = error;
  // EAGAIN here means the listener's queue is full, so someone does listen. A datagram socket
  // answers EPROTOTYPE and falls to kOther.
  if (result == 0 || error == EAGAIN) return Probe::kListening;
  return error == ECONNREFUSED ? Probe::kStale : Probe::kOther;
}

}  // namespace

ListenResult ListenLocal(const std::string& path, int* fd) {
  sockaddr_un address;
  if (!LocalAddress(path, &address)) return ListenResult::kFailed;
  struct stat found {};
  // lstat judges a symbolic link as itself, so a link is refused, not followed. If nothing can be
  // examined here, bind reports the trouble.
  if (lstat(path.c_str(), &found) == 0) {
    if (!S_ISSOCK(found.st_mode)) {
      lastError = EEXIST;
      return ListenResult::kFailed;
    }
    switch (ProbeSocket(address)) {
      case Probe::kListening:
        return ListenResult::kInUse;
      case Probe::kOther:
        // Only a stream socket nobody listens on is ours to replace.
        lastError = errno;
        return ListenResult::kFailed;
      case Probe::kStale:
        unlink(path.c_str());
        break;
    }
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail(), ListenResult::kFailed;
  // The mode is set before anyone can connect: the file is born 0660.
  mode_t old = umask(0117);
  int bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // The umask belongs to the whole process, so it is restored before the result is looked at.
  umask(old);
  if (bound != 0 || listen(listener, 8) != 0) {
    Fail();
    close(listener);
    return ListenResult::kFailed;
  }
  struct stat made {};
  if (lstat(path.c_str(), &made) == 0) boundFiles[listener] = {made.st_dev, made.st_ino};
  *fd = listener;
  return ListenResult::kListening;
}

void RemoveLocalSocket(const std::string& path, int fd) {
  auto found = boundFiles.find(fd);
  if (found == boundFiles.end()) return;
  struct stat named {};
  // An inode number is unique only within its device, so both must match before the name is
  // removed.
  if (lstat(path.c_str(), &named) == 0 && named.st_dev == found->second.first && named.st_ino == found->second.second) {
    unlink(path.c_str());
  }
  // Dropped even when the file stays, so that a later socket given this number does not inherit
  // the record.
  boundFiles.erase(found);
}

int ListenTcp(uint32_t ip, uint16_t portHost, int backlog) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail();
  int on = 1;
  // Lets a restarted master bind while old connections on the port are still in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip;
  address.sin_port = htons(portHost);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, backlog) != 0) {
    Fail();
    close(listener);
    return -1;
  }
  return listener;
}

int AcceptConnection(int listener, long* uid) {
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
  // for here.
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return Fail();
  *uid = -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) *uid = static_cast<long>(peer.uid);
  return fd;
}

int AcceptTcp(int listener, TcpPeer* peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return Fail();
  static_assert(sizeof address <= sizeof peer->address);
  std::memcpy(peer->address, &address, sizeof address);
  peer->length = sizeof address;
  peer->ip = address.sin_addr.s_addr;
  return fd;
}

// The descriptor stays open, so its number cannot pass to another connection before the owner
// closes it.
void ShutdownStream(int fd) { shutdown(fd, SHUT_RDWR); }

void LimitSendBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

long ReadSome(int fd, char* buffer, size_t size) {
  ssize_t n = read(fd, buffer, size);
  return n < 0 ? Fail() : static_cast<long>(n);
}

long WriteSome(int fd, const char* data, size_t size) {
  // A vanished peer gives EPIPE instead of a signal. The count may be less than `size`; the caller
  // keeps the rest.
  ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n < 0 ? Fail() : static_cast<long>(n);
}

void CloseStream(int fd) {
  if (fd >= 0) close(fd);
}

int ConnectLocal(const std::string& path) {
  sockaddr_un address;
  if (!LocalAddress(path, &address)) return -1;
  // Left blocking, unlike the other sockets here: connect waits for its outcome.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail();
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// EINPROGRESS counts as started, so a descriptor returned here is not yet proof of a connection.
int StartConnect(int family, const sockaddr* address, socklen_t length) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail();
  if (connect(fd, address, length) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    Fail();
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int StartConnectTcp(uint32_t ip, uint16_t portHost) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip;
  address.sin_port = htons(portHost);
  return StartConnect(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int StartConnectLocal(const std::string& path) {
  sockaddr_un address;
  if (!LocalAddress(path, &address)) return -1;
  return StartConnect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int ConnectionError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call can return 0 after a failure. The result is
  // returned directly and lastError is untouched.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int LastStreamError() { return lastError; }

bool StreamWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace platform
