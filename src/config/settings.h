// Every tunable value of the master, with its built-in default. One record
// for the whole run; the configuration file and the command line overwrite
// single fields, and the l and e commands toggle the log switches.
#pragma once

#include <cstdint>

constexpr uint8_t PROTOCOL_VERSION = 16;

struct SettingsRecord {
  uint8_t protocolVersion = PROTOCOL_VERSION;
  int32_t sndBuffer = 8192;
  int32_t rcvBuffer = 32768;
  uint32_t timeoutMs = 300000;
  uint8_t logFile = 1;
  uint8_t logEcho = 0;
  uint16_t port = 0;  // 0: not set yet
  uint8_t promptOn = 1;
  uint32_t reloadIntervalMs = 900000;
  uint16_t packetSize = 512;
  uint16_t masterId = 0;
  char masterName[32] = "";
  char motd[256] = "";
  uint32_t nextReloadTick = 0;
  // Bytes a second each source address may be sent (0: no limit), and the
  // most it may be sent at once.
  uint32_t replyRate = 65536;
  uint32_t replyBurst = 1048576;
  // Leading address bits that make a network, which shares one budget.
  uint8_t replyPrefix = 24;
  // The control socket's path (empty: none) and the HTTP listener's address
  // and port (0: none).
  char controlSocket[256] = "kalvorn.ctl";
  uint16_t metricsPort = 0;
  char metricsAddress[32] = "127.0.0.1";
  // Host names the HTTP listener answers besides its address, localhost
  // and 127.0.0.1, separated by spaces: a guard against DNS rebinding.
  char metricsHosts[256] = "";
  // The Redis-protocol store masters of one cluster share their lists
  // through: "address:port" or a Unix socket's path, or several in the
  // order they are tried (config/store_endpoints.h); empty: none. The
  // Sentinel master group the endpoints then name the sentinels of (empty:
  // they are the store's own servers). The name masters sharing a list
  // have in common, this master's own name among them (empty: the host's),
  // and the user and password sent with AUTH.
  char clusterStore[256] = "";
  char clusterSentinelMaster[32] = "";
  char clusterName[32] = "kalvorn";
  char clusterNode[32] = "";
  char clusterUser[256] = "";
  char clusterPassword[256] = "";
  // The most servers listed from one /24 network; 0: no limit.
  int32_t networkLimit = 0;
};

extern SettingsRecord Settings;

// Puts every field back to its default; for tests, which share one process.
void ResetSettingsForTesting();
