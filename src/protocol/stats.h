// Counters of what the master received, dropped and sent, for the s command.
#pragma once

#include <cstdint>

struct Statistics {
  uint64_t received = 0;
  uint64_t heartbeats = 0;
  uint64_t gameReplies = 0;
  uint64_t queries = 0;
  uint64_t silent = 0;
  uint64_t droppedBanned = 0;
  uint64_t droppedVersion = 0;
  uint64_t droppedUnknown = 0;
  uint64_t droppedShort = 0;
  uint64_t droppedTooMany = 0;
  uint64_t droppedNetworkLimit = 0;  // NETWORK_LIMIT: too many from one /24
  uint64_t droppedWrongKey = 0;
  uint64_t droppedUnsolicited = 0;
  uint64_t challengesSent = 0;
  uint64_t repliesSent = 0;  // queries answered with at least one packet
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t sendErrors = 0;
  uint64_t segmentationFallbacks = 0;  // replies sent unsegmented: the kernel refused
  uint64_t repliesLimited = 0;         // not sent: over the network's budget
  uint64_t challengesWithheld = 0;     // not sent: over the address's challenge budget
};

extern Statistics stats;
