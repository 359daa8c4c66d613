// kalvorn-query: asks a master for its list, asks a game server for its
// name, or plays a game server to check a master end to end.
//
// Exit status: 0 done, 1 no answer in time, 2 usage, 3 unknown host,
// 4 malformed or partial reply, 5 announced but not listed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/tool_waits.h"
#include "platform/udp.h"
#include "protocol/wire.h"
#include "reports/json.h"
#include "version.h"

namespace {

constexpr uint16_t DEFAULT_PORT = 2222;

enum Exit { OK = 0, TIMED_OUT = 1, USAGE = 2, UNKNOWN_HOST = 3, BAD_REPLY = 4, NOT_LISTED = 5 };

struct Options {
  std::string mode = "list";
  std::string target;
  bool json = false;
  int packet = ALL_PACKETS;
  int timeoutMs = 2000;
  int id = 0;
  std::string name;
};

struct Server {
  uint32_t ip = 0;
  uint16_t portHost = 0;
};

struct MasterList {
  std::string name;
  std::string motd;
  int packetCount = 0;
  std::vector<Server> servers;
};

const char* const USAGE_TEXT =
    "Usage: kalvorn-query [options] HOST[:PORT]            list a master's servers\n"
    "       kalvorn-query [options] info HOST:PORT         ask a game server its name\n"
    "       kalvorn-query [options] announce HOST[:PORT] --name NAME\n"
    "                                                      act as a game server and check it is listed\n"
    "Options:\n"
    "   --json         print the list, the name or the announcement as JSON\n"
    "   --packet N     ask for packet N only (1-254)\n"
    "   --timeout MS   how long to wait for answers (default 2000)\n"
    "   --id N         the query's id, 0-65535 (default 0)\n"
    "   --name NAME    the name to announce\n"
    "   --help, --version\n"
    "The master's port defaults to 2222. A port nobody listens on is reported at once.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kalvorn-query: %s\n%s", message.c_str(), USAGE_TEXT);
  return USAGE;
}

bool ParseInt(const char* text, int low, int high, int* value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = static_cast<int>(parsed);
  return true;
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Session {
 public:
  Session() : fd_(platform::UdpOpen()) { platform::Bind(fd_, platform::Ipv4Address{}); }
  ~Session() { platform::Close(fd_); }
  void Send(const platform::Ipv4Address& to, const std::vector<uint8_t>& bytes) {
    // One peer a session: connected, a closed port is told at once.
    if (!connected_) connected_ = platform::ConnectTo(fd_, to);
    platform::SendTo(fd_, bytes.data(), bytes.size(), to);
  }
  // True once the peer's host said nothing listens on its port.
  bool Refused() const { return refused_; }
  // The next datagram from `from` before `deadline`; false on time-out.
  bool Receive(const platform::Ipv4Address& from, long long deadline, std::vector<uint8_t>* bytes) {
    for (;;) {
      long long left = deadline - NowMs();
      if (left <= 0 || !platform::WaitReadable(fd_, static_cast<int>(left))) return false;
      bytes->resize(65536);
      platform::Ipv4Address sender;
      long n = platform::ReceiveFrom(fd_, bytes->data(), bytes->size(), &sender);
      if (n < 0 && platform::IsRefused(platform::LastError())) {
        refused_ = true;
        return false;
      }
      if (n < 0) continue;
      bytes->resize(static_cast<size_t>(n));
      if (sender.ip == from.ip && sender.port == from.port) return true;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
  bool refused_ = false;
};

// Why no answer came: a refusal, or the time-out.
int NoAnswer(const Session& session, const std::string& where, const char* what, int timeoutMs) {
  if (session.Refused()) {
    std::fprintf(stderr, "kalvorn-query: %s refused: nothing listens on that port\n", where.c_str());
  } else {
    std::fprintf(stderr, "kalvorn-query: no %s from %s within %d ms\n", what, where.c_str(), timeoutMs);
  }
  return 1;
}

std::vector<uint8_t> Header(uint8_t type, uint8_t packetNo, uint16_t key) {
  std::vector<uint8_t> bytes(HEADER_SIZE);
  PacketHeader header;
  header.type = type;
  header.packetNo = packetNo;
  header.key = key;
  WriteHeader(bytes.data(), header);
  return bytes;
}

// HOST or HOST:PORT; false with a message when the host is unknown.
int ResolveTarget(const std::string& target, bool portRequired, platform::Ipv4Address* address) {
  std::string host = target;
  int port = DEFAULT_PORT;
  size_t colon = target.rfind(':');
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    if (!ParseInt(target.c_str() + colon + 1, 1, 65535, &port)) return UsageError("bad port in '" + target + "'");
  } else if (portRequired) {
    return UsageError("'" + target + "' needs a port");
  }
  if (host.empty() || !platform::ResolveHost(host.c_str(), &address->ip)) {
    std::fprintf(stderr, "kalvorn-query: unknown host '%s'\n", host.c_str());
    return UNKNOWN_HOST;
  }
  address->port = platform::HostToNet16(static_cast<uint16_t>(port));
  return OK;
}

// Checks one MASTER_REPLY packet and takes its contents; a reason when it is
// malformed.
std::string TakePacket(const std::vector<uint8_t>& bytes, MasterList* list, std::map<int, bool>* seen) {
  ListPacket packet;
  if (std::string fault = ReadListPacket(bytes.data(), bytes.size(), &packet); !fault.empty()) return fault;
  int number = packet.header.packetNo;
  int count = packet.header.packetCount;
  if (list->packetCount != 0 && list->packetCount != count) return "packet counts disagree";
  list->packetCount = count;
  if (packet.hasMasterText) {
    list->name = std::string(packet.masterName);
    list->motd = std::string(packet.motd);
  }
  if ((*seen)[number]) return "packet " + std::to_string(number) + " arrived twice";
  (*seen)[number] = true;
  for (size_t i = 0; i < packet.entryCount; ++i) {
    ListEntry entry = packet.Entry(i);
    list->servers.push_back(Server{entry.ip, entry.portHost});
  }
  return "";
}

// Asks `master` for its list over `session`.
int FetchList(Session& session, const platform::Ipv4Address& master, const Options& options, MasterList* list) {
  session.Send(master, Header(QUERY, static_cast<uint8_t>(options.packet), static_cast<uint16_t>(options.id)));
  long long deadline = NowMs() + options.timeoutMs;
  std::map<int, bool> seen;
  std::vector<uint8_t> packet;
  size_t wanted = 0;
  while (session.Receive(master, deadline, &packet)) {
    std::string fault = TakePacket(packet, list, &seen);
    if (!fault.empty()) {
      std::fprintf(stderr, "kalvorn-query: malformed reply: %s\n", fault.c_str());
      return BAD_REPLY;
    }
    wanted = options.packet == ALL_PACKETS ? static_cast<size_t>(list->packetCount) : 1;
    if (seen.size() >= wanted) return OK;
  }
  std::string where = platform::AddressText(master.ip) + ":" + std::to_string(platform::NetToHost16(master.port));
  if (seen.empty()) return NoAnswer(session, where, "reply", options.timeoutMs);
  std::string missing;
  for (int i = 1; i <= list->packetCount; ++i) {
    if (!seen[i]) missing += (missing.empty() ? "" : ", ") + std::to_string(i);
  }
  std::fprintf(stderr, "kalvorn-query: partial reply from %s: missing packets %s of %d\n", where.c_str(),
               missing.c_str(), list->packetCount);
  return BAD_REPLY;
}

void PrintList(const MasterList& list, bool json) {
  if (json) {
    std::printf("{\"master\": %s, \"motd\": %s, \"packets\": %d, \"servers\": [", JsonString(list.name).c_str(),
                JsonString(list.motd).c_str(), list.packetCount);
    for (size_t i = 0; i < list.servers.size(); ++i) {
      std::printf("%s{\"address\": \"%s\", \"port\": %u}", i == 0 ? "" : ", ",
                  platform::AddressText(list.servers[i].ip).c_str(), list.servers[i].portHost);
    }
    std::printf("]}\n");
    return;
  }
  std::printf("Master:  %s\n", list.name.c_str());
  std::printf("Message: %s\n", list.motd.c_str());
  std::printf("Servers: %zu\n\n", list.servers.size());
  std::printf("address          port\n");
  for (const Server& server : list.servers) {
    std::printf("%-16s %u\n", platform::AddressText(server.ip).c_str(), server.portHost);
  }
}

int ListMode(const Options& options) {
  platform::Ipv4Address master;
  if (int status = ResolveTarget(options.target, false, &master); status != OK) return status;
  Session session;
  MasterList list;
  int status = FetchList(session, master, options, &list);
  if (status == OK) PrintList(list, options.json);
  return status;
}

int InfoMode(const Options& options) {
  platform::Ipv4Address server;
  if (int status = ResolveTarget(options.target, true, &server); status != OK) return status;
  Session session;
  std::vector<uint8_t> request = Header(QUERY, 0, 0);
  request.resize(INFO_REQUEST_SIZE);
  BuildInfoRequest(request.data() + HEADER_SIZE);
  session.Send(server, request);
  long long deadline = NowMs() + options.timeoutMs;
  std::vector<uint8_t> reply;
  while (session.Receive(server, deadline, &reply)) {
    if (reply.size() < 2 || reply[0] != PROTOCOL_VERSION || reply[1] != GAMESVR_REPLY) continue;
    std::string name;
    for (size_t i = NAME_OFFSET; i < reply.size() && reply[i] != 0; ++i) name += static_cast<char>(reply[i]);
    if (options.json) {
      std::printf("{\"name\": %s}\n", JsonString(name).c_str());
    } else {
      std::printf("%s\n", name.c_str());
    }
    return OK;
  }
  return NoAnswer(session, options.target, "answer", options.timeoutMs);
}

int AnnounceMode(const Options& options) {
  if (options.name.empty()) return UsageError("announce needs --name NAME");
  if (options.name.size() > MAX_NAME_LENGTH) return UsageError("a name has at most 31 characters");
  platform::Ipv4Address master;
  if (int status = ResolveTarget(options.target, false, &master); status != OK) return status;
  Session session;
  session.Send(master, Header(HEARTBEAT, 0, 0));
  long long deadline = NowMs() + options.timeoutMs;
  std::vector<uint8_t> challenge;
  bool challenged = false;
  while (!challenged && session.Receive(master, deadline, &challenge)) {
    challenged = challenge.size() >= 6 && challenge[0] == PROTOCOL_VERSION && challenge[1] == QUERY;
  }
  if (!challenged) return NoAnswer(session, options.target, "challenge", options.timeoutMs);
  std::vector<uint8_t> reply = Header(GAMESVR_REPLY, 0, ReadBig16(&challenge[4]));
  reply.push_back(0x01);
  reply.push_back(0x00);
  for (char c : options.name) reply.push_back(static_cast<uint8_t>(c));
  reply.push_back(0);
  session.Send(master, reply);

  Options query = options;
  query.packet = ALL_PACKETS;
  MasterList list;
  if (int status = FetchList(session, master, query, &list); status != OK) return status;
  platform::Ipv4Address self;
  if (!platform::LocalAddressToward(session.fd(), master, &self)) self = platform::Ipv4Address{};
  uint16_t selfPort = platform::NetToHost16(self.port);
  std::string selfText = platform::AddressText(self.ip) + ":" + std::to_string(selfPort);
  bool listed = false;
  for (const Server& server : list.servers) listed = listed || (server.portHost == selfPort && server.ip == self.ip);
  if (options.json) {
    std::printf("{\"listed\": %s, \"address\": \"%s\", \"port\": %u, \"name\": %s}\n", listed ? "true" : "false",
                platform::AddressText(self.ip).c_str(), static_cast<unsigned>(selfPort),
                JsonString(options.name).c_str());
  } else if (listed) {
    std::printf("Listed as %s under the name %s.\n", selfText.c_str(), options.name.c_str());
  } else {
    std::printf("Not listed: %s answered the challenge but is not in the list.\n", selfText.c_str());
  }
  return listed ? OK : NOT_LISTED;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The option's argument, or null when the line ends first.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help") {
      std::printf("%s", USAGE_TEXT);
      return OK;
    } else if (arg == "--version") {
      std::printf("kalvorn-query %s\n", KALVORN_VERSION);
      return OK;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--packet") {
      const char* v = value();
      if (v == nullptr || !ParseInt(v, 1, 254, &options.packet)) return UsageError("--packet takes a number 1-254");
    } else if (arg == "--timeout") {
      const char* v = value();
      if (v == nullptr || !ParseInt(v, 1, 600000, &options.timeoutMs))
        return UsageError("--timeout takes milliseconds");
    } else if (arg == "--id") {
      const char* v = value();
      if (v == nullptr || !ParseInt(v, 0, 65535, &options.id)) return UsageError("--id takes a number 0-65535");
    } else if (arg == "--name") {
      const char* v = value();
      if (v == nullptr) return UsageError("--name needs a name");
      options.name = v;
    } else if (arg.rfind("--", 0) == 0) {
      return UsageError("unknown option '" + arg + "'");
    } else {
      words.push_back(arg);
    }
  }
  if (!words.empty() && (words[0] == "info" || words[0] == "announce")) {
    options.mode = words[0];
    words.erase(words.begin());
  }
  if (words.size() != 1) return UsageError(words.empty() ? "no host given" : "too many arguments");
  options.target = words[0];
  if (options.mode == "info") return InfoMode(options);
  if (options.mode == "announce") return AnnounceMode(options);
  return ListMode(options);
}
