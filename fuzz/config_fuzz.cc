// Arbitrary contents as the configuration file: the reader must never read
// beyond a line, and the settings must stay within their bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "program/wiring.h"
#include "registry/server_list.h"

namespace {

std::string path;

int Setup() {
  // The process id keeps fuzzers running side by side from overwriting each other's file.
  path = "/tmp/kalvorn-config-fuzz-" + std::to_string(getpid()) + ".cfg";
  configFileName = path;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::snprintf(logChannel.fileName, sizeof logChannel.fileName, "/dev/null");
  ConnectLayers();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static's initializer runs Setup on the first input only.
  static int ready = Setup();
  (void)ready;
  // Mode "wb" truncates, so nothing of a longer earlier input is left behind the new bytes.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  // Settings is global and outlives the call: without this, a value read from one input could
  // still stand for the next, and a failure might not repeat from its own input alone.
  ResetSettingsForTesting();
  ReadConfig();
  if (Settings.packetSize < 128 || Settings.packetSize > 2048) std::abort();
  if (std::strlen(Settings.masterName) > 31 || std::strlen(Settings.motd) > 255) std::abort();
  if (Settings.timeoutMs < 5000 || Settings.timeoutMs > 300000) std::abort();
  for (const ServerEntry* e = banList.Head(); e != nullptr; e = e->next) {
    if (e->status != STATUS_BANNED || e->address.port > 4) std::abort();
  }
  return 0;
}
