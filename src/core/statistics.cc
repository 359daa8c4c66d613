/*
 * Prints a snapshot of the run to standard output: uptime, list sizes, datagram counters and lost
 * output. The figures are read from the global lists and counters at the moment of the call and
 * nothing is reset, so they are totals. MarkStartTime has to run at the start, or the uptime is
 * counted from tick 0.
 */
#include "core/statistics.h"

#include <cinttypes>
#include <cstdio>

#include "log/event_log.h"
#include "log/log_budget.h"
#include "platform/output.h"
#include "platform/ticks.h"
#include "protocol/stats.h"
#include "registry/server_list.h"

namespace {
platform::Tick startTick = 0;
}

void MarkStartTime() { startTick = platform::Ticks(); }

void ShowStatistics() {
  uint32_t seconds = (platform::Ticks() - startTick) / 1000u;
  std::printf("\n");
  // Each unit is divided out and then reduced by the next larger one: 93784 seconds print as "1d
  // 02:03:04".
  std::printf("Uptime: %ud %02u:%02u:%02u\n", seconds / 86400u, seconds / 3600u % 24u, seconds / 60u % 60u,
              seconds % 60u);
  // The casts make the arguments match "%ld" whatever integer type the counts have.
  std::printf("Servers: %ld listed, %ld pending, %ld ban patterns\n", static_cast<long>(gameList.Count()),
              static_cast<long>(pendingList.Count()), static_cast<long>(banList.Count()));
  // PRIu64 supplies the right printf conversion for a 64-bit counter on each platform; the
  // arguments must stay in the order of the text.
  std::printf("Received: %" PRIu64 " datagrams (%" PRIu64 " heartbeats, %" PRIu64 " replies, %" PRIu64
              " queries, %" PRIu64 " silent)\n",
              stats.received, stats.heartbeats, stats.gameReplies, stats.queries, stats.silent);
  std::printf("Dropped: %" PRIu64 " banned, %" PRIu64 " bad version, %" PRIu64 " unknown type, %" PRIu64
              " too short, %" PRIu64 " too many from one address, %" PRIu64 " wrong key, %" PRIu64 " unsolicited\n",
              stats.droppedBanned, stats.droppedVersion, stats.droppedUnknown, stats.droppedShort, stats.droppedTooMany,
              stats.droppedWrongKey, stats.droppedUnsolicited);
  std::printf("Sent: %" PRIu64 " queries answered, %" PRIu64 " challenges, %" PRIu64 " packets, %" PRIu64
              " bytes, %" PRIu64 " send errors, %" PRIu64 " replies limited, %" PRIu64 " challenges withheld\n",
              stats.repliesSent, stats.challengesSent, stats.packetsSent, stats.bytesSent, stats.sendErrors,
              stats.repliesLimited, stats.challengesWithheld);
  // These values go to printf without a cast, so their types have to match "%ld" and "%zu"
  // exactly.
  std::printf("Lost: %ld log lines, %zu bytes of output; held back: %ld lines\n", LogLinesLost(),
              platform::OutputBytesDropped(), LinesHeldBack());
}
