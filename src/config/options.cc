#include "config/options.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "config/settings.h"
#include "log/event_log.h"
#include "platform/ticks.h"
#include "text/numbers.h"

// One set of hooks for the process, each null until installed; the functions here test a hook
// before calling it.
ConfigReceivers configReceivers;

namespace {

using S = SettingsRecord;

using Kind = OptionKind;

// Where a value goes: a field of the settings, or nowhere (a receiver or
// the row's `after` takes it).
using Field = std::variant<std::monostate, int32_t S::*, uint32_t S::*, uint16_t S::*, uint8_t S::*, char (S::*)[32],
                           char (S::*)[256]>;

// Together these two span the whole signed range, so a row that uses them cannot fail the test in
// ApplyNumber and needs no outOfRange text.
constexpr int32_t ANY_LOW = INT32_MIN;
constexpr int32_t ANY_HIGH = INT32_MAX;

// In text and path rows `high` is the longest value in bytes and `low` is not used; it has to stay
// below the size of the target array, which also holds the closing NUL. The formats take different
// arguments by kind: a number row's take one long, a clamped row's outOfRange two longs, a text or
// path row's outOfRange a string and then a long, and inForce a string for switches and paths.
struct Option {
  const char* name;
  Kind kind;
  Field field;
  int32_t low = ANY_LOW;  // accepted range of the stored value, signed
  int32_t high = ANY_HIGH;
  uint32_t scale = 1;                // stored units per unit of the file
  const char* outOfRange = nullptr;  // with the rejected value
  const char* inForce = nullptr;     // with the value in force, in the file's unit
  void (*after)(int32_t) = nullptr;  // with the number read, once it is applied
};

// Runs after the new interval is stored, so the next timed reload is counted from this moment with
// the new length.
void ResetReloadTime(int32_t) { Settings.nextReloadTick = platform::Ticks() + Settings.reloadIntervalMs; }
// The SERVER_LIMIT row has no field, so this call is the only place its number goes besides the
// log.
void PassServerLimit(int32_t limit) {
  if (configReceivers.setServerLimit != nullptr) configReceivers.setServerLimit(limit);
}

// Products of seconds and minutes are 32-bit and every range test is signed:
// a product that wraps into the range is accepted, one of 2^31 or more is not.
const Option OPTIONS[] = {
    {"SND_BUFFER", Kind::kNumber, &S::sndBuffer, 256, 32768, 1, "SND_BUFFER value of %ld out of range",
     "SND_BUFF size set to %ld."},
    {"RCV_BUFFER", Kind::kNumber, &S::rcvBuffer, 256, 32768, 1, "RCV_BUFFER value of %ld out of range",
     "RCV_BUFF size set to %ld."},
    {"TIMEOUT", Kind::kNumber, &S::timeoutMs, 5000, 300000, 1000, "TIMEOUT value of %ld out of range",
     "Timeout set to %ld seconds."},
    {"LOG_FILE", Kind::kSwitch, &S::logFile, ANY_LOW, ANY_HIGH, 1, nullptr, "Log file is %s."},
    {"ECHO_FILE", Kind::kSwitch, &S::logEcho, ANY_LOW, ANY_HIGH, 1, nullptr, "Log echo is %s."},
    {"SERVER_LIMIT", Kind::kNumber, std::monostate{}, ANY_LOW, ANY_HIGH, 1, nullptr,
     "MaxServers from single IP set to %ld.", PassServerLimit},
    {"NETWORK_LIMIT", Kind::kNumber, &S::networkLimit, 0, 16777216, 1, "NETWORK_LIMIT value of %ld out of range",
     "MaxServers from single /24 network set to %ld."},
    {"DEFAULT_PORT", Kind::kNumber, &S::port, 2000, 32768, 1, "PORT value of %ld out of range",
     "Master Server running on port %ld."},
    {"MASTER_NAME", Kind::kText, &S::masterName, 0, 31, 1, "MASTER_NAME %s too long, truncating to %ld bytes"},
    {"MASTER_ID", Kind::kNumber, &S::masterId, 0, 65535, 1, "MASTER ID of %ld out of range", "Master Server id %ld."},
    {"MOTD_STRING", Kind::kText, &S::motd, 0, 255},
    {"PACKET_SIZE", Kind::kClamped, &S::packetSize, 128, 2048, 1, "PACKET_SIZE %ld out of range, set to %ld"},
    {"RELOAD_INTERVAL", Kind::kNumber, &S::reloadIntervalMs, ANY_LOW, ANY_HIGH, 60000, nullptr, nullptr,
     ResetReloadTime},
    {"BAN_ADDRESS", Kind::kPattern, std::monostate{}},
    {"BAN_NAME", Kind::kNamePattern, std::monostate{}},
    {"REPLY_RATE", Kind::kNumber, &S::replyRate, 0, 1073741824, 1, "REPLY_RATE value of %ld out of range",
     "Reply rate set to %ld bytes per second."},
    {"REPLY_BURST", Kind::kNumber, &S::replyBurst, 1024, 1073741824, 1, "REPLY_BURST value of %ld out of range",
     "Reply burst set to %ld bytes."},
    {"REPLY_PREFIX", Kind::kNumber, &S::replyPrefix, 16, 32, 1, "REPLY_PREFIX value of %ld out of range",
     "Reply prefix set to %ld bits."},
    {"CONTROL_SOCKET", Kind::kPath, &S::controlSocket, 0, 107, 1, "CONTROL_SOCKET %s too long, at most %ld bytes",
     "Control socket set to '%s'."},
    {"METRICS_PORT", Kind::kNumber, &S::metricsPort, 0, 65535, 1, "METRICS_PORT value of %ld out of range",
     "Metrics port set to %ld."},
    {"METRICS_ADDRESS", Kind::kText, &S::metricsAddress, 0, 15, 1,
     "METRICS_ADDRESS %s too long, truncating to %ld bytes"},
    {"METRICS_HOSTS", Kind::kText, &S::metricsHosts, 0, 255, 1, "METRICS_HOSTS %s too long, truncating to %ld bytes"},
    {"CLUSTER_STORE", Kind::kPath, &S::clusterStore, 0, 255, 1, "CLUSTER_STORE %s too long, at most %ld bytes",
     "Cluster store set to '%s'."},
    {"CLUSTER_NAME", Kind::kText, &S::clusterName, 0, 31, 1, "CLUSTER_NAME %s too long, truncating to %ld bytes"},
    {"CLUSTER_NODE", Kind::kText, &S::clusterNode, 0, 31, 1, "CLUSTER_NODE %s too long, truncating to %ld bytes"},
    {"CLUSTER_SENTINEL_MASTER", Kind::kText, &S::clusterSentinelMaster, 0, 31, 1,
     "CLUSTER_SENTINEL_MASTER %s too long, truncating to %ld bytes"},
    {"CLUSTER_USER", Kind::kPath, &S::clusterUser, 0, 255, 1, "CLUSTER_USER %s too long, at most %ld bytes"},
    // A secret: no line ever shows it, too long or not.
    {"CLUSTER_PASSWORD", Kind::kPath, &S::clusterPassword, 0, 255, 1,
     "CLUSTER_PASSWORD too long%.0s, at most %ld bytes", nullptr},
};

// The number in a field; `fallback` when the row has no field.
int64_t Load(const Field& field, int64_t fallback) {
  // The lambda is compiled once for each alternative of Field. The `if constexpr` branches are
  // needed because the member access would not compile for monostate, nor the conversion to a
  // number for a char array.
  return std::visit(
      [&](auto member) -> int64_t {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate>) {
          return fallback;
        } else if constexpr (std::is_integral_v<std::remove_reference_t<decltype(Settings.*member)>>) {
          // 64 bits hold both the signed and the unsigned 32-bit fields without changing their
          // value.
          return static_cast<int64_t>(Settings.*member);
        } else {
          return fallback;
        }
      },
      field);
}

// Does nothing for a row without a field or with a char array.
void Store(const Field& field, int64_t value) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (!std::is_same_v<M, std::monostate>) {
          using T = std::remove_reference_t<decltype(Settings.*member)>;
          // The cast narrows silently, so the row's range is what guarantees a fit: REPLY_PREFIX
          // allows 16 to 32 for an 8-bit field, DEFAULT_PORT at most 32768 for a 16-bit one.
          if constexpr (std::is_integral_v<T>) Settings.*member = static_cast<T>(value);
        }
      },
      field);
}

void StoreText(const Field& field, const std::string& text) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (!std::is_same_v<M, std::monostate>) {
          // A reference to the array, not a pointer, so that sizeof below gives the full 32 or 256
          // bytes.
          auto& target = Settings.*member;
          if constexpr (std::is_array_v<std::remove_reference_t<decltype(target)>>) {
            // Copies through "%s" so that a percent sign in the value stays plain text, and ends
            // the field with a NUL even if the text had to be cut.
            std::snprintf(target, sizeof target, "%s", text.c_str());
          }
        }
      },
      field);
}

bool ApplyNumber(const Option& option, int32_t number, LogChannel& log) {
  auto stored = static_cast<int32_t>(static_cast<uint32_t>(number) * option.scale);
  bool ok = stored >= option.low && stored <= option.high;
  if (ok) {
    Store(option.field, stored);
  } else {
    LogMessage(log, option.outOfRange, static_cast<long>(stored));
  }
  if (option.inForce != nullptr) {
    // Shown in the file's unit; the division is unsigned, as the field is.
    auto inForce = static_cast<uint64_t>(Load(option.field, number) & 0xFFFFFFFF);
    LogMessage(log, option.inForce, static_cast<long>(static_cast<int32_t>(inForce / option.scale)));
  }
  if (option.after != nullptr) option.after(number);
  return ok;
}

bool ApplySwitch(const Option& option, int32_t number, LogChannel& log) {
  Store(option.field, number != 0 ? 1 : 0);
  LogMessage(log, option.inForce, number != 0 ? "on" : "off");
  return true;
}

bool ApplyText(const Option& option, const char* value, LogChannel& log) {
  std::string text = ParseText(value);
  auto longest = static_cast<size_t>(option.high);
  bool ok = text.size() <= longest;
  if (!ok) {
    if (option.outOfRange != nullptr) {
      LogMessage(log, option.outOfRange, text.c_str(), static_cast<long>(longest));
    }
    text.resize(longest);
  }
  StoreText(option.field, text);
  return ok;
}

bool ApplyPath(const Option& option, const char* value, LogChannel& log) {
  std::string path = ParsePath(value);
  if (path.size() > static_cast<size_t>(option.high)) {
    LogMessage(log, option.outOfRange, path.c_str(), static_cast<long>(option.high));
    return false;
  }
  StoreText(option.field, path);
  if (option.inForce != nullptr) LogMessage(log, option.inForce, path.c_str());
  return true;
}

bool ApplyClamped(const Option& option, int32_t number, LogChannel& log) {
  int32_t low16 = static_cast<uint16_t>(number);
  int32_t held = low16 > option.high ? option.high : low16 < option.low ? option.low : low16;
  Store(option.field, held);
  if (held == low16) return true;
  LogMessage(log, option.outOfRange, static_cast<long>(number), static_cast<long>(held));
  return false;
}

bool ApplyPattern(const char* value, LogChannel& log) {
  return configReceivers.addBan == nullptr || configReceivers.addBan(value, log);
}

}  // namespace

// Looks a name up without applying anything. The match is exact, case included, and `*kind` is
// left untouched when no row fits.
bool FindOptionKind(const char* name, OptionKind* kind) {
  for (const Option& option : OPTIONS) {
    if (std::strcmp(name, option.name) == 0) {
      *kind = option.kind;
      return true;
    }
  }
  return false;
}

ApplyResult ApplyOption(const char* name, const char* value, LogChannel& log) {
  for (const Option& option : OPTIONS) {
    if (std::strcmp(name, option.name) != 0) continue;
    int32_t number = LeadingNumber(value);
    bool ok = false;
    switch (option.kind) {
      case Kind::kNumber:
        ok = ApplyNumber(option, number, log);
        break;
      case Kind::kSwitch:
        ok = ApplySwitch(option, number, log);
        break;
      case Kind::kText:
        ok = ApplyText(option, value, log);
        break;
      case Kind::kClamped:
        ok = ApplyClamped(option, number, log);
        break;
      case Kind::kPattern:
        ok = ApplyPattern(value, log);
        break;
      case Kind::kPath:
        ok = ApplyPath(option, value, log);
        break;
      case Kind::kNamePattern:
        ok = !ParsePath(value).empty();
        if (ok && configReceivers.addNameBan != nullptr) configReceivers.addNameBan(ParsePath(value));
        break;
    }
    return ok ? ApplyResult::kTaken : ApplyResult::kNotTaken;
  }
  return ApplyResult::kUnknown;
}
