// The UDP socket calls, byte order and address text. Addresses and ports are
// kept in network byte order everywhere; only display converts them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An IPv4 socket address; both fields in network byte order.
struct Ipv4Address {
  uint32_t ip = 0;
  uint16_t port = 0;
};

constexpr uint16_t NetToHost16(uint16_t value) {
  return std::endian::native == std::endian::little ? static_cast<uint16_t>((value >> 8) | (value << 8)) : value;
}
constexpr uint16_t HostToNet16(uint16_t value) { return NetToHost16(value); }
constexpr uint32_t NetToHost32(uint32_t value) {
  return std::endian::native == std::endian::little
             ? (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24)
             : value;
}

// The dotted text of an IPv4 address in network order, "a.b.c.d".
std::string AddressText(uint32_t ipNetworkOrder);

// Parses dotted text into network order; false when it is not an address.
bool ParseAddress(const char* text, uint32_t* ipNetworkOrder);
// "a.b.c.d" or "a.b.c.d:PORT", PORT 1-65535 in at most five digits: the
// address in network order and the port in host order (0: none given).
// False when it is neither, or when `portRequired` and no port is given.
bool ParseAddressPort(const std::string& text, bool portRequired, uint32_t* ipNetworkOrder, uint16_t* portHost);

// Each returns false (or -1) on failure; LastError() then tells why.
int UdpOpen();
bool SetNonBlocking(int fd);
bool Bind(int fd, const Ipv4Address& address);
// Grow a socket's buffer to at least `bytes`: past the system's cap
// (net.core.rmem_max, wmem_max) where the process may do so, up to the cap
// otherwise; never smaller than it is. The size in force, in bytes, or -1.
int GrowReceiveBuffer(int fd, int bytes);
int GrowSendBuffer(int fd, int bytes);
// Datagrams the kernel dropped at this socket before they were read (a
// full receive buffer, mostly), as its wrapping 32-bit count; false when
// the system does not say.
bool KernelDrops(int fd, uint32_t* drops);
// The port the socket is bound to, in host order; 0 when unknown.
uint16_t BoundPortHost(int fd);
void Close(int fd);

// One datagram into `buffer`; a longer one is cut to `size`. Returns the
// length, or -1.
long ReceiveFrom(int fd, uint8_t* buffer, size_t size, Ipv4Address* from);
// Returns the bytes sent, or -1.
long SendTo(int fd, const uint8_t* data, size_t length, const Ipv4Address& to);

// Sends `count` datagrams to one address in one call: datagram i is
// lengths[i] bytes at buffers + i * stride. Returns how many went out before
// the first failure (LastError() tells why the next did not), or -1 when the
// first failed.
int SendMany(int fd, const uint8_t* buffers, size_t stride, const size_t* lengths, int count, const Ipv4Address& to);

// UDP segmentation offload: the kernel cuts one large send into datagrams of
// one size (UDP_SEGMENT), far cheaper than a send per datagram.
// True when the kernel offers it on this socket.
bool SegmentationOffered(int fd);
// Sends like SendMany, but each run of datagrams of one size (the last of a
// run may be shorter) goes as one segmented send of at most 64 datagrams and
// 64 KB, and the sends go in one call. The wire sees the same datagrams in
// the same order. Returns how many went out before the first failure
// (LastError() tells why the next did not), or -1 when the first failed.
int SendSegmented(int fd, const uint8_t* buffers, size_t stride, const size_t* lengths, int count,
                  const Ipv4Address& to);
// True when a failed segmented send means the kernel will not segment on
// this socket or toward this address (an old kernel, a route whose MTU is
// below the datagram size): those datagrams go unsegmented instead.
bool IsSegmentationRefused(int error);
// True when the refusal holds for the socket whatever the address.
bool IsSegmentationUnsupported(int error);
// For tests: every segmented send fails as refused (EINVAL) until called
// with false.
void SetSegmentationRefusedForTesting(bool refused);
// KALVORN_UDP_SEGMENT in the environment: "off" sends every datagram on its
// own, as before segmentation was used (to compare the wire with and without
// it); "refuse" makes every segmented send fail as a kernel that refuses it
// would (to watch the fallback); anything else, or nothing, uses it.
enum class SegmentationSwitch { USE, OFF, REFUSE };
SegmentationSwitch SegmentationSwitchFromEnvironment();

int LastError();

// For companion programs that wait for an answer.
// An IPv4 address for `host`, a name or dotted text; false when none.
bool ResolveHost(const char* host, uint32_t* ipNetworkOrder);
// The local address the socket sends from toward `to`.
bool LocalAddressToward(int fd, const Ipv4Address& to, Ipv4Address* local);

// Fixes a socket's one peer: its sends go there, only its datagrams
// arrive, and a port nobody listens on is reported (IsRefused) instead of
// waiting out a time-out. For companion programs.
bool ConnectTo(int fd, const Ipv4Address& to);
// True when the peer's host said nothing listens on its port.
bool IsRefused(int error);

// True when the last receive failed only because nothing was waiting.
bool IsWouldBlock(int error);

// True when a wait ended because a signal came.
bool IsInterruption(int error);

// Errors a remote peer or a passing shortage can cause: the socket is still
// sound, so the datagram is skipped and serving goes on.
bool IsTransientReceiveError(int error);

// For tests and fuzzing: every SendTo goes to `hook` instead of the socket
// until called with nullptr.
using SendHook = long (*)(const uint8_t* data, size_t length, const Ipv4Address& to);
void SetSendHookForTesting(SendHook hook);

}  // namespace platform
