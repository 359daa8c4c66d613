// CLUSTER_STORE's value: an ordered list of endpoints, each an IPv4
// address with its port or the path of a Unix socket, separated by commas
// or blanks ("10.0.0.5:6379, 10.0.0.6:6379"). A path runs to the next
// comma, so that one holding a blank stays whole. One home for the rule:
// --check-config, reload and the cluster's link all read the list here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// More than this is a mistake, not a cluster: the list is tried in turn.
constexpr size_t MAX_STORE_ENDPOINTS = 16;

struct StoreEndpoints {
  std::vector<std::string> endpoints;  // in the order given
  std::string mistake;                 // "" when every entry is sound
  std::string bad;                     // the entry at fault, if one is
};

// The endpoints of `value`; a mistake says which entry is at fault and
// that the master then has no cluster.
StoreEndpoints ParseStoreEndpoints(const std::string& value);
