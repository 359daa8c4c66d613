// Arbitrary key streams into the command reader and the commands, with a
// listed server or two and a configuration file in place.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/console.h"
#include "platform/udp.h"
#include "program/commands.h"
#include "program/serv_cmd.h"
#include "program/wiring.h"
#include "registry/server_list.h"

namespace {

// Gives the input's bytes as keys, then Enter for ever.
class Keys : public platform::KeySource {
 public:
  void Load(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    next_ = 0;
  }
  bool KeyWaiting() override { return true; }
  int ReadKeyWithEcho() override { return next_ < size_ ? data_[next_++] : '\r'; }
  bool Closed() override { return false; }
  bool Done() const { return next_ >= size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t next_ = 0;
};

Keys keys;

long NoSend(const uint8_t*, size_t length, const platform::Ipv4Address&) { return static_cast<long>(length); }

int Setup() {
  // An absolute name, so the working directory (and with it any relative
  // corpus path) stays as the fuzzer was started.
  configFileName = "/tmp/kalvorn-console-fuzz-" + std::to_string(getpid()) + ".cfg";
  std::FILE* file = std::fopen(configFileName.c_str(), "w");
  std::fputs("TIMEOUT: 60\nBAN_ADDRESS: 10.*.*.*\nMASTER_NAME: fuzz\n", file);
  std::fclose(file);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::snprintf(logChannel.fileName, sizeof logChannel.fileName, "/dev/null");
  ConnectLayers();
  platform::SetKeySourceForTesting(&keys);
  platform::SetSendHookForTesting(NoSend);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int ready = Setup();
  (void)ready;
  for (uint8_t i = 1; i <= 3; ++i) {
    ServerAddress address;
    address.ip = 0x0100007Fu + (static_cast<uint32_t>(i) << 24);
    address.port = platform::HostToNet16(static_cast<uint16_t>(27960 + i));
    gameList.Add(address, 0, "server", STATUS_ONLINE);
  }
  keys.Load(data, size);
  // Bounded: every command line takes at least one key.
  for (size_t lines = 0; !keys.Done() && lines <= size; ++lines) {
    if (!ReadCommand(servCmd)) break;
    HandleCommand(servCmd.line[0]);
  }
  gameList.Clear();
  return 0;
}
