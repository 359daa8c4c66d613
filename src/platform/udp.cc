/*
 * Opens, sizes, binds and uses IPv4 UDP sockets, and turns addresses to and from text. Addresses
 * travel in network order, ports too inside Ipv4Address, while names ending in Host mark ports in
 * host order. Packets leave singly, in a batch of separate datagrams, or in a batch whose
 * equal-sized runs the kernel cuts up; both batch forms return how many leading packets went, so
 * the caller resumes at that index. A test hook, when set, takes the packets in place of the
 * socket. Many failures leave errno in one shared variable that success does not clear.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

SendHook sendHook = nullptr;
int lastError = 0;

sockaddr_in ToSockaddr(const Ipv4Address& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  // Already in network order, so no htons here.
  out.sin_port = address.port;
  out.sin_addr.s_addr = address.ip;
  return out;
}

bool Check(int result) {
  if (result < 0) {
    lastError = errno;
    return false;
  }
  return true;
}

}  // namespace

std::string AddressText(uint32_t ipNetworkOrder) {
  // Dotted decimal as inet_ntop writes it, without its trip through
  // sprintf: most log lines carry an address.
  char text[INET_ADDRSTRLEN];
  char* out = text;
  // Network order puts the first octet first in memory, so reading bytes in place works on any
  // host.
  const auto* octets = reinterpret_cast<const uint8_t*>(&ipNetworkOrder);
  for (int k = 0; k < 4; ++k) {
    unsigned octet = octets[k];
    if (k > 0) *out++ = '.';
    if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
    // The remainder keeps an inner zero: 105 gives 10 % 10 = 0 and prints 1, 0, 5, while 7 skips
    // both upper digits.
    if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
    *out++ = static_cast<char>('0' + octet % 10);
  }
  return std::string(text, static_cast<size_t>(out - text));
}

bool ParseAddress(const char* text, uint32_t* ipNetworkOrder) {
  in_addr address{};
  if (inet_pton(AF_INET, text, &address) != 1) return false;
  *ipNetworkOrder = address.s_addr;
  return true;
}

bool ParseAddressPort(const std::string& text, bool portRequired, uint32_t* ipNetworkOrder, uint16_t* portHost) {
  size_t colon = text.find(':');
  *portHost = 0;
  if (colon == std::string::npos) return !portRequired && ParseAddress(text.c_str(), ipNetworkOrder);
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep strtol far from overflow; 99999 still gets through and fails the
  // range check. A second colon is refused here as a non-digit.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  long value = std::strtol(digits.c_str(), nullptr, 10);
  // Port 0 is refused, so a 0 in `*portHost` after success means the text named no port.
  if (value < 1 || value > 65535) return false;
  *portHost = static_cast<uint16_t>(value);
  return ParseAddress(text.substr(0, colon).c_str(), ipNetworkOrder);
}

int UdpOpen() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Check(fd);
  return fd;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (!Check(flags)) return false;
  return Check(fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

bool Bind(int fd, const Ipv4Address& address) {
  sockaddr_in in = ToSockaddr(address);
  return Check(bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in));
}

namespace {

// The kernel reports twice the size it was asked for (the rest is its own
// bookkeeping); this is the size as asked.
int BufferSize(int fd, int option) {
  int current = 0;
  socklen_t length = sizeof current;
  if (!Check(getsockopt(fd, SOL_SOCKET, option, &current, &length))) return -1;
  return current / 2;
}

// Returns the size in force afterwards, which may be less than asked, and does not shrink a larger
// buffer. Asked for 1,000,000 under a cap of 200,000, the kernel reports 400,000 and this returns
// 200,000.
int GrowBuffer(int fd, int option, int forcedOption, int bytes) {
  int current = BufferSize(fd, option);
  if (current < 0 || current >= bytes) return current;
  // Without CAP_NET_ADMIN the forced form is refused, and the plain one is
  // quietly cut to the system's cap.
  if (setsockopt(fd, SOL_SOCKET, forcedOption, &bytes, sizeof bytes) != 0 &&
      !Check(setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes))) {
    return -1;
  }
  return BufferSize(fd, option);
}

}  // namespace

int GrowReceiveBuffer(int fd, int bytes) { return GrowBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, bytes); }

int GrowSendBuffer(int fd, int bytes) { return GrowBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, bytes); }

bool KernelDrops(int fd, uint32_t* drops) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  // A kernel may fill fewer entries than the array has. The length must reach past the start of
  // the drops entry, or its zero would pass for a real count.
  if (!Check(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length)) || length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return false;
  }
  *drops = info[SK_MEMINFO_DROPS];
  return true;
}

uint16_t BoundPortHost(int fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) return 0;
  return ntohs(in.sin_port);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

// A return of 0 is an empty datagram, such as the wake the signal handlers send, not an end of
// input. A datagram longer than `size` loses its tail.
long ReceiveFrom(int fd, uint8_t* buffer, size_t size, Ipv4Address* from) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  ssize_t n = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&in), &length);
  if (n < 0) {
    lastError = errno;
    return -1;
  }
  from->ip = in.sin_addr.s_addr;
  from->port = in.sin_port;
  return static_cast<long>(n);
}

long SendTo(int fd, const uint8_t* data, size_t length, const Ipv4Address& to) {
  if (sendHook != nullptr) return sendHook(data, length, to);
  sockaddr_in in = ToSockaddr(to);
  ssize_t n = sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  if (n < 0) {
    lastError = errno;
    return -1;
  }
  return static_cast<long>(n);
}

// Packet i starts at `buffers` + i * `stride` and has its own length. Returns -1 only when the
// first packet failed; a later failure gives the count before it.
int SendMany(int fd, const uint8_t* buffers, size_t stride, const size_t* lengths, int count, const Ipv4Address& to) {
  if (sendHook != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (sendHook(buffers + static_cast<size_t>(i) * stride, lengths[i], to) < 0) return i == 0 ? -1 : i;
    }
    return count;
  }
  constexpr int MOST = 256;
  // A larger batch is cut to the first 256, and the smaller return value tells the caller to send
  // the rest. The arrays below are shared between calls, so two calls must not overlap.
  if (count > MOST) count = MOST;
  static mmsghdr messages[MOST];
  static iovec parts[MOST];
  sockaddr_in target = ToSockaddr(to);
  for (int i = 0; i < count; ++i) {
    parts[i] = iovec{const_cast<uint8_t*>(buffers + static_cast<size_t>(i) * stride), lengths[i]};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &target;
    messages[i].msg_hdr.msg_namelen = sizeof target;
  }
  int sent = sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
  if (sent < 0) {
    lastError = errno;
    return -1;
  }
  if (sent < count) {
    // sendmmsg stops at a failure without saying why; one more try of the
    // packet that did not go out gives its error.
    sockaddr_in again = target;
    if (sendto(fd, parts[sent].iov_base, parts[sent].iov_len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&again),
               sizeof again) >= 0) {
      // Only this one packet is tried again; those after it are left to the caller's next call.
      ++sent;
    } else {
      lastError = errno;
    }
  }
  return sent;
}

namespace {

// The kernel takes at most 64 segments a send (more only since 6.x), and a
// send is one IPv4 datagram before it is cut: 65,535 bytes less the headers.
constexpr int MOST_SEGMENTS = 64;
// 65,507 bytes: 20 go to an IPv4 header without options and 8 to the UDP header.
constexpr size_t MOST_SEGMENTED_BYTES = 65535 - 20 - 8;
bool refuseSegmentation = false;

// The datagrams from `first` that go as one send: the first sets the size,
// later ones of that size follow, and a shorter one ends the run.
int RunLength(const size_t* lengths, int first, int count) {
  // Lengths 1200, 1200, 700, 1200 give a run of 3: the 700 is taken as the short last segment, and
  // the next run starts at the fourth. A longer packet ends the run before itself. At 1400 bytes
  // each the byte limit stops a run at 46 packets, 64,400 bytes.
  size_t size = lengths[first];
  size_t bytes = size;
  int n = 1;
  while (first + n < count && n < MOST_SEGMENTS && lengths[first + n] <= size &&
         bytes + lengths[first + n] <= MOST_SEGMENTED_BYTES) {
    bytes += lengths[first + n];
    if (lengths[first + n++] < size) break;
  }
  return n;
}

struct SegmentControl {
  // The CMSG macros view these bytes as a cmsghdr, hence the alignment.
  alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

void AskSegments(msghdr* message, SegmentControl* control, size_t size) {
  // Both control fields must be set before CMSG_FIRSTHDR, which reads them to find the header.
  message->msg_control = control->bytes;
  message->msg_controllen = sizeof control->bytes;
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  auto segment = static_cast<uint16_t>(size);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
}

}  // namespace

// Success says the kernel knows the option; a send can still be refused, which
// IsSegmentationRefused recognises from the error.
bool SegmentationOffered(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

int SendSegmented(int fd, const uint8_t* buffers, size_t stride, const size_t* lengths, int count,
                  const Ipv4Address& to) {
  if (refuseSegmentation) {
    lastError = EINVAL;
    return -1;
  }
  if (sendHook != nullptr) return SendMany(fd, buffers, stride, lengths, count, to);
  constexpr int MOST = 256;
  if (count > MOST) count = MOST;
  static mmsghdr messages[MOST];
  static iovec parts[MOST];
  static SegmentControl controls[MOST];
  static int firsts[MOST + 1];
  sockaddr_in target = ToSockaddr(to);
  int runs = 0;
  for (int i = 0; i < count; ++i) {
    parts[i] = iovec{const_cast<uint8_t*>(buffers + static_cast<size_t>(i) * stride), lengths[i]};
  }
  // Each run becomes one message over neighbouring entries of `parts`. Lengths 1200, 1200, 700,
  // 1200, 1200 make runs of 3 and 2, so `firsts` holds 0, 3 and, as its end mark, 5.
  for (int i = 0; i < count; ++runs) {
    int n = RunLength(lengths, i, count);
    messages[runs] = mmsghdr{};
    msghdr& message = messages[runs].msg_hdr;
    message.msg_iov = &parts[i];
    message.msg_iovlen = static_cast<size_t>(n);
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    // A lone packet needs no segment size and goes out as an ordinary datagram.
    if (n > 1) AskSegments(&message, &controls[runs], lengths[i]);
    firsts[runs] = i;
    i += n;
  }
  // The end mark turns "all runs sent" into the packet count, and is why `firsts` has one entry
  // more than the other arrays.
  firsts[runs] = count;
  int done = 0;
  while (done < runs) {
    int n = sendmmsg(fd, messages + done, static_cast<unsigned>(runs - done), MSG_DONTWAIT);
    if (n <= 0) {
      // sendmmsg stops at a failed send without saying why; the next call
      // starts with it and says.
      lastError = errno;
      break;
    }
    done += n;
  }
  // Runs are turned back into packets: with `firsts` 0, 3, 5 and one run sent, the answer is 3,
  // the index to resume at.
  return done == 0 ? -1 : firsts[done];
}

// Wider than IsSegmentationUnsupported: it adds errors that can come from one particular send or
// route. EINVAL is also what the testing switch reports.
bool IsSegmentationRefused(int error) {
  return error == EINVAL || error == EIO || error == EMSGSIZE || IsSegmentationUnsupported(error);
}

bool IsSegmentationUnsupported(int error) { return error == ENOPROTOOPT || error == EOPNOTSUPP; }

void SetSegmentationRefusedForTesting(bool refused) { refuseSegmentation = refused; }

SegmentationSwitch SegmentationSwitchFromEnvironment() {
  // The match is exact and case-sensitive; any value other than these two words leaves
  // segmentation in use.
  const char* value = std::getenv("KALVORN_UDP_SEGMENT");
  if (value == nullptr) return SegmentationSwitch::USE;
  if (std::strcmp(value, "off") == 0) return SegmentationSwitch::OFF;
  if (std::strcmp(value, "refuse") == 0) return SegmentationSwitch::REFUSE;
  return SegmentationSwitch::USE;
}

int LastError() { return lastError; }

bool ResolveHost(const char* host, uint32_t* ipNetworkOrder) {
  // A numeric address is taken without a lookup. Otherwise getaddrinfo may block on the network,
  // and the first IPv4 result is used.
  if (ParseAddress(host, ipNetworkOrder)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *ipNetworkOrder = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

bool LocalAddressToward(int fd, const Ipv4Address& to, Ipv4Address* local) {
  // A second socket is connected to learn the route's source address, so
  // that `fd` itself keeps receiving from anyone.
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in target = ToSockaddr(to);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  // Connecting a UDP socket sends nothing; it only makes the kernel choose a route and source
  // address.
  bool ok = connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&self), &length) == 0;
  close(probe);
  if (!ok) return false;
  local->ip = self.sin_addr.s_addr;
  // The port comes from `fd`, because the probe was given a temporary port of its own.
  local->port = HostToNet16(BoundPortHost(fd));
  return true;
}

// Afterwards `fd` receives only from this peer, and a closed port there can show up as
// ECONNREFUSED.
bool ConnectTo(int fd, const Ipv4Address& to) {
  sockaddr_in in = ToSockaddr(to);
  return Check(connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in));
}

bool IsRefused(int error) { return error == ECONNREFUSED; }

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsInterruption(int error) { return error == EINTR; }

// These errors tell of an earlier send, an interruption or a passing shortage, not of a broken
// socket. An empty queue (EAGAIN) is not among them; IsWouldBlock covers it.
bool IsTransientReceiveError(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Null gives sending back to the real socket.
void SetSendHookForTesting(SendHook hook) { sendHook = hook; }

}  // namespace platform
