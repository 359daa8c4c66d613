#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

long dropped = 0;

#ifdef KALVORN_HAVE_SYSTEMD

// libsystemd's sd_notify protocol, one datagram to the socket NOTIFY_SOCKET names, but
// sent without waiting: sd_notify blocks once a manager that does not read
// has ten datagrams queued, and a master blocked there serves nothing and
// no longer hears SIGTERM.
void Notify(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name, length);
  // "@name" is an abstract socket: a leading zero byte, no terminator.
  if (name[0] == '@') address.sun_path[0] = '\0';
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
  static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address), size) < 0) {
    ++dropped;
  }
}

#else

void Notify(const std::string&) {}

#endif

}  // namespace

void NotifyReady(uint16_t portHost) { Notify("READY=1\nSTATUS=Serving on UDP port " + std::to_string(portHost)); }

void NotifyReloading() { Notify("RELOADING=1\nSTATUS=Reading the configuration"); }

void NotifyStopping() { Notify("STOPPING=1"); }

void PetWatchdog() { Notify("WATCHDOG=1"); }

long NotificationsDropped() { return dropped; }

}  // namespace platform
