// What the masters of a cluster keep in their store, and the checks every
// record passes before it is believed. Under "kalvorn:NAME:":
//
//   nodes        sorted set: each master by the epoch second of its last beat
//   left         sorted set: each master that quit, by the epoch second it did
//   node:NODE    hash: "ADDRESS:PORT" -> "SINCE HEARD NAME", the servers NODE
//                verified (the snapshot a master that joins reads)
//   mark:NODE    "SESSION:BEAT": the last beat of NODE the store took, so
//                that NODE knows after a reconnect what the store still has
//   changes      stream of "n" NODE "a" ADDRESS:PORT "s" SINCE "h" HEARD
//                "m" NAME, trimmed to about STREAM_LENGTH entries; the
//                moderation's words go by it too (words.h)
//   moderation   hash: the newest word on each subject (words.h)
//
// Pure: no system calls, no globals. Fuzzed by fuzz/store_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/resp.h"
#include "registry/server_address.h"

namespace records {

constexpr long STREAM_LENGTH = 100000;
constexpr long READ_COUNT = 1000;  // stream entries a read takes at most
constexpr long SCAN_COUNT = 1000;  // hash fields a scan asks for
constexpr long MAX_NODES_READ = 1024;
constexpr size_t NODE_BYTES = 31;
constexpr size_t NAME_BYTES = 31;
// Times a record may carry, in epoch seconds: 2000-01-01 to 2100-01-01.
// Anything else is no time a master wrote, and no arithmetic is done on it.
constexpr int64_t EARLIEST = 946684800;
constexpr int64_t LATEST = 4102444800;

struct Keys {
  std::string prefix;  // "kalvorn:NAME:"
  std::string Nodes() const { return prefix + "nodes"; }
  std::string Node(const std::string& node) const { return prefix + "node:" + node; }
  std::string Mark(const std::string& node) const { return prefix + "mark:" + node; }
  std::string Changes() const { return prefix + "changes"; }
  std::string Left() const { return prefix + "left"; }
  std::string Moderation() const { return prefix + "moderation"; }
};

// One server as a master published it.
struct Record {
  std::string node;
  ServerAddress address;
  int64_t since = 0;  // epoch seconds
  int64_t heard = 0;
  std::string name;
};

std::string AddressPortText(const ServerAddress& address);
// "a.b.c.d:port", strictly, as the configuration's check and the control
// socket read it (platform::ParseAddressPort): a port 1..65535 is needed.
bool ParseAddressPort(const std::string& text, ServerAddress* address);
// A node's hash field and value, as published.
std::string HashValue(int64_t since, int64_t heard, const std::string& name);
// A stream entry's fields, as published.
std::vector<std::string> StreamFields(const Record& record);

// Each false when anything is out of shape or range: the record is skipped.
bool DecodeHashField(const std::string& node, const std::string& field, const std::string& value, Record* record);
bool DecodeStreamFields(const resp::Reply& fields, Record* record);
bool ValidNode(const std::string& node);

// The entries of an XREAD reply for one stream (nil: none); false when the
// reply has another shape.
bool StreamEntries(const resp::Reply& reply, const std::vector<resp::Reply>** entries);
// An entry's id and its milliseconds; false when the entry is out of shape.
bool EntryId(const resp::Reply& entry, std::string* id, int64_t* ms);
// The cursor and the fields of an HSCAN reply; false when out of shape.
bool ScanReply(const resp::Reply& reply, std::string* cursor, const std::vector<resp::Reply>** fields);

// "SESSION:BEAT"; false when it is not one.
bool DecodeMark(const std::string& text, uint64_t* session, uint64_t* beat);
std::string EncodeMark(uint64_t session, uint64_t beat);

// How much of a text from the store (a reply, a name) a log line or a
// terminal shows, through PrintableAscii (text/printable.h).
constexpr size_t SHOWN_BYTES = 80;

}  // namespace records
