/*
 * Copies a server's entry out of the list and writes such copies as rows of text or as JSON
 * objects. Listed does the copying; AppendListRow and AppendListObject then work from the copy, so
 * the entry may change or go before its row is written. Whether a cluster is on is looked up for
 * the heading and for the copy, and a row shows a node just when its copy carries one.
 */
#include "reports/list_rows.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cluster/cluster.h"
#include "platform/time_of_day.h"
#include "platform/udp.h"
#include "reports/json.h"
#include "reports/text_encoding.h"
#include "reports/text_format.h"

ListedServer Listed(const ServerEntry& entry, platform::Tick now, int64_t wallNow) {
  ListedServer server;
  server.ip = entry.address.ip;
  // The port is turned to host order here, while ip stays in network order.
  server.port = platform::NetToHost16(entry.address.port);
  server.listedSince = platform::WallSecondsOfTick(entry.firstHeard, now, wallNow);
  server.lastHeard = platform::WallSecondsOfTick(entry.lastHeard, now, wallNow);
  std::memcpy(server.name, entry.name, sizeof server.name);
  // A name that fills the whole field would leave no terminator, and the writers read it as a C
  // string.
  server.name[sizeof server.name - 1] = '\0';
  if (Cluster().state != StoreState::kOff)
    std::snprintf(server.node, sizeof server.node, "%s", OriginName(entry).c_str());
  return server;
}

std::string ListTextHeading() {
  if (Cluster().state != StoreState::kOff) {
    return "id    name                           address          port   listed since          last heard            "
           "node\n"
           "--------------------------------------------------------------------------------------------------------"
           "-----------------\n";
  }
  return "id    name                           address          port   listed since          last heard\n"
         "-------------------------------------------------------------------------------------------------\n";
}

void AppendListRow(std::string& out, long number, const ListedServer& server) {
  // Many servers share a second: the last one's text is kept.
  static int64_t cachedSeconds[2] = {-1, -1};
  static std::string cachedText[2];
  // Each of the two time columns has a slot of its own, so that writing one does not push out the
  // other's text.
  auto utc = [](int64_t seconds, int slot) -> const std::string& {
    if (cachedSeconds[slot] != seconds) {
      cachedSeconds[slot] = seconds;
      cachedText[slot] = platform::UtcText(seconds);
    }
    return cachedText[slot];
  };
  // Padded by characters, so that a UTF-8 name lines up with the rest.
  AppendFormat(out, "%-5ld %s %-16s %-6u %-21s %s\n", number, ShownText(server.name, 30).c_str(),
               platform::AddressText(server.ip).c_str(), static_cast<unsigned>(server.port),
               utc(server.listedSince, 0).c_str(), utc(server.lastHeard, 1).c_str());
  if (server.node[0] != '\0') {
    // The row's line break becomes a space and is written again after the node.
    out.back() = ' ';
    AppendFormat(out, " %s\n", ShownText(server.node).c_str());
  }
}

void AppendListObject(std::string& out, const ListedServer& server) {
  out += "{\"name\":";
  out += JsonString(server.name);
  AppendFormat(out, ",\"address\":\"%s\",\"port\":%u,\"listed_since\":%" PRId64 ",\"last_heard\":%" PRId64 "}",
               platform::AddressText(server.ip).c_str(), static_cast<unsigned>(server.port), server.listedSince,
               server.lastHeard);
  if (server.node[0] != '\0') {
    // The closing brace becomes a comma, so that the object can go on.
    out.back() = ',';
    out += "\"node\":" + JsonString(server.node) + "}";
  }
}
