// http-churn: leans on a master's HTTP listener with connection churn, and
// says how a scraper from an address of its own fared meanwhile.
//
//   http-churn HTTP_PORT SECONDS [--rate R] [--addresses N] [--ask]
//
// ADDRESSES source addresses (default 300, from 127.1.0.1) open R
// connections a second between them (default 18000), each address keeping
// its 16 newest open; with --ask each sends a whole GET /metrics and never
// reads, without it nothing. Meanwhile a scraper from 127.0.20.1 opens a
// fresh connection for GET /metrics ten times a second, and gives each one
// second, as a Prometheus scrape with a short time-out would. Loopback
// only; bounded by SECONDS.
#include "loadgen/http_churn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = loadgen::ChurnClock;

// One scrape, given one second: true when answered with the metrics.
bool Scrape(uint16_t port) {
  std::string answer = loadgen::Scrape((127u << 24) | (20u << 8) | 1u, port, 1000);
  return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("kalvorn_uptime_seconds") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: http-churn HTTP_PORT SECONDS [--rate R] [--addresses N] [--ask]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  double seconds = std::atof(argv[2]);
  long rate = 18000;
  int addresses = 300;
  bool ask = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) rate = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--addresses") == 0 && i + 1 < argc) addresses = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--ask") == 0) ask = true;
  }
  if (port == 0 || seconds <= 0 || rate <= 0 || addresses <= 0 || addresses > 65000) return 2;
  auto start = Clock::now();
  auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::atomic<long> opened{0};
  std::atomic<bool> stop{false};
  loadgen::ChurnLoad load{.port = port, .addresses = addresses, .rate = rate, .ask = ask, .end = end};
  std::thread churn([&] { loadgen::Churn(load, stop, opened); });
  int asked = 0;
  int answered = 0;
  // The churn has a second to fill the table first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  while (Clock::now() + std::chrono::seconds(1) < end) {
    auto next = Clock::now() + std::chrono::milliseconds(100);
    ++asked;
    answered += Scrape(port);
    std::this_thread::sleep_until(next);
  }
  churn.join();
  double spent = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "churn: %ld connections from %d addresses in %.1f s (%.0f a second%s); scraper answered %d of %d (%.1f%%)\n",
      opened.load(), addresses, spent, static_cast<double>(opened.load()) / spent, ask ? ", each asking" : "", answered,
      asked, asked > 0 ? 100.0 * answered / asked : 0.0);
  return 0;
}
