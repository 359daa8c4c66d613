// Stream sockets for the control socket and the HTTP listener. Every
// descriptor here is non-blocking: a client that stalls costs a slot, never
// a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class ListenResult { kListening, kInUse, kFailed };

// Listens on the Unix stream socket `path`, created with mode 0660. A socket
// file nobody answers at (a stream socket left by a master that was killed)
// is replaced; one a live process answers at is kInUse. Anything else at
// `path`, a socket of another kind included, is left alone (kFailed, with
// LastStreamError()).
ListenResult ListenLocal(const std::string& path, int* fd);
// Removes the socket file of a listener that is closing, if it is still ours.
void RemoveLocalSocket(const std::string& path, int fd);

// Listens on a TCP port of an IPv4 address (network order), with room for
// `backlog` connections not yet accepted (the system may cap it); -1 on
// failure.
int ListenTcp(uint32_t ip, uint16_t portHost, int backlog);

// Accepts one waiting connection, non-blocking and closed on exec; -1 when
// none waits. `*uid` is the peer's user id (Unix sockets), or -1.
int AcceptConnection(int listener, long* uid);

// A TCP peer as accept gave it: its IPv4 address (network order), and the
// address structure as the system spells it, for a library that wants it.
struct TcpPeer {
  uint32_t ip = 0;
  alignas(8) unsigned char address[16] = {};
  unsigned length = 0;
};
// Accepts one waiting TCP connection, non-blocking and closed on exec; -1
// when none waits.
int AcceptTcp(int listener, TcpPeer* peer);
// Caps what one write to a connection may queue in the kernel, so that a
// client reading a long answer quickly takes it in bounded pieces.
void LimitSendBuffer(int fd, int bytes);
// Ends both directions of a connection whose descriptor another owner
// closes: it sees the end at once and lets the connection go.
void ShutdownStream(int fd);

// Reads what is waiting, at most `size` bytes: the count, 0 at end of
// input, -1 when nothing waits (LastStreamError() EAGAIN) or on failure.
long ReadSome(int fd, char* buffer, size_t size);
// Writes what the peer will take now without waiting: the count, or -1.
long WriteSome(int fd, const char* data, size_t size);
void CloseStream(int fd);

// For kalvorn-ctl: connects to a Unix stream socket; -1 on failure with
// LastStreamError() telling why.
int ConnectLocal(const std::string& path);

// For a client that must not wait (the cluster's store): starts a
// non-blocking connection to an IPv4 address (network order) and port, or
// to a Unix stream socket; -1 when it failed at once. The descriptor is
// writable once the connection is made or failed: ConnectionError says
// which (0, or the system's error).
int StartConnectTcp(uint32_t ip, uint16_t portHost);
int StartConnectLocal(const std::string& path);
int ConnectionError(int fd);

int LastStreamError();
bool StreamWouldBlock(int error);

}  // namespace platform
