/*
 * Splits an endpoint list and checks the entries in the order given. The result is all or nothing:
 * the first unsound entry, or one beyond the limit, ends the scan, leaves a message and empties
 * the list. An empty list with no message means the value held nothing but separators.
 */
#include "config/store_endpoints.h"

#include "platform/udp.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The store is reached without a name lookup, which would make the wait
// wait on DNS: an IPv4 address with its port, or a socket path.
bool SoundEndpoint(const std::string& endpoint) {
  uint32_t ip = 0;
  uint16_t port = 0;
  // Reads the first character without a length test, so the entry must not be empty; the parser
  // skips separators first and passes at least one character. A leading slash is enough for a
  // path, and no file is looked for.
  return endpoint[0] == '/' ||
         (endpoint.find(':') != std::string::npos && platform::ParseAddressPort(endpoint, true, &ip, &port));
}

std::string Refusal(const std::string& entry, const std::string& whole) {
  // Quotes the whole list only when it holds more than the entry at fault.
  std::string what = entry == whole ? "'" + entry + "'" : "'" + entry + "' in '" + whole + "'";
  return "CLUSTER_STORE: " + what + " is not an IPv4 address:port or a socket path: the master has no cluster";
}

}  // namespace

StoreEndpoints ParseStoreEndpoints(const std::string& value) {
  StoreEndpoints found;
  std::string whole = value;
  while (!whole.empty() && IsBlank(whole.back())) whole.pop_back();
  for (size_t at = 0; at < whole.size();) {
    if (whole[at] == ',' || IsBlank(whole[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    bool path = whole[at] == '/';
    while (end < whole.size() && whole[end] != ',' && (path || !IsBlank(whole[end]))) ++end;
    std::string entry = whole.substr(at, end - at);
    while (IsBlank(entry.back())) entry.pop_back();
    at = end;
    if (!SoundEndpoint(entry)) {
      found.mistake = Refusal(entry, whole);
      found.bad = entry;
      break;
    }
    // Tested before the entry is added, so 16 are accepted and a sound 17th is the mistake; `bad`
    // stays empty then, as no single entry is at fault.
    if (found.endpoints.size() == MAX_STORE_ENDPOINTS) {
      found.mistake =
          "CLUSTER_STORE: more than " + std::to_string(MAX_STORE_ENDPOINTS) + " endpoints: the master has no cluster";
      break;
    }
    found.endpoints.push_back(entry);
  }
  if (!found.mistake.empty()) found.endpoints.clear();
  return found;
}
