// kalvorn-bench: drives a master on loopback with simulated game servers
// and clients, and measures the master from /proc.
//
// Every simulated peer has its own source address in 127.0.0.0/8: one
// socket sends for all of them, choosing each datagram's source address,
// and learns from each reply which peer it was for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/load.h"
#include "protocol/wire.h"

namespace {

using namespace bench;

int Usage() {
  std::fprintf(stderr,
               "Usage: kalvorn-bench HOST PORT SCENARIO [options]\n"
               "Scenarios: admit, refresh, query, flood, burst, reflect (or all: admit, refresh, query)\n"
               "   hostile: rotate, guess, crowd, silent, junk\n"
               "   -n N          servers (default 1000)\n"
               "   --count C     operations for refresh, query and flood\n"
               "   --rate R      operations a second (default: as fast as possible)\n"
               "   --pid PID     the master's process id, to measure it\n"
               "   --source-port P  the port every simulated peer sends from (default PORT+1)\n"
               "   --csv         machine-readable rows\n"
               "   --budget-burst B, --budget-rate R  the master's REPLY_BURST and REPLY_RATE (rotate)\n"
               "   --delay MS    how long genuine servers take to answer (crowd, default 300)\n"
               "   --genuine G   genuine servers among the hostile traffic (default 300)\n"
               "   --seconds S   how long the guesser keeps at it (guess, default 10)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&]() -> long { return i + 1 < argc ? std::atol(argv[++i]) : -1; };
    if (arg == "-n") {
      options.n = number();
    } else if (arg == "--count") {
      options.count = number();
    } else if (arg == "--rate") {
      options.rate = number();
    } else if (arg == "--pid") {
      options.pid = number();
    } else if (arg == "--source-port") {
      options.sourcePort = number();
    } else if (arg == "--budget-burst") {
      options.budgetBurst = number();
    } else if (arg == "--budget-rate") {
      options.budgetRate = number();
    } else if (arg == "--delay") {
      options.delayMs = number();
    } else if (arg == "--genuine") {
      options.genuine = number();
    } else if (arg == "--seconds") {
      options.seconds = number();
    } else if (arg == "--csv") {
      options.csv = true;
    } else if (arg.rfind("-", 0) == 0) {
      return Usage();
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() != 3 || options.n <= 0 || options.n > 3000000) return Usage();
  options.host = words[0];
  options.port = static_cast<uint16_t>(std::atoi(words[1].c_str()));
  options.scenario = words[2];

  std::vector<std::string> scenarios;
  if (options.scenario == "all") {
    scenarios = {"admit", "refresh", "query"};
  } else {
    scenarios = {options.scenario};
  }
  if (options.sourcePort <= 0) options.sourcePort = options.port + 1;
  Wire wire(options.host, options.port, static_cast<uint16_t>(options.sourcePort));
  if (options.csv) std::printf("scenario,n,ops,seconds,ops_per_sec,master_cpu_us_per_op,master_rss_kb,drops,ok,note\n");
  bool allOk = true;
  for (const std::string& scenario : scenarios) {
    Probe before = Measure(options.pid, options.port);
    Result result;
    if (scenario == "admit") {
      result = Admit(wire, options);
    } else if (scenario == "refresh" || scenario == "sustained") {
      result = Refresh(wire, options);
    } else if (scenario == "query") {
      result = Query(wire, options);
    } else if (scenario == "reflect") {
      result = Reflect(wire, options);
    } else if (scenario == "flood") {
      result = Flood(wire, options);
    } else if (scenario == "burst") {
      result = Burst(wire, options);
    } else if (scenario == "rotate") {
      result = Rotate(wire, options);
    } else if (scenario == "guess") {
      result = Guess(wire, options);
    } else if (scenario == "crowd") {
      result = Crowd(wire, options);
    } else if (scenario == "silent") {
      result = Silent(wire, options);
    } else if (scenario == "junk") {
      result = Junk(wire, options);
    } else {
      return Usage();
    }
    // Let the master finish what is queued before reading its counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Probe after = Measure(options.pid, options.port);
    double perSecond = result.seconds > 0 ? static_cast<double>(result.ops) / result.seconds : 0;
    double cpuUs =
        result.ops > 0 ? static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / static_cast<double>(result.ops) : 0;
    long drops = after.drops - before.drops;
    allOk = allOk && result.ok;
    if (options.csv) {
      std::printf("%s,%ld,%ld,%.3f,%.0f,%.3f,%ld,%ld,%d,%s\n", scenario.c_str(), options.n, result.ops, result.seconds,
                  perSecond, cpuUs, after.rssKb, drops, result.ok ? 1 : 0, result.note.c_str());
    } else {
      std::printf("%-8s n=%-8ld %9ld ops %8.2f s %10.0f ops/s", scenario.c_str(), options.n, result.ops, result.seconds,
                  perSecond);
      if (options.pid > 0) std::printf("  master %.3f us/op, %ld kB resident, %ld dropped", cpuUs, after.rssKb, drops);
      std::printf("  %s%s\n", result.ok ? "" : "FAILED: ", result.note.c_str());
    }
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}
