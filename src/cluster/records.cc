#include "cluster/records.h"

#include <algorithm>

#include "platform/udp.h"
#include "text/numbers.h"
#include "text/printable.h"

namespace records {

namespace {

bool InRange(int64_t seconds) { return seconds >= EARLIEST && seconds <= LATEST; }

// The checks every record passes, wherever it came from.
bool Valid(const Record& record) {
  return ValidNode(record.node) && InRange(record.since) && InRange(record.heard) && record.name.size() <= NAME_BYTES &&
         IsPrintable(record.name);
}

}  // namespace

std::string AddressPortText(const ServerAddress& address) {
  return platform::AddressText(address.ip) + ":" + std::to_string(platform::NetToHost16(address.port));
}

bool ParseAddressPort(const std::string& text, ServerAddress* address) {
  uint32_t ip = 0;
  uint16_t portHost = 0;
  if (!platform::ParseAddressPort(text, true, &ip, &portHost)) return false;
  address->ip = ip;
  address->port = platform::HostToNet16(portHost);
  address->reserved = 0;
  return true;
}

bool ValidNode(const std::string& node) { return !node.empty() && node.size() <= NODE_BYTES && IsPrintable(node); }

// The name goes last because it may hold spaces: DecodeHashField splits at the first two only.
std::string HashValue(int64_t since, int64_t heard, const std::string& name) {
  return std::to_string(since) + " " + std::to_string(heard) + " " + name;
}

std::vector<std::string> StreamFields(const Record& record) {
  return {"n", record.node,
          "a", AddressPortText(record.address),
          "s", std::to_string(record.since),
          "h", std::to_string(record.heard),
          "m", record.name};
}

// For "1700000000 1700000060 My Server" the spaces are found at 10 and 21, and the name is all
// from 22 on.
bool DecodeHashField(const std::string& node, const std::string& field, const std::string& value, Record* record) {
  size_t first = value.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : value.find(' ', first + 1);
  if (second == std::string::npos) return false;
  record->node = node;
  record->name = value.substr(second + 1);
  return ParseAddressPort(field, &record->address) && WholeNumber(value.substr(0, first), &record->since) &&
         WholeNumber(value.substr(first + 1, second - first - 1), &record->heard) && Valid(*record);
}

// Keys may come in any order, unknown ones are ignored, and the last of a repeated key wins.
// `named` tells an absent name from an empty one.
bool DecodeStreamFields(const resp::Reply& fields, Record* record) {
  if (fields.type != resp::Reply::kArray || fields.elements.size() % 2 != 0) return false;
  std::string where, since, heard;
  bool named = false;
  for (size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
    const resp::Reply& key = fields.elements[f];
    const resp::Reply& value = fields.elements[f + 1];
    // A kOversized key or value fails here too, which costs the whole entry.
    if (key.type != resp::Reply::kString || value.type != resp::Reply::kString) return false;
    if (key.text == "n") record->node = value.text;
    if (key.text == "a") where = value.text;
    if (key.text == "s") since = value.text;
    if (key.text == "h") heard = value.text;
    if (key.text == "m") record->name = value.text, named = true;
  }
  return named && ParseAddressPort(where, &record->address) && WholeNumber(since, &record->since) &&
         WholeNumber(heard, &record->heard) && Valid(*record);
}

bool StreamEntries(const resp::Reply& reply, const std::vector<resp::Reply>** entries) {
  static const std::vector<resp::Reply> none;
  if (reply.type == resp::Reply::kNil) {
    *entries = &none;
    return true;
  }
  // The tests run left to right, each guarding the index the next one uses.
  if (!reply.IsArray(1) || !reply.elements[0].IsArray(2) || reply.elements[0].elements[1].type != resp::Reply::kArray) {
    return false;
  }
  *entries = &reply.elements[0].elements[1].elements;
  return true;
}

// Takes an id such as "1700000000123-4", giving 1700000000123 as `ms`; `ms` may already be set
// when the sequence part fails.
bool EntryId(const resp::Reply& entry, std::string* id, int64_t* ms) {
  if (!entry.IsArray(2) || entry.elements[0].type != resp::Reply::kString) return false;
  const std::string& text = entry.elements[0].text;
  size_t dash = text.find('-');
  int64_t sequence = 0;
  if (dash == std::string::npos || !WholeNumber(text.substr(0, dash), ms) ||
      !WholeNumber(text.substr(dash + 1), &sequence)) {
    return false;
  }
  *id = text;
  return true;
}

bool ScanReply(const resp::Reply& reply, std::string* cursor, const std::vector<resp::Reply>** fields) {
  int64_t number = 0;
  if (!reply.IsArray(2) || reply.elements[0].type != resp::Reply::kString ||
      !WholeNumber(reply.elements[0].text, &number) || reply.elements[1].type != resp::Reply::kArray ||
      reply.elements[1].elements.size() % 2 != 0) {
    return false;
  }
  *cursor = reply.elements[0].text;
  *fields = &reply.elements[1].elements;
  return true;
}

// Both halves are read into locals first, so the outputs change only on success.
bool DecodeMark(const std::string& text, uint64_t* session, uint64_t* beat) {
  size_t colon = text.find(':');
  int64_t a = 0, b = 0;
  if (colon == std::string::npos || !WholeNumber(text.substr(0, colon), &a) ||
      !WholeNumber(text.substr(colon + 1), &b)) {
    return false;
  }
  *session = static_cast<uint64_t>(a);
  *beat = static_cast<uint64_t>(b);
  return true;
}

std::string EncodeMark(uint64_t session, uint64_t beat) { return std::to_string(session) + ":" + std::to_string(beat); }

}  // namespace records
