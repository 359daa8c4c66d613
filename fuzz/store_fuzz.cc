// Arbitrary bytes from the cluster's store, cut at arbitrary places: the
// reader frames them into bounded replies or refuses them, and no record
// drawn from a reply is believed unless it is in shape and in range, nor
// any address a sentinel's event names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/early_primary.h"
#include "cluster/records.h"
#include "cluster/resp.h"
#include "cluster/words.h"
#include "text/printable.h"

namespace {

size_t Elements(const resp::Reply& reply) {
  if (reply.type == resp::Reply::kOversized && !reply.text.empty()) std::abort();
  size_t total = reply.elements.size();
  for (const resp::Reply& element : reply.elements) total += Elements(element);
  return total;
}

// Every way the cluster reads a reply.
void ReadAsTheClusterDoes(const resp::Reply& reply) {
  const std::vector<resp::Reply>* items = nullptr;
  if (records::StreamEntries(reply, &items)) {
    for (const resp::Reply& item : *items) {
      std::string id;
      int64_t ms = 0;
      records::Record record;
      words::Word word;
      if (records::EntryId(item, &id, &ms) && words::DecodeStream(item.elements[1], &word) &&
          (word.origin.empty() || word.reason.size() > words::REASON_BYTES)) {
        std::abort();
      }
      if (records::EntryId(item, &id, &ms) && records::DecodeStreamFields(item.elements[1], &record)) {
        if (record.heard < records::EARLIEST || record.heard > records::LATEST) std::abort();
        if (record.node.empty() || record.node.size() > records::NODE_BYTES) std::abort();
      }
    }
  }
  std::string cursor;
  if (records::ScanReply(reply, &cursor, &items)) {
    for (size_t i = 0; i + 1 < items->size(); i += 2) {
      records::Record record;
      if (records::DecodeHashField("n", (*items)[i].text, (*items)[i + 1].text, &record) &&
          record.name.size() > records::NAME_BYTES) {
        std::abort();
      }
      words::Word word;
      if (words::DecodeHash((*items)[i].text, (*items)[i + 1].text, &word) && word.subject.empty()) std::abort();
    }
  }
  // A sentinel's event: what it names is an address and port, nothing else.
  std::string named = early::NamedPrimary(reply, "kalvorn-store");
  ServerAddress address;
  if (!named.empty() && (!records::ParseAddressPort(named, &address) || records::AddressPortText(address) != named)) {
    std::abort();
  }
  for (char c : PrintableAscii(reply.text, records::SHOWN_BYTES)) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the bytes are cut, as reads would cut them.
  size_t step = 1 + data[0] % 64;
  resp::Bounds bounds{4096, 256, 6, 512};
  resp::Reader reader(bounds);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  for (size_t at = 0; at < size - 1; at += step) {
    reader.Feed(bytes + at, std::min(step, size - 1 - at));
    resp::Reply reply;
    resp::Scan scan;
    while ((scan = reader.Next(&reply)) == resp::Scan::kComplete) {
      if (Elements(reply) > bounds.elements) std::abort();
      ReadAsTheClusterDoes(reply);
    }
    if (scan != resp::Scan::kIncomplete) return 0;
    // Held: at most one reply in progress, within its bounds, and a read.
    if (reader.Buffered() > bounds.bytes + step + bounds.stringBytes + 4) std::abort();
  }
  return 0;
}
