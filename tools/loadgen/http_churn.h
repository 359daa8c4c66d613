// Connection churn against the HTTP listener, and a scraper that opens a
// fresh connection for every scrape: the load of the churn benchmark and of
// the e2e test that checks the same behaviour at a small size. Loopback
// only; every loop ends by its own count or time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace loadgen {

using ChurnClock = std::chrono::steady_clock;

// What the churn does: `rate` connections a second from `addresses` source
// addresses in turn (127.1.0.1 upwards), each address keeping its 16 newest
// open, until `end`, `most` connections, or `stop`. With `ask` each sends a
// whole GET /metrics and never reads.
struct ChurnLoad {
  uint16_t port = 0;
  int addresses = 300;
  long rate = 18000;
  long most = -1;  // no bound but `end`
  bool ask = false;
  ChurnClock::time_point end;
};

// Runs the churn on the calling thread; `opened` counts the connections
// begun as it goes.
void Churn(const ChurnLoad& load, const std::atomic<bool>& stop, std::atomic<long>& opened);

// One GET /metrics on a fresh connection from `sourceHost` (host order),
// given `patienceMs`: the answer's bytes, "" when the connection was
// refused, reset or closed unanswered.
std::string Scrape(uint32_t sourceHost, uint16_t port, int patienceMs);

}  // namespace loadgen
