#include "config/config_check.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "config/config_file.h"
#include "config/config_values.h"
#include "config/options.h"
#include "config/settings.h"
#include "config/store_endpoints.h"
#include "platform/files.h"
#include "platform/udp.h"
#include "text/glob.h"
#include "text/numbers.h"
#include "text/printable.h"

namespace {

constexpr size_t CONFIG_LINE_SHOWN = 126;  // a line is read 126 characters at a time
const std::regex WHOLE_NUMBER(R"([0-9]+[ \t\r]*)");

// What reading `value` as a number gives, and what that does.
std::string NumberMistake(const std::string& name, OptionKind kind, const std::string& value) {
  int32_t number = LeadingNumber(value.c_str());
  std::string said = name + ": '" + value + "' is not a whole number: the master reads " + std::to_string(number);
  if (kind == OptionKind::kSwitch) return said + (number == 0 ? ", which turns it off" : ", which turns it on");
  if (name == "REPLY_RATE" && number == 0) return said + ", which turns the reply limit off";
  if (name == "RELOAD_INTERVAL" && number == 0) return said + ", which re-reads the file after every command";
  return said;
}

// An address pattern is read by the layer that bans it, which says what a
// reading makes of the value.
std::string PatternMistake(const std::string& name, const std::string& value, const std::string& shown) {
  bool asWritten = true;
  std::string read = configReceivers.banAsRead == nullptr ? "" : configReceivers.banAsRead(value, &asWritten);
  if (asWritten) return "";
  return name + ": '" + shown + "' is not an address pattern (four parts, each 0-255 or *): the master bans " + read;
}

// What of `value` the master reads when it starts `before` characters into
// its line: a read holds 126, and the rest of a longer line is a line of its
// own. A list of endpoints is long enough to be cut.
std::string FirstRead(const std::string& value, size_t before) {
  constexpr size_t READ_CHARACTERS = 126;
  // Leaving early also keeps the subtraction from wrapping. After "CLUSTER_STORE: ", 15
  // characters, 111 of the value are left.
  return before >= READ_CHARACTERS ? "" : value.substr(0, READ_CHARACTERS - before);
}

std::string Mistake(const std::string& line) {
  if (line.empty() || line[0] == '/' || line.find_first_not_of(" \t\r") == std::string::npos) return "";
  size_t colon = line.find(':');
  if (colon == std::string::npos) return "'" + line + "' has no colon: the line is ignored";
  std::string name = line.substr(0, colon);
  OptionKind kind;
  if (!FindOptionKind(name.c_str(), &kind)) return "'" + name + "' is not an option: the line is ignored";
  size_t start = line.find_first_not_of(" \t", colon + 1);
  std::string value = start == std::string::npos ? "" : line.substr(start);
  std::string shown = value;
  while (!shown.empty() && shown.back() == '\r') shown.pop_back();
  switch (kind) {
    case OptionKind::kNumber:
    case OptionKind::kSwitch:
    case OptionKind::kClamped:
      if (!std::regex_match(value, WHOLE_NUMBER)) return NumberMistake(name, kind, shown);
      if (name == "RELOAD_INTERVAL" && LeadingNumber(value.c_str()) == 0) {
        return name + ": 0 re-reads the file after every command, and every second without a console";
      }
      return "";
    case OptionKind::kText:
      if (uint32_t ip = 0;
          name == "METRICS_ADDRESS" && !platform::ParseAddress(ParseText(value.c_str()).c_str(), &ip)) {
        return name + ": '" + shown + "' is not an IPv4 address: the master opens no HTTP listener";
      }
      if (value.find('/') != std::string::npos) {
        return name + ": '" + shown + "' is cut at its first '/': the master reads '" + ParseText(value.c_str()) + "'";
      }
      return "";
    case OptionKind::kPattern:
      return PatternMistake(name, value, shown);
    case OptionKind::kPath:
      if (name == "CLUSTER_STORE") return ParseStoreEndpoints(FirstRead(shown, line.size() - value.size())).mistake;
      return "";
    case OptionKind::kNamePattern:
      // Taken as it is, as a run-time ban with the same words is not.
      if (std::string glob = ParsePath(value.c_str()); !glob.empty() && !IsNameGlob(glob)) {
        return name + ": '" + PrintableAscii(shown, CONFIG_LINE_SHOWN) +
               "' is not a name pattern (printable, at most " + std::to_string(MAX_NAME_GLOB) +
               " bytes): the master bans it as written";
      }
      return "";
  }
  return "";
}

}  // namespace

std::vector<std::string> FindMistakes(const std::string& text) {
  std::vector<std::string> mistakes;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts, and a line feed that ends the text starts no
    // further line. Numbers grow by line feeds, as in ApplyLines, so both sets of findings can be
    // sorted together.
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string mistake = Mistake(text.substr(at, end - at));
    if (!mistake.empty()) mistakes.push_back(std::to_string(number) + ": " + mistake);
    at = end + 1;
  }
  return mistakes;
}

std::string CheckReport(const ConfigOutcome& outcome, int* problems) {
  std::vector<std::string> found = outcome.findings;
  std::string text;
  bool cut = false;
  if (platform::ReadRegularFile(configFileName, CONFIG_READ_LIMIT, &text, &cut)) {
    std::vector<std::string> mistakes = FindMistakes(text);
    found.insert(found.end(), mistakes.begin(), mistakes.end());
    // A password in a file anyone may read is no secret.
    size_t at = text.find("CLUSTER_PASSWORD:");
    if (Settings.clusterPassword[0] != '\0' && at != std::string::npos && platform::ReadableByOthers(configFileName)) {
      size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
      found.push_back(std::to_string(line) + ": CLUSTER_PASSWORD: the file can be read by other users (chmod o-r " +
                      configFileName + ")");
    }
  }
  // Compared as numbers, since as text "10: " would come before "9: ". Stable, so on one line
  // ReadConfig's finding stays ahead of Mistake's.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return std::atol(a.c_str()) < std::atol(b.c_str());
  });
  // The total counts the lines found rather than outcome.problems, which ApplyLine also raises for
  // an unknown option that only FindMistakes puts into words. A cut file adds one without a line
  // of its own: two findings and a cut make 3.
  std::string report;
  for (const std::string& line : found) report += configFileName + ":" + line + "\n";
  *problems = static_cast<int>(found.size()) + (outcome.fileCut ? 1 : 0);
  if (*problems == 0) {
    report += configFileName + ": no problems found\n";
  } else {
    report +=
        configFileName + ": " + std::to_string(*problems) + (*problems == 1 ? " problem" : " problems") + " found\n";
  }
  return report;
}
