#include "config/config_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "registry/server_list.h"

std::string configFileName = "KALVORN.CFG";

namespace {

// A read holds 126 characters, the line end included; the rest of a longer
// line is read as the next one.
constexpr int READ_SIZE = 127;
constexpr int32_t INT32_MAX_VALUE = 2147483647;

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// The value up to the line end or a "/" comment, less one trailing space.
std::string ParseText(const char* value) {
  size_t length = 0;
  while (!IsLineEnd(value[length]) && value[length] != '/') ++length;
  if (length > 0 && value[length - 1] == ' ') --length;
  return std::string(value, length);
}

// Like the C library's atoi, but confined to one part of an address.
int32_t ParseSignedPart(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = ParseNumber(p);
  return static_cast<int32_t>(negative ? -value : value);
}

// Four parts separated by "."; a "*" part is a wildcard stored as 255. Parts
// missing before the line ends read as 0, so nothing beyond the line is read.
ServerAddress ParsePattern(const char* value) {
  uint8_t octets[4] = {0, 0, 0, 0};
  uint16_t lastStar = 0;
  uint16_t starMask = 0;
  const char* p = value;
  bool ended = false;
  for (int k = 1; k <= 4; ++k) {
    if (ended) break;
    if (*p == '*') {
      octets[k - 1] = 255;
      lastStar = static_cast<uint16_t>(k);
      starMask = static_cast<uint16_t>(starMask | (1u << (k - 1)));
    } else {
      octets[k - 1] = static_cast<uint8_t>(ParseSignedPart(p) & 0xFF);
    }
    while (*p != '.' && !IsLineEnd(*p)) ++p;
    if (*p == '.') {
      ++p;
    } else {
      ended = true;
    }
  }
  ServerAddress pattern;
  pattern.ip = MakeIp(octets[0], octets[1], octets[2], octets[3]);
  pattern.port = lastStar;
  pattern.reserved = starMask;
  return pattern;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// Applies one option; returns false when its value was not taken as written.
bool Apply(int option, const char* value) {
  int32_t number = ParseNumber(value);
  switch (option) {
    case 0:  // SND_BUFFER
    case 1: {  // RCV_BUFFER
      bool send = option == 0;
      bool ok = InRange(number, 256, 32768);
      if (!ok) {
        LogMessage(logChannel, send ? "SND_BUFFER value of %ld out of range" : "RCV_BUFFER value of %ld out of range",
                   static_cast<long>(number));
      } else if (send) {
        Settings.sndBuffer = number;
      } else {
        Settings.rcvBuffer = number;
      }
      if (send) {
        LogMessage(logChannel, "SND_BUFF size set to %d.", Settings.sndBuffer);
      } else {
        LogMessage(logChannel, "RCV_BUFF size set to %d.", Settings.rcvBuffer);
      }
      return ok;
    }
    case 2: {  // TIMEOUT, in seconds
      auto ms = static_cast<int32_t>(static_cast<uint32_t>(number) * 1000u);
      bool ok = InRange(ms, 5000, 300000);
      if (ok) {
        Settings.timeoutMs = static_cast<uint32_t>(ms);
      } else {
        LogMessage(logChannel, "TIMEOUT value of %ld out of range", static_cast<long>(ms));
      }
      LogMessage(logChannel, "Timeout set to %ld seconds.", static_cast<long>(Settings.timeoutMs / 1000u));
      return ok;
    }
    case 3:  // LOG_FILE
      Settings.logFile = number != 0 ? 1 : 0;
      LogMessage(logChannel, "Log file is %s.", OnOff(Settings.logFile != 0));
      return true;
    case 4:  // ECHO_FILE
      Settings.logEcho = number != 0 ? 1 : 0;
      LogMessage(logChannel, "Log echo is %s.", OnOff(Settings.logEcho != 0));
      return true;
    case 5:  // SERVER_LIMIT
      gameList.limit = number;
      LogMessage(logChannel, "MaxServers from single IP set to %d.", number);
      return true;
    case 6: {  // DEFAULT_PORT
      bool ok = InRange(number, 2000, 32768);
      if (ok) {
        Settings.port = static_cast<uint16_t>(number);
      } else {
        LogMessage(logChannel, "PORT value of %ld out of range", static_cast<long>(number));
      }
      LogMessage(logChannel, "Master Server running on port %d.", Settings.port);
      return ok;
    }
    case 7: {  // MASTER_NAME
      std::string text = ParseText(value);
      bool ok = text.size() <= 31;
      if (!ok) {
        LogMessage(logChannel, "MASTER_NAME %s too long, truncating to %ld bytes", text.c_str(), 31L);
        text.resize(31);
      }
      std::snprintf(Settings.masterName, sizeof Settings.masterName, "%s", text.c_str());
      return ok;
    }
    case 8: {  // MASTER_ID
      bool ok = InRange(number, 0, 65535);
      if (ok) {
        Settings.masterId = static_cast<uint16_t>(number);
      } else {
        LogMessage(logChannel, "MASTER ID of %ld out of range", static_cast<long>(number));
      }
      LogMessage(logChannel, "Master Server id %ld.", static_cast<long>(Settings.masterId));
      return ok;
    }
    case 9:  // MOTD_STRING
      std::snprintf(Settings.motd, sizeof Settings.motd, "%s", ParseText(value).c_str());
      return true;
    case 10: {  // PACKET_SIZE
      auto low = static_cast<uint16_t>(number);
      if (low > 2048) {
        LogMessage(logChannel, "PACKET_SIZE %ld out of range, set to %ld", static_cast<long>(number), 2048L);
        Settings.packetSize = 2048;
        return false;
      }
      if (low < 128) {
        LogMessage(logChannel, "PACKET_SIZE %ld out of range, set to %ld", static_cast<long>(number), 128L);
        Settings.packetSize = 128;
        return false;
      }
      Settings.packetSize = low;
      return true;
    }
    case 11:  // RELOAD_INTERVAL, in minutes
      Settings.reloadIntervalMs = static_cast<uint32_t>(number) * 60000u;
      Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs;
      return true;
    case 12: {  // BAN_ADDRESS; a pattern already covered is refused
      int32_t before = banList.Count();
      banList.Add(ParsePattern(value), platform::Ticks(), nullptr, STATUS_BANNED);
      return banList.Count() > before;
    }
    case 13:  // REPLY_RATE, bytes a second; 0 turns the limit off
    case 14: {  // REPLY_BURST, bytes
      bool rate = option == 13;
      bool ok = rate ? InRange(number, 0, 1073741824) : InRange(number, 1024, 1073741824);
      if (!ok) {
        LogMessage(logChannel, rate ? "REPLY_RATE value of %ld out of range" : "REPLY_BURST value of %ld out of range",
                   static_cast<long>(number));
      } else if (rate) {
        Settings.replyRate = static_cast<uint32_t>(number);
      } else {
        Settings.replyBurst = static_cast<uint32_t>(number);
      }
      if (rate) {
        LogMessage(logChannel, "Reply rate set to %ld bytes per second.", static_cast<long>(Settings.replyRate));
      } else {
        LogMessage(logChannel, "Reply burst set to %ld bytes.", static_cast<long>(Settings.replyBurst));
      }
      return ok;
    }
    default:
      return true;
  }
}

const char* const OPTIONS[] = {"SND_BUFFER",  "RCV_BUFFER",  "TIMEOUT",     "LOG_FILE",    "ECHO_FILE",
                               "SERVER_LIMIT", "DEFAULT_PORT", "MASTER_NAME", "MASTER_ID",   "MOTD_STRING",
                               "PACKET_SIZE",  "RELOAD_INTERVAL", "BAN_ADDRESS", "REPLY_RATE",  "REPLY_BURST"};

}  // namespace

int32_t ParseNumber(const char* text) {
  int64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX_VALUE) value = INT32_MAX_VALUE;
  }
  return static_cast<int32_t>(value);
}

ConfigOutcome ReadConfig() {
  ConfigOutcome outcome;
  std::FILE* file = std::fopen(configFileName.c_str(), "r");
  // A name that opens but cannot be read (a directory, say) is no
  // configuration either: reading it must not clear the bans in force.
  if (file != nullptr) {
    int first = std::fgetc(file);
    if (first == EOF && std::ferror(file) != 0) {
      std::fclose(file);
      file = nullptr;
    } else if (first != EOF) {
      std::ungetc(first, file);
    }
  }
  if (file == nullptr) {
    std::printf("Unable to open '%s'... Using default options.\n\n", configFileName.c_str());
    if (Settings.port == 0) Settings.port = 2222;
    return outcome;
  }
  outcome.opened = true;
  // Every message of the file is written and echoed, without prompts.
  Settings.promptOn = 0;
  logChannel.toFile = 1;
  logChannel.echo = 1;
  banList.Clear();

  char line[READ_SIZE];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    size_t length = std::strlen(line);
    if (length == READ_SIZE - 1 && line[length - 1] != '\n') ++outcome.problems;  // cut
    if (line[0] == '/') continue;
    char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    int option = -1;
    for (int i = 0; i < static_cast<int>(sizeof OPTIONS / sizeof OPTIONS[0]); ++i) {
      if (std::strcmp(line, OPTIONS[i]) == 0) option = i;
    }
    if (option < 0) {
      LogMessage(logChannel, "Unknown option '%s' in config file", line);
      ++outcome.problems;
      continue;
    }
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    if (!Apply(option, value)) ++outcome.problems;
  }
  std::fclose(file);
  logChannel.toFile = Settings.logFile;
  logChannel.echo = Settings.logEcho;
  Settings.promptOn = 1;
  return outcome;
}
