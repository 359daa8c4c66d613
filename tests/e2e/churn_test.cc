// The HTTP listener under connection churn: hundreds of addresses opening
// connections faster than the table turns over, and a scraper from an
// address of its own that opens a fresh connection for every scrape.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "loadgen/http_churn.h"

namespace {

// The churn on a thread of its own: 300 addresses sending nothing, until
// destroyed, `most` connections or twice the patience.
struct Churn {
  Churn(uint16_t port, int addresses, long rate, long most)
      : load{.port = port,
             .addresses = addresses,
             .rate = rate,
             .most = most,
             .end = loadgen::ChurnClock::now() + std::chrono::milliseconds(2 * PATIENCE_MS)},
        thread([this] { loadgen::Churn(load, stop, opened); }) {}
  ~Churn() {
    stop = true;
    thread.join();
  }
  loadgen::ChurnLoad load;
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread thread;
};

TEST(Churn, AScraperFromItsOwnAddressIsAnsweredWhileHundredsOfAddressesChurn) {
  uint16_t httpPort = Master::FreePort();
  Master master("DEFAULT_PORT: {port}\nMETRICS_PORT: " + std::to_string(httpPort) + "\n", {}, Input::DevNull);
  ASSERT_TRUE(master.WaitForFile("log2.txt", "HTTP listener on"));
  const int scrapes = 20;
  int answered = 0;
  long evicted = 0;
  long opened = 0;
  {
    // At the rate found to reset scrapes: at 6,000 a second a fast machine
    // answered every one even when newcomers were closed unread.
    Churn churn(httpPort, 300, 18000, 400000);
    // The table is full, and evictions are under way, before the first
    // scrape.
    for (int waited = 0; churn.opened < 2000 && waited < PATIENCE_MS; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < scrapes; ++i) {
      std::string answer = loadgen::Scrape((127u << 24) | (20u << 8) | 1u, httpPort, PATIENCE_MS);
      if (answer.rfind("HTTP/1.1 200", 0) != 0) continue;
      ++answered;
      evicted = Metric(answer.substr(answer.find("\r\n\r\n") + 4), "kalvorn_http_connections_evicted_total");
    }
    opened = churn.opened;
  }
  EXPECT_EQ(answered, scrapes) << "a scraper from its own address was answered " << answered << " times of " << scrapes
                               << " while 300 addresses opened " << opened << " connections";
  EXPECT_GT(evicted, 0) << "the churn never filled the table";
  master.Signal(SIGTERM);
  EXPECT_EQ(master.WaitExit(), 0);
}

}  // namespace
