#include "listeners/control_server.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cluster/cluster.h"
#include "config/config_check.h"
#include "config/config_file.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/stream_socket.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "protocol/control_line.h"
#include "registry/glob_index.h"
#include "registry/run_bans.h"
#include "registry/server_events.h"
#include "registry/server_list.h"
#include "reports/ban_answers.h"
#include "reports/listener_state.h"
#include "reports/listing.h"
#include "reports/reload.h"
#include "reports/statistics.h"
#include "reports/why.h"
#include "text/printable.h"

namespace {

struct Client {
  platform::Watch watch;
  long uid = -1;
  platform::Tick deadline = 0;
  char request[MAX_CONTROL_REQUEST];
  size_t requestLength = 0;
  std::string answer;
  std::shared_ptr<const ListAnswer> list;  // written after `answer`, once done
  size_t answered = 0;
  bool open = false;
};

platform::Watch listener;
std::string listeningPath;
std::array<Client, MAX_CONTROL_CLIENTS> clients;

// The clients are served by the loop: when a client's descriptor is ready
// (its watch), at the earliest client's time limit, and at once when an
// answer a client waits for or reads is done or retired (the timer).
void ServeClients();
platform::Timer deadlines{.serve = [](platform::Tick) { ServeClients(); }};
// The loop clears a watch's mark before serving it; it is put back for
// ServeClients to see which client is ready.
void ServeClient(platform::Watch& watch) {
  watch.ready = true;
  ServeClients();
}
// Each client is a watch, beside the listener, the HTTP listener's two and
// the cluster's store.
static_assert(MAX_CONTROL_CLIENTS + 4 <= static_cast<int>(platform::MAX_WATCHES));
int openClients = 0;

// How much of a request a log line or an error quotes.
constexpr size_t QUOTED_BYTES = 64;

// The same findings and summary as --check-config; a problem fails it.
std::string ReloadAnswer(const ConfigOutcome& outcome, const std::string& lines) {
  if (!outcome.opened) return "ERROR\nUnable to open '" + configFileName + "'.\n";
  int problems = 0;
  std::string report = CheckReport(outcome, &problems);
  return (problems == 0 ? "OK\n" : "ERROR\n") + lines + report;
}

// A reading's run-time bans are put in force again over several passes:
// the answer waits for the last of their lines, the client served
// meanwhile like any other.
// The lines gather in the answer's body until it is done, so that they go
// with the answer when its client is closed first.
ControlAnswer ReloadForClient() {
  auto later = std::make_shared<ListAnswer>();
  ConfigOutcome outcome = Reload({.capture = &later->body});
  if (!RunBansBeingApplied()) return {ReloadAnswer(outcome, later->body), nullptr};
  WhenRunBansApplied(std::shared_ptr<std::string>(later, &later->body),
                     [answer = std::weak_ptr<ListAnswer>(later), outcome] {
                       std::shared_ptr<ListAnswer> held = answer.lock();
                       if (held == nullptr) return;
                       held->body = ReloadAnswer(outcome, held->body);
                       FinishListAnswer(*held);
                     });
  return {"", later};
}

std::string Clear() {
  long count = gameList.Count();
  gameList.Clear();
  return "OK\nCleared " + std::to_string(count) + " servers.\n";
}

const char* const NOT_A_PATTERN = "' is not an address pattern (four parts, each 0-255 or *).\n";

std::string TableFull() {
  return "ERROR\nNot banned: the table is full (" + std::to_string(MAX_RUN_BANS) + " run-time bans).\n";
}

// The answer to a ban or unban that was done: OK, or an error when the file
// that keeps it across a restart could not be written.
std::string Done(BanResult result, const std::string& sentence) {
  if (result != BanResult::kNotSaved) return "OK\n" + sentence;
  return "ERROR\n" + sentence + "But '" + RUN_BANS_FILE_NAME +
         "' could not be written: this holds only until the master stops.\n";
}

// A ban's file is written off the loop: its answer waits for the outcome
// as a list answer waits for its rows, and the client is served meanwhile
// like any other.
struct SaveWait {
  std::shared_ptr<ListAnswer> later = std::make_shared<ListAnswer>();
  BanSaved Hook() const {
    return [answer = later](bool saved) {
      answer->body = Done(saved ? BanResult::kDone : BanResult::kNotSaved, answer->body);
      FinishListAnswer(*answer);
    };
  }
  ControlAnswer Answer(BanResult result, const std::string& sentence) const {
    if (result != BanResult::kSaving) return {Done(result, sentence), nullptr};
    later->body = sentence;  // until the outcome makes it the answer
    return {"", later};
  }
};

// A ban given waits for the sweep of the servers it covers too, since its
// answer and its line in the log count them: the sweep's end says the
// line, and the answer is written once both the count and the file's
// outcome are known (at once for a few servers and no writer).
struct GiveWait {
  std::shared_ptr<ListAnswer> later = std::make_shared<ListAnswer>();
  std::function<std::string(int dropped)> sentence;
  int dropped = -1;
  int saved = -1;  // 1 written, 0 not, -1 not yet known

  static void Settle(const std::shared_ptr<GiveWait>& wait) {
    if (wait->dropped < 0 || wait->saved < 0 || wait->later->done) return;
    wait->later->body = Done(wait->saved != 0 ? BanResult::kDone : BanResult::kNotSaved, wait->sentence(wait->dropped));
    FinishListAnswer(*wait->later);
  }
  static BanDropped Dropped(const std::shared_ptr<GiveWait>& wait, std::function<void(int)> say) {
    return [wait, say = std::move(say)](int count) {
      say(count);
      wait->dropped = count;
      Settle(wait);
    };
  }
  static BanSaved Saved(const std::shared_ptr<GiveWait>& wait) {
    return [wait](bool written) {
      wait->saved = written ? 1 : 0;
      Settle(wait);
    };
  }
  static ControlAnswer Answer(const std::shared_ptr<GiveWait>& wait, BanResult result) {
    if (result != BanResult::kSaving) wait->saved = result == BanResult::kNotSaved ? 0 : 1;
    Settle(wait);
    if (wait->later->done) return {wait->later->body, nullptr};
    return {"", wait->later};
  }
};

ControlAnswer BanName(const std::string& glob, const std::string& reason) {
  auto wait = std::make_shared<GiveWait>();
  wait->sentence = [glob](int dropped) {
    return "Banned the name " + glob + ": " + std::to_string(dropped) + " servers dropped.\n";
  };
  std::string shared;
  BanResult result =
      GiveNameBan(glob, reason,
                  GiveWait::Dropped(wait,
                                    [glob](int dropped) {
                                      LogMessage(logChannel, "Name ban %s given at run time: %d servers dropped",
                                                 glob.c_str(), dropped);
                                    }),
                  GiveWait::Saved(wait), &shared);
  switch (result) {
    case BanResult::kNotAPattern:
      return {"ERROR\n'" + glob + "' is not a name pattern (printable, at most 63 bytes).\n", nullptr};
    case BanResult::kAlreadyGiven:
      return {"ERROR\nName " + glob + " is banned already.\n", nullptr};
    case BanResult::kTableFull:
      return {TableFull(), nullptr};
    case BanResult::kTooShared:
      return {"ERROR\nNot banned: too many name bans share the part " + shared + " (" +
                  std::to_string(GlobIndex::MAX_PER_KEY) + " at most).\n",
              nullptr};
    default:
      break;
  }
  ShareBan(true, glob, reason, false);
  return GiveWait::Answer(wait, result);
}

ControlAnswer BanAddress(const std::string& pattern, const std::string& reason) {
  auto wait = std::make_shared<GiveWait>();
  wait->sentence = [pattern](int dropped) {
    return "Banned " + pattern + ": " + std::to_string(dropped) + " servers dropped.\n";
  };
  BanResult result = GiveBan(pattern, reason,
                             GiveWait::Dropped(wait,
                                               [pattern](int dropped) {
                                                 LogMessage(logChannel, "Ban %s given at run time: %d servers dropped",
                                                            pattern.c_str(), dropped);
                                               }),
                             GiveWait::Saved(wait));
  switch (result) {
    case BanResult::kNotAPattern:
      return {"ERROR\n'" + pattern + NOT_A_PATTERN, nullptr};
    case BanResult::kAlreadyGiven:
      return {"ERROR\n" + pattern + " is banned already.\n", nullptr};
    case BanResult::kTableFull:
      return {TableFull(), nullptr};
    default:
      break;
  }
  ShareBan(false, pattern, reason, false);
  return GiveWait::Answer(wait, result);
}

ControlAnswer Unban(const std::string& pattern, bool byName) {
  SaveWait wait;
  if (byName) {
    const std::string& glob = pattern;
    BanResult result = LiftNameBan(glob, wait.Hook());
    if (result == BanResult::kNotGiven) return {"ERROR\nName " + glob + " is not a ban given at run time.\n", nullptr};
    LogMessage(logChannel, "Name ban %s lifted at run time", glob.c_str());
    ShareBan(true, glob, "", true);
    return wait.Answer(result, "Unbanned the name " + glob + ".\n");
  }
  BanResult result = LiftBan(pattern, wait.Hook());
  switch (result) {
    case BanResult::kNotAPattern:
      return {"ERROR\n'" + pattern + NOT_A_PATTERN, nullptr};
    case BanResult::kNotGiven:
      return {"ERROR\n" + pattern + " is not a ban given at run time.\n", nullptr};
    default:
      break;
  }
  LogMessage(logChannel, "Ban %s lifted at run time", pattern.c_str());
  ShareBan(false, pattern, "", true);
  return wait.Answer(result, "Unbanned " + pattern + ".\n");
}

// Drops one listed server, on every master of a cluster; it comes back if
// it heartbeats again, unless banned.
std::string Remove(const std::string& where) {
  ServerAddress address;
  uint16_t port = 0;
  if (!platform::ParseAddressPort(where, true, &address.ip, &port))
    return "ERROR\n'" + where + "' is not ADDRESS:PORT.\n";
  address.port = platform::HostToNet16(port);
  ServerEntry* entry = gameList.Find(address);
  if (entry == nullptr) return "ERROR\n" + where + " is not listed.\n";
  ShareRemoval(*entry);
  gameList.RemoveEntry(entry);
  bool clustered = Cluster().state != StoreState::kOff;
  NoteServerEvent(address, EventKind::kRemoved, 0, clustered ? Cluster().node.c_str() : "");
  LogMessage(logChannel, "Server %s removed by an operator", where.c_str());
  return "OK\nRemoved " + where + ".\n";
}

void CloseClient(Client& client) {
  platform::RemoveWatch(&client.watch);
  platform::CloseStream(client.watch.fd);
  client.watch = platform::Watch{};
  client.open = false;
  client.answer.clear();
  client.answer.shrink_to_fit();
  client.list.reset();
  --openClients;
}

// Writing starts once a list the answer carries is produced.
void StartWriting(Client& client) {
  client.watch.wantWrite = true;
  // Most answers fit the socket at once.
  client.watch.ready = true;
}

void Respond(Client& client, ControlAnswer answer) {
  client.answer = std::move(answer.text);
  client.list = std::move(answer.list);
  client.answered = 0;
  client.watch.wantRead = false;
  if (client.list == nullptr || client.list->done) StartWriting(client);
}

// The deadlines timer is due at the earliest deadline of an open client.
void WatchDeadline(const Client& client) {
  if (!deadlines.armed || static_cast<int32_t>(client.deadline - deadlines.due) < 0) {
    platform::Arm(deadlines, client.deadline);
  }
}

void Accept(platform::Watch&) {
  for (;;) {
    long uid = -1;
    int fd = platform::AcceptConnection(listener.fd, &uid);
    if (fd < 0) return;
    Client* free = nullptr;
    for (Client& client : clients) {
      if (!client.open) {
        free = &client;
        break;
      }
    }
    if (free == nullptr) {
      static const char BUSY[] = "ERROR\nThe master is serving as many control clients as it will; try again.\n";
      platform::WriteSome(fd, BUSY, sizeof BUSY - 1);
      platform::CloseStream(fd);
      LogMessage(logChannel, "Control client of uid %ld refused: %d clients already connected", uid, openClients);
      continue;
    }
    Client& client = *free;
    client.open = true;
    ++openClients;
    client.uid = uid;
    client.deadline = platform::Ticks() + CONTROL_TIME_LIMIT_MS;
    client.requestLength = 0;
    client.watch = platform::Watch{.fd = fd, .wantRead = true, .serve = ServeClient};
    platform::AddWatch(&client.watch);
    // One that never sends a byte is cut at its limit all the same.
    WatchDeadline(client);
  }
}

// Reads what the client sent; answers once its line is complete.
void ReadRequest(Client& client) {
  for (;;) {
    size_t room = sizeof client.request - client.requestLength;
    if (room == 0) {
      Respond(client, {"ERROR\nRequest longer than " + std::to_string(MAX_CONTROL_REQUEST) + " bytes.\n", nullptr});
      return;
    }
    long n = platform::ReadSome(client.watch.fd, client.request + client.requestLength, room);
    if (n < 0 && platform::StreamWouldBlock(platform::LastStreamError())) return;
    if (n <= 0) {
      // Gone, or finished without a line end: what came is the request.
      if (n == 0 && client.requestLength > 0) {
        Respond(client, AnswerControl(std::string(client.request, client.requestLength), client.uid));
      } else {
        CloseClient(client);
      }
      return;
    }
    auto* end = static_cast<char*>(std::memchr(client.request + client.requestLength, '\n', static_cast<size_t>(n)));
    client.requestLength += static_cast<size_t>(n);
    if (end != nullptr) {
      Respond(client,
              AnswerControl(std::string(client.request, static_cast<size_t>(end - client.request)), client.uid));
      return;
    }
  }
}

void WriteAnswer(Client& client) {
  size_t head = client.answer.size();
  size_t total = head + (client.list == nullptr ? 0 : client.list->body.size());
  while (client.answered < total) {
    const std::string& piece = client.answered < head ? client.answer : client.list->body;
    size_t at = client.answered < head ? client.answered : client.answered - head;
    long n = platform::WriteSome(client.watch.fd, piece.data() + at, piece.size() - at);
    if (n < 0 && platform::StreamWouldBlock(platform::LastStreamError())) return;
    if (n <= 0) break;
    client.answered += static_cast<size_t>(n);
  }
  CloseClient(client);
}

void ServeClients() {
  platform::Tick now = platform::Ticks();
  deadlines.armed = false;
  for (Client& client : clients) {
    if (!client.open) continue;
    if (platform::Reached(client.deadline, now)) {
      LogMessage(logChannel, "Control client of uid %ld timed out", client.uid);
      CloseClient(client);
      continue;
    }
    // Still reading a list retired for a newer one: too slow to be kept.
    if (client.list != nullptr && client.list->retired) {
      LogMessage(logChannel, "Control client of uid %ld closed: too slow for the list it was reading", client.uid);
      CloseClient(client);
      continue;
    }
    if (client.list != nullptr && !client.watch.wantWrite && client.list->done) StartWriting(client);
    if (client.watch.ready) {
      client.watch.ready = false;
      if (client.watch.wantRead) {
        ReadRequest(client);
      }
      if (client.open && client.watch.wantWrite) WriteAnswer(client);
    }
    if (client.open) WatchDeadline(client);
  }
}

// Whether a command only reads: those are not logged, since a metrics
// timer or a watching operator asks them every few seconds for ever.
// Anything else (changes, and what is not understood) is.
bool ReadsOnly(const std::string& line) {
  for (const char* command : {"status", "list", "list --json", "bans", "stats", "stats --json", "stats --prometheus"}) {
    if (line == command) return true;
  }
  ControlRequest request;
  return ReadWordLine(line, &request) == WordLine::kRequest && request.command == "why";
}

}  // namespace

namespace {

std::string WhyJsonAnswer(const std::string& where) {
  std::string json = WhyJson(where);
  if (json.empty()) return "ERROR\n'" + where + "' is not ADDRESS or ADDRESS:PORT.\n";
  return "OK\n" + json + "\n";
}

constexpr std::string_view UNKNOWN = "ERROR\nUnknown command '";

ControlAnswer Unknown(const std::string& shown) {
  return {std::string(UNKNOWN) + PrintableAscii(shown, QUOTED_BYTES) + "'.\n", nullptr};
}

// A request with an argument, read from kalvorn-ctl's tab-separated
// fields, where the argument is taken whole whatever it holds, or from an
// operator's spaced words (protocol/control_line.h).
ControlAnswer AnswerRequest(const ControlRequest& request, const std::string& shown) {
  const std::string& command = request.command;
  const std::string& argument = request.argument;
  bool byName = request.options == std::vector<std::string>{"--name"};
  bool plain = request.options.empty();
  if (request.hasReason && command != "ban") return Unknown(shown);
  if (command == "ban" && (plain || byName)) {
    return byName ? BanName(argument, request.reason) : BanAddress(argument, request.reason);
  }
  if (command == "unban" && (plain || byName)) return Unban(argument, byName);
  if (command == "remove" && plain) return {Remove(argument), nullptr};
  if (command == "why" && plain) return {WhyText(argument), nullptr};
  if (command == "why" && request.options == std::vector<std::string>{"--json"}) {
    return {WhyJsonAnswer(argument), nullptr};
  }
  return Unknown(shown);
}

// A line of words separated by spaces, as an operator types it.
ControlAnswer AnswerWords(const std::string& line) {
  if (line == "status") return {"OK\n" + StatusText(), nullptr};
  if (line == "list") return {"OK\n", AskForList(ListFormat::kText)};
  if (line == "list --json") return {"OK\n", AskForList(ListFormat::kJson)};
  if (line == "bans") return {"OK\n", AskForBans()};
  if (line == "stats") return {"OK\n" + StatisticsText().substr(1) + TopNetworksText(), nullptr};
  if (line == "stats --json") {
    std::string json = StatisticsJson();
    json.insert(json.size() - 1, ",\"networks\":" + TopNetworksJson());
    return {"OK\n" + json + "\n", nullptr};
  }
  if (line == "stats --prometheus") return {"OK\n" + MetricsText(WithProcess::kNo), nullptr};
  if (line == "reload") return ReloadForClient();
  if (line == "clear") return {Clear(), nullptr};
  ControlRequest request;
  switch (ReadWordLine(line, &request)) {
    case WordLine::kRequest:
      return AnswerRequest(request, line);
    case WordLine::kUnexpected:
      return {"ERROR\nUnexpected '" + request.reason + "' after the pattern.\n", nullptr};
    case WordLine::kNotOne:
      break;
  }
  return Unknown(line);
}

ControlAnswer AnswerLine(const std::string& line, bool fields, std::string shown) {
  if (!fields) return AnswerWords(line);
  ControlRequest parsed;
  if (!ReadFieldLine(line, &parsed)) return Unknown(shown);
  if (parsed.argument.empty()) {
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    return AnswerWords(shown);
  }
  return AnswerRequest(parsed, shown);
}

void LogCommand(const std::string& shown, long uid) {
  LogMessage(logChannel, "Control command '%s' from uid %ld", PrintableAscii(shown, QUOTED_BYTES).c_str(), uid);
}

}  // namespace

ControlAnswer AnswerControl(const std::string& request, long uid) {
  std::string line = request;
  bool fields = IsFieldLine(line);
  while (!line.empty() && (line.back() == '\r' || (!fields && line.back() == ' '))) line.pop_back();
  // A field line is logged, and named in an error, as its words.
  std::string shown;
  if (fields) {
    for (const std::string& field : ControlFields(line)) shown += (shown.empty() ? "" : " ") + field;
  } else {
    shown = line;
  }
  bool quiet = ReadsOnly(shown);
  if (!quiet) LogCommand(shown, uid);
  ControlAnswer answer = AnswerLine(line, fields, shown);
  // Not understood, though it began like a question: logged all the same.
  if (quiet && std::string_view(answer.text).substr(0, UNKNOWN.size()) == UNKNOWN) LogCommand(shown, uid);
  return answer;
}

bool OpenControlSocket(bool startingUp) {
  std::string wanted = Settings.controlSocket;
  if (wanted == listeningPath && (listener.fd >= 0 || wanted.empty())) return true;
  int fd = -1;
  platform::ListenResult result = wanted.empty() ? platform::ListenResult::kFailed : platform::ListenLocal(wanted, &fd);
  if (wanted.empty() || result == platform::ListenResult::kListening) {
    CloseControlSocket();
    listeningPath = wanted;
    if (fd < 0) {
      ListenerOff(controlListener);
      return true;
    }
    ListenerOpened(controlListener, wanted);
    listener = platform::Watch{.fd = fd, .wantRead = true, .wakesBySignal = true, .serve = Accept};
    // Every way out takes the socket file with it, a fatal one too.
    static bool removeAtExit = (std::atexit(CloseControlSocket), true);
    (void)removeAtExit;
    platform::WakeBySignal(fd);
    platform::AddWatch(&listener);
    return true;
  }
  if (result == platform::ListenResult::kInUse) {
    if (startingUp)
      platform::ExitFatally("Another master is running: its control socket '%s' answers.\n", wanted.c_str());
    LogMessage(logChannel, "Control socket '%s' is in use by another master; keeping '%s'", wanted.c_str(),
               listeningPath.c_str());
    ListenerFailed(controlListener, wanted,
                   "control socket '" + wanted + "' is in use by another master; keeping '" + listeningPath + "'");
    return false;
  }
  std::string reason = platform::ErrorText(platform::LastStreamError());
  LogMessage(logChannel, "Unable to open control socket '%s': %s", wanted.c_str(), reason.c_str());
  ListenerFailed(controlListener, wanted, "cannot open control socket '" + wanted + "': " + reason);
  return false;
}

void CloseControlSocket() {
  if (listener.fd >= 0) {
    platform::RemoveWatch(&listener);
    platform::RemoveLocalSocket(listeningPath, listener.fd);
    platform::CloseStream(listener.fd);
  }
  listener = platform::Watch{};
  listeningPath.clear();
}

void LookAtControlClients() {
  if (openClients > 0) platform::Arm(deadlines, platform::Ticks());
}
