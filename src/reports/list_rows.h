// The rows of the list as kalvorn-ctl list and /servers.json show them,
// written from copies of the entries so that an answer can be written over
// several passes while the list changes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ticks.h"
#include "registry/server_list.h"

// One listed server as the list's answers show it, copied out of the list
// so that an answer can be written over several passes.
struct ListedServer {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
  int64_t listedSince = 0;  // seconds since the epoch
  int64_t lastHeard = 0;
  char name[32] = "";
  char node[32] = "";  // the master that verified it; empty with no cluster
};
ListedServer Listed(const ServerEntry& entry, platform::Tick now, int64_t wallNow);

// The d table with when each server was listed and last heard (UTC): its
// heading, then one row a server, numbered from 1.
std::string ListTextHeading();
void AppendListRow(std::string& out, long number, const ListedServer& server);
// The list as a JSON array of {name, address, port, listed_since,
// last_heard}, times in seconds since the epoch: one object a server.
void AppendListObject(std::string& out, const ListedServer& server);
