#include "listeners/http_server.h"

#include <microhttpd.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "listeners/http_connections.h"
#include "listeners/status_page.h"
#include "log/event_log.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/stream_socket.h"
#include "platform/ticks.h"
#include "platform/udp.h"
#include "reports/ban_answers.h"
#include "reports/history.h"
#include "reports/listener_state.h"
#include "reports/listing.h"
#include "reports/statistics.h"
#include "reports/why.h"

namespace {

MHD_Daemon* httpDaemon = nullptr;
platform::Watch watch;     // MHD's epoll descriptor: one for every connection
platform::Watch listener;  // accepted here, so that a full table can make room
int listenFd = -1;

// The connections handed to MHD. One evicted or cut short is shut down and
// stays in the table until MHD closes it, in the same pass; MHD's own limit
// leaves room for that.
HttpConnectionTable table;
constexpr unsigned EVICTIONS_IN_FLIGHT = 16;
// The listener is served by the loop: when its socket or MHD's epoll set
// is ready (their watches, whose marks the loop clears and their functions
// put back), and on this timer, when MHD next wants to run though nothing
// is ready (a time-out, or a connection it left half served), once a second
// while connections are open, and at once when an answer a connection
// waits for or reads was done or retired.
void Serve();
// The loop clears a watch's mark before serving it; it is put back for
// Serve to see which of the two is ready.
void ServeReadyWatch(platform::Watch& ready) {
  ready.ready = true;
  Serve();
}
bool runOwed = false;  // the timer came: MHD is to run
platform::Timer due{.serve = [](platform::Tick) {
  runOwed = true;
  Serve();
}};
uint32_t openIp = 0;
uint16_t openPort = 0;

// A request waiting for the list to be produced: its connection is
// suspended, and resumed once the list is done.
struct Waiting {
  MHD_Connection* connection = nullptr;
  HttpAnswer answer;
};
std::vector<Waiting*> waiting;

// Marks a request whose headers were checked, before it is answered.
int headersChecked;

int FdOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
}

// The table's record of a connection MHD is serving; null for one it
// does not know (MHD called back while closing it).
HttpConnection* RecordOf(MHD_Connection* connection) { return table.Find(FdOf(connection)); }

void ReleaseBody(void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }

std::shared_ptr<const std::string> Text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

MHD_Response* MakeResponse(const HttpAnswer& answer) {
  // The body stays alive until the last answer carrying it is sent.
  auto* hold = new std::shared_ptr<const std::string>(answer.body);
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*hold)->size(), const_cast<char*>((*hold)->data()), ReleaseBody, hold);
  if (response == nullptr) {
    delete hold;
    return nullptr;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // The page and its script come from here, and talk to nothing else.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (answer.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  return response;
}

// What the headers of a request say about it before its body is read.
struct Headers {
  int contentLengths = 0;
  std::string firstLength;
  bool lengthsDiffer = false;
  bool transferEncoding = false;
};

MHD_Result CountHeader(void* into, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<Headers*>(into);
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (headers->contentLengths++ == 0) {
      headers->firstLength = value == nullptr ? "" : value;
    } else if (headers->firstLength != (value == nullptr ? "" : value)) {
      headers->lengthsDiffer = true;
    }
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    headers->transferEncoding = true;
  }
  return MHD_YES;
}

// The names this listener answers to: its address, localhost, 127.0.0.1
// and those METRICS_HOSTS lists. A page elsewhere whose name was rebound to
// this address sends its own name, and is refused.
bool HostAllowed(const char* host) {
  if (host == nullptr) return true;  // HTTP/1.0 sends none; a browser always does
  std::string name = host;
  size_t colon = name.rfind(':');
  if (colon != std::string::npos && name.find(']') == std::string::npos) name.erase(colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string allowed = std::string(Settings.metricsAddress) + " localhost 127.0.0.1 " + Settings.metricsHosts;
  for (char& c : allowed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = 0;
  while (at < allowed.size()) {
    size_t end = allowed.find_first_of(" \t,", at);
    if (end == std::string::npos) end = allowed.size();
    if (end > at && allowed.compare(at, end - at, name) == 0 && name.size() == end - at) return true;
    at = end + 1;
  }
  return false;
}

// An answer sent before the body is read, closing the connection after it.
MHD_Result Refuse(MHD_Connection* connection, unsigned status, const char* text) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = Text(text);
  MHD_Response* response = MakeResponse(answer);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

bool IsGetOrHead(const char* method) {
  return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

MHD_Result OnRequest(void*, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                     size_t* uploadSize, void** state) {
  // The first call only announces the request; its headers are complete.
  if (*state == nullptr) {
    *state = &headersChecked;
    if (HttpConnection* record = RecordOf(connection)) {
      record->answering = true;
      record->answeringSince = platform::Ticks();
    }
    // Two lengths, or a length beside chunks, is how a request is smuggled
    // past a proxy that reads it otherwise: one 400, and the connection
    // is closed.
    Headers headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CountHeader, &headers);
    if (headers.lengthsDiffer || (headers.contentLengths > 0 && headers.transferEncoding)) {
      return Refuse(connection, 400, "Bad request\n");
    }
    if (!HostAllowed(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) {
      return Refuse(connection, 421, "Not a name this listener answers to\n");
    }
    // Nothing here takes a body, and a body is where a client can make
    // the server work without end (a chunk-size line longer than the
    // connection's memory is never parsed and never given up on): it is
    // answered before a byte of it is read, and the connection closed.
    if (headers.transferEncoding || (headers.contentLengths > 0 && headers.firstLength != "0")) {
      if (!IsGetOrHead(method)) return Refuse(connection, 405, "Method not allowed\n");
      return Refuse(connection, 413, "This listener takes no request body\n");
    }
    return MHD_YES;
  }
  // A body nobody asked for is read and thrown away.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  HttpAnswer answer;
  if (*state != &headersChecked) {
    // Resumed: the list it waited for is done, or it was evicted meanwhile.
    answer = static_cast<Waiting*>(*state)->answer;
    if (!answer.list->done) return MHD_NO;
  } else if (!IsGetOrHead(method)) {
    answer.status = 405;
    answer.body = Text("Method not allowed\n");
  } else {
    answer = AnswerHttp(url, MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "address"));
    if (answer.list != nullptr && !answer.list->done) {
      auto* wait = new Waiting{connection, answer};
      *state = wait;
      waiting.push_back(wait);
      MHD_suspend_connection(connection);
      return MHD_YES;
    }
  }
  if (answer.list != nullptr) {
    answer.body = std::shared_ptr<const std::string>(answer.list, &answer.list->body);
    if (HttpConnection* record = RecordOf(connection)) record->body = answer.list;
  }
  MHD_Response* response = MakeResponse(answer);
  if (response == nullptr) return MHD_NO;
  MHD_Result result = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return result;
}

void OnConnection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) table.Remove(FdOf(connection));
}

// A suspended connection sees the end of its socket only once resumed.
void ResumeIfWaiting(int fd) {
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (FdOf((*it)->connection) != fd) continue;
    MHD_resume_connection((*it)->connection);
    waiting.erase(it);
    return;
  }
}

// Ends a connection MHD serves: MHD sees the end when it runs at the end
// of this pass, and closes it.
void ShutDown(HttpConnection& connection) {
  table.MarkClosing(connection);
  if (connection.answering) ResumeIfWaiting(connection.fd);
  platform::ShutdownStream(connection.fd);
  watch.ready = true;
}

// Makes room for a newcomer (see HttpConnectionTable::ChooseEviction),
// sparing the `takenThisPass` newest. False when this pass may shut down
// no more.
bool Evict(size_t takenThisPass) {
  if (table.Closing() >= EVICTIONS_IN_FLIGHT) return false;
  HttpConnection* victim = table.ChooseEviction(takenThisPass);
  if (victim == nullptr) return false;
  ++httpListener.evicted;
  ShutDown(*victim);
  return true;
}

// Cuts short the answers that took longer than HTTP_ANSWER_SECONDS, and
// those carrying a list retired for a newer one: a reader too slow for
// either holds a body others would otherwise wait for, or share stale.
void CutSlowAnswers() {
  platform::Tick now = platform::Ticks();
  for (HttpConnection& connection : table.All()) {
    if (connection.closing || !connection.answering) continue;
    std::shared_ptr<const ListAnswer> body = connection.body.lock();
    if ((body == nullptr || !body->retired) && now - connection.answeringSince < HTTP_ANSWER_SECONDS * 1000) {
      continue;
    }
    ++httpListener.cut;
    ShutDown(connection);
  }
}

// Takes the connections waiting, HTTP_ACCEPTS_PER_PASS at most. When the
// table is full and this pass has shut down all it may, the rest wait in
// the backlog for the next pass, once MHD has closed the evicted: a
// newcomer is never closed unread for want of a slot being freed.
void AcceptSome() {
  size_t added = 0;  // in the table from this pass, not yet read by MHD
  for (unsigned taken = 0; taken < HTTP_ACCEPTS_PER_PASS; ++taken) {
    if (table.Live() >= HTTP_CONNECTION_LIMIT && table.Closing() >= EVICTIONS_IN_FLIGHT) {
      watch.ready = true;  // MHD closes those on this pass's run
      break;
    }
    platform::TcpPeer peer;
    int fd = platform::AcceptTcp(listenFd, &peer);
    if (fd < 0) return;
    // The newcomer's own cap first: a peer at its cap costs no one else a
    // connection.
    if (table.HeldBy(peer.ip) >= HTTP_CONNECTIONS_PER_ADDRESS ||
        (table.Live() >= HTTP_CONNECTION_LIMIT && !Evict(added))) {
      platform::CloseStream(fd);
      continue;
    }
    platform::LimitSendBuffer(fd, HTTP_SEND_BUFFER);
    table.Add(fd, peer.ip);
    // MHD closes the descriptor itself when it will not take it.
    if (MHD_add_connection(httpDaemon, fd, reinterpret_cast<const sockaddr*>(peer.address), peer.length) != MHD_YES) {
      table.Remove(fd);
    } else {
      ++added;
    }
    watch.ready = true;
  }
  listener.ready = true;  // more may wait: the next pass takes them
}

void OnCompleted(void*, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  // Kept alive, it waits for its next request.
  if (HttpConnection* record = RecordOf(connection)) {
    record->answering = false;
    record->body.reset();
  }
  if (*state == nullptr || *state == &headersChecked) return;
  auto* wait = static_cast<Waiting*>(*state);
  std::erase(waiting, wait);
  delete wait;
  *state = nullptr;
}

// Lets go on every request whose list is done (or all, when closing).
void ResumeWaiting(bool all) {
  for (auto it = waiting.begin(); it != waiting.end();) {
    Waiting* wait = *it;
    if (!all && !wait->answer.list->done) {
      ++it;
      continue;
    }
    MHD_resume_connection(wait->connection);
    watch.ready = true;
    it = waiting.erase(it);
  }
}

unsigned Connections() {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(httpDaemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info == nullptr ? 0 : info->num_connections;
}

// With no connection open only the listener can bring work, and it wakes a
// receive that waits by a signal; a connection makes the epoll descriptor
// worth polling.
void UpdateWatch() {
  bool busy = Connections() > 0;
  watch.wakesBySignal = !busy;
  due.armed = false;
  if (!busy) return;
  // Once a second at least, to cut short the answers that take too long.
  MHD_UNSIGNED_LONG_LONG timeout = 1000;
  if (MHD_get_timeout(httpDaemon, &timeout) != MHD_YES || timeout > 1000) timeout = 1000;
  platform::Arm(due, platform::Ticks() + static_cast<platform::Tick>(timeout));
}

}  // namespace

HttpAnswer AnswerHttp(const std::string& path, const char* address) {
  HttpAnswer answer;
  if (path == "/why") {
    std::string json = address == nullptr ? "" : WhyJson(address);
    answer.status = json.empty() ? 400 : 200;
    answer.contentType = json.empty() ? answer.contentType : "application/json";
    answer.body = Text(json.empty() ? "Ask as /why?address=A.B.C.D or /why?address=A.B.C.D:PORT\n" : json + "\n");
  } else if (path == "/metrics") {
    answer.status = 200;
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = Text(MetricsText());
  } else if (path == "/servers.json") {
    answer.status = 200;
    answer.contentType = "application/json";
    answer.list = AskForList(ListFormat::kJson);
  } else if (path == "/bans.json") {
    answer.status = 200;
    answer.contentType = "application/json";
    answer.list = AskForBans(ListFormat::kJson);
  } else if (path == "/status.json" || path == "/history.json") {
    answer.status = 200;
    answer.contentType = "application/json";
    answer.body = Text((path == "/status.json" ? StatusJson() : HistoryJson()) + "\n");
  } else if (path == "/" || path == "/index.html") {
    answer.status = 200;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = Text(STATUS_PAGE_HTML);
  } else if (path == "/app.js") {
    answer.status = 200;
    answer.contentType = "text/javascript; charset=utf-8";
    answer.body = Text(STATUS_PAGE_SCRIPT);
  } else if (path == "/app.css") {
    answer.status = 200;
    answer.contentType = "text/css; charset=utf-8";
    answer.body = Text(STATUS_PAGE_STYLE);
  } else {
    answer.body = Text("Not found\n");
  }
  return answer;
}

namespace {

// The daemon that serves the connections this listener hands it.
MHD_Daemon* StartDaemon() {
  return MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                          OnRequest, nullptr, MHD_OPTION_CONNECTION_LIMIT, HTTP_CONNECTION_LIMIT + EVICTIONS_IN_FLIGHT,
                          MHD_OPTION_PER_IP_CONNECTION_LIMIT, HTTP_CONNECTIONS_PER_ADDRESS + EVICTIONS_IN_FLIGHT,
                          MHD_OPTION_CONNECTION_TIMEOUT, HTTP_IDLE_SECONDS, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                          HTTP_REQUEST_MEMORY, MHD_OPTION_NOTIFY_CONNECTION, OnConnection, nullptr,
                          MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, nullptr, MHD_OPTION_END);
}

// The loop watches the listening socket and the daemon's epoll set.
void Attach(int fd, int epollFd) {
  listenFd = fd;
  due.armed = false;
  platform::WakeBySignal(fd);
  listener = platform::Watch{.fd = fd, .wantRead = true, .wakesBySignal = true, .serve = ServeReadyWatch};
  platform::AddWatch(&listener);
  watch = platform::Watch{.fd = epollFd, .wantRead = true, .wakesBySignal = true, .serve = ServeReadyWatch};
  platform::AddWatch(&watch);
}

}  // namespace

bool OpenHttpListener() {
  uint32_t ip = 0;
  uint16_t port = Settings.metricsPort;
  // A setting the listener cannot follow is refused, and one already open
  // serves on where it is, as the control socket does.
  std::string keeping = httpDaemon == nullptr ? "" : "; keeping " + httpListener.where;
  if (port != 0 && !platform::ParseAddress(Settings.metricsAddress, &ip)) {
    LogMessage(logChannel, "METRICS_ADDRESS '%s' is not an IPv4 address: no HTTP listener%s", Settings.metricsAddress,
               keeping.c_str());
    ListenerFailed(httpListener, std::string(Settings.metricsAddress) + ":" + std::to_string(port),
                   "METRICS_ADDRESS '" + std::string(Settings.metricsAddress) +
                       "' is not an IPv4 address: no HTTP listener" + keeping);
    return false;
  }
  if (port == openPort && ip == openIp) return true;
  if (port == 0) {
    CloseHttpListener();
    ListenerOff(httpListener);
    return true;
  }
  std::string where = platform::AddressText(ip) + ":" + std::to_string(port);
  int fd = platform::ListenTcp(ip, port, HTTP_BACKLOG);
  if (fd < 0) {
    std::string reason = platform::ErrorText(platform::LastStreamError());
    LogMessage(logChannel, "Unable to listen for HTTP on %s:%u: %s%s", platform::AddressText(ip).c_str(),
               static_cast<unsigned>(port), reason.c_str(), keeping.c_str());
    ListenerFailed(httpListener, where, "cannot listen for HTTP on " + where + ": " + reason + keeping);
    return false;
  }
  // The new port is bound: only now does the old listener go.
  CloseHttpListener();
  httpDaemon = StartDaemon();
  const MHD_DaemonInfo* info =
      httpDaemon == nullptr ? nullptr : MHD_get_daemon_info(httpDaemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr) {
    LogMessage(logChannel, "Unable to start the HTTP listener on %s:%u", platform::AddressText(ip).c_str(),
               static_cast<unsigned>(port));
    ListenerOff(httpListener);  // the old one is closed by now
    ListenerFailed(httpListener, where, "cannot start the HTTP listener on " + where);
    if (httpDaemon != nullptr) MHD_stop_daemon(httpDaemon);
    httpDaemon = nullptr;
    platform::CloseStream(fd);
    return false;
  }
  openIp = ip;
  openPort = port;
  Attach(fd, info->epoll_fd);
  LogMessage(logChannel, "HTTP listener on %s:%u", platform::AddressText(ip).c_str(), static_cast<unsigned>(port));
  ListenerOpened(httpListener, where);
  return true;
}

void CloseHttpListener() {
  if (httpDaemon == nullptr) return;
  platform::RemoveWatch(&watch);
  platform::RemoveWatch(&listener);
  platform::RemoveTimer(&due);
  due.armed = false;
  runOwed = false;
  ResumeWaiting(true);
  MHD_run(httpDaemon);
  MHD_stop_daemon(httpDaemon);
  table.Clear();
  listener = platform::Watch{};
  platform::CloseStream(listenFd);
  httpDaemon = nullptr;
  listenFd = -1;
  watch = platform::Watch{};
  openIp = 0;
  openPort = 0;
}

namespace {

// True when MHD is to run though none of its descriptors is ready: a
// time-out of its is due, or more is to be sent of what it began.
bool RunIsDue() {
  static platform::Turn turn;
  if (!runOwed) return false;
  if (!platform::TakeTurn(turn)) {
    platform::Arm(due, platform::Ticks());  // the next pass, then
    return false;
  }
  runOwed = false;
  return true;
}

// True once a second while connections are open, and when a list body was
// retired since the last look.
bool SweepIsDue() {
  static uint64_t retiredSeen = 0;
  static platform::Tick lastSweep = 0;
  platform::Tick now = platform::Ticks();
  if (ListAnswersRetired() == retiredSeen && now - lastSweep < 1000) return false;
  retiredSeen = ListAnswersRetired();
  lastSweep = now;
  return table.Live() > 0;
}

// True when connections wait to be taken, and it is their turn.
bool AcceptIsDue() {
  static platform::Turn turn;
  return listener.ready && platform::TakeTurn(turn);
}

void Serve() {
  if (httpDaemon == nullptr) return;
  if (AcceptIsDue()) {
    listener.ready = false;
    AcceptSome();
  }
  if (!waiting.empty()) ResumeWaiting(false);
  if (SweepIsDue()) CutSlowAnswers();
  if (watch.ready || RunIsDue()) {
    watch.ready = false;
    MHD_run(httpDaemon);
    UpdateWatch();
  }
  // More wait in the backlog: the next pass takes them.
  if (listener.ready) platform::Arm(due, platform::Ticks());
}

}  // namespace

void LookAtHttpConnections() {
  if (httpDaemon != nullptr) platform::Arm(due, platform::Ticks());
}
