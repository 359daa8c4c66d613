#include "registry/server_events.h"

#include <array>

#include "platform/time_of_day.h"
#include "text/fixed_field.h"

namespace {

std::array<ServerEvent, SERVER_EVENTS> ring;
size_t next = 0;
size_t held = 0;

}  // namespace

static_assert(sizeof(ServerEvent) == 48);

void NoteServerEvent(const ServerAddress& address, EventKind kind, int32_t detail, const char* text) {
  ServerEvent& event = ring[next];
  event.address = address;
  event.at = platform::WallClockSeconds();
  event.detail = detail;
  event.kind = kind;
  CopyIntoField(event.text, text);
  next = (next + 1) % SERVER_EVENTS;
  if (held < SERVER_EVENTS) ++held;
}

std::vector<ServerEvent> ServerEventsOf(uint32_t ip, uint16_t port) {
  std::vector<ServerEvent> found;
  for (size_t i = 0; i < held; ++i) {
    // i = 0 is the oldest: with `next` 3, slot 0 while `held` is 3, slot 3 once the ring is full.
    const ServerEvent& event = ring[(next + SERVER_EVENTS - held + i) % SERVER_EVENTS];
    if (event.address.ip == ip && (port == 0 || event.address.port == port)) found.push_back(event);
  }
  return found;
}

void ClearServerEventsForTesting() {
  // Old entries stay in the ring, but with `held` 0 no query reaches them.
  next = 0;
  held = 0;
}
