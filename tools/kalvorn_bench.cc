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
               "   --lockstep    admit, refresh, query: each request once the master (--pid) sleeps again\n"
               "   --budget-burst B, --budget-rate R  the master's REPLY_BURST and REPLY_RATE (rotate)\n"
               "   --delay MS    how long genuine servers take to answer (crowd, default 300)\n"
               "   --genuine G   genuine servers among the hostile traffic (default 300)\n"
               "   --seconds S   how long the guesser keeps at it (guess, default 10)\n");
  return 2;
}

// The scenarios by name, each driving the master and saying what it did.
struct Scenario {
  const char* name;
  Result (*run)(Wire& wire, const Options& options);
};
const Scenario SCENARIOS[] = {
    {"admit", Admit},     {"refresh", Refresh}, {"sustained", Refresh}, {"query", Query},
    {"reflect", Reflect}, {"flood", Flood},     {"burst", Burst},       {"rotate", Rotate},
    {"guess", Guess},     {"crowd", Crowd},     {"silent", Silent},     {"junk", Junk},
};

const Scenario* FindScenario(const std::string& name) {
  for (const Scenario& scenario : SCENARIOS) {
    if (name == scenario.name) return &scenario;
  }
  return nullptr;
}

// Reads the command line into `options`; false when it is not one.
bool ReadArguments(int argc, char** argv, Options* options) {
  struct Numbered {
    const char* flag;
    long Options::*field;
  } const numbered[] = {
      {"-n", &Options::n},
      {"--count", &Options::count},
      {"--rate", &Options::rate},
      {"--pid", &Options::pid},
      {"--source-port", &Options::sourcePort},
      {"--budget-burst", &Options::budgetBurst},
      {"--budget-rate", &Options::budgetRate},
      {"--delay", &Options::delayMs},
      {"--genuine", &Options::genuine},
      {"--seconds", &Options::seconds},
  };
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const Numbered* flag = nullptr;
    for (const Numbered& n : numbered) {
      if (arg == n.flag) flag = &n;
    }
    if (flag != nullptr) {
      options->*(flag->field) = i + 1 < argc ? std::atol(argv[++i]) : -1;
    } else if (arg == "--csv") {
      options->csv = true;
    } else if (arg == "--lockstep") {
      options->lockstep = true;
    } else if (arg.rfind("-", 0) == 0) {
      return false;
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() != 3 || options->n <= 0 || options->n > 3000000) return false;
  options->host = words[0];
  options->port = static_cast<uint16_t>(std::atoi(words[1].c_str()));
  options->scenario = words[2];
  if (options->sourcePort <= 0) options->sourcePort = options->port + 1;
  return true;
}

// One scenario's row: what it did, and what it cost the master.
void Report(const std::string& scenario, const Options& options, const Result& result, const Probe& before,
            const Probe& after) {
  double perSecond = result.seconds > 0 ? static_cast<double>(result.ops) / result.seconds : 0;
  long cpuNs = result.cpuNs >= 0 ? result.cpuNs : after.cpuNs - before.cpuNs;
  double cpuUs = result.ops > 0 ? static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(result.ops) : 0;
  long drops = after.drops - before.drops;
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadArguments(argc, argv, &options)) return Usage();
  std::vector<const Scenario*> scenarios;
  for (const char* name : options.scenario == "all" ? std::vector<const char*>{"admit", "refresh", "query"}
                                                    : std::vector<const char*>{options.scenario.c_str()}) {
    scenarios.push_back(FindScenario(name));
    if (scenarios.back() == nullptr) return Usage();
  }
  Wire wire(options.host, options.port, static_cast<uint16_t>(options.sourcePort));
  if (options.csv) std::printf("scenario,n,ops,seconds,ops_per_sec,master_cpu_us_per_op,master_rss_kb,drops,ok,note\n");
  bool allOk = true;
  for (const Scenario* scenario : scenarios) {
    Probe before = Measure(options.pid, options.port);
    Result result = scenario->run(wire, options);
    // Let the master finish what is queued before reading its counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report(scenario->name, options, result, before, Measure(options.pid, options.port));
    allOk = allOk && result.ok;
  }
  return allOk ? 0 : 1;
}
