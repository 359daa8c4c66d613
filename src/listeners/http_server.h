// The HTTP listener, off unless METRICS_PORT names a port: /metrics for
// Prometheus, /servers.json and /bans.json for web pages, and the status
// page (/, its script and style, /status.json, /history.json) for a
// browser. It runs inside the master's
// own wait, without threads; a slow or silent client holds one of a bounded
// number of connections for at most the connection time-out, never the wait.
#pragma once

#include <memory>
#include <string>

#include "reports/list_answers.h"

// When all HTTP_CONNECTION_LIMIT connections are held, a newcomer is let in
// by closing a connection that has not sent a whole request (one being
// answered only when there is none), the oldest of the address that holds
// the most: slow clients from a few addresses cannot lock a scraper out,
// and an address churning its own connections only replaces its own. An
// eviction is finished in the pass that decided it.
constexpr unsigned HTTP_CONNECTION_LIMIT = 256;
constexpr unsigned HTTP_CONNECTIONS_PER_ADDRESS = 16;
constexpr unsigned HTTP_IDLE_SECONDS = 10;
// The longest an answer may take, however steadily its reader reads: a
// reader that slow holds its body (a list's is shared, and kept for it)
// and its connection for no one else.
constexpr unsigned HTTP_ANSWER_SECONDS = 30;
// Connections taken from the backlog in one pass; the rest wait for the
// next, so a flood of them costs a pass no more than this.
constexpr unsigned HTTP_ACCEPTS_PER_PASS = 16;
// Connections the system holds for the listener until they are taken: a
// burst while the master is busy elsewhere (or not scheduled) waits here
// instead of losing its first packet and a second to the retry.
constexpr int HTTP_BACKLOG = 1024;
constexpr size_t HTTP_REQUEST_MEMORY = 16384;
// What one pass may hand the kernel for one connection; the kernel doubles
// it for its own book-keeping.
constexpr int HTTP_SEND_BUFFER = 65536;
// While datagrams wait, a listener with more to send runs on one pass in
// platform::PASSES_PER_TURN_UNDER_LOAD (platform/event_loop.h).

// Opens, moves or closes the listener as Settings.metricsPort and
// Settings.metricsAddress say. False when it is wanted and could not be
// opened (the reason is logged).
bool OpenHttpListener();
void CloseHttpListener();

// The HTTP side is served by the loop: its two watches and its timer. This
// has it look at its connections on this pass: an answer one waits for or
// reads was done or retired.
void LookAtHttpConnections();

// The answer to a GET of `path`: its status, content type and body. The
// list comes as `list`, shared with every other reader and produced over
// several passes (see list_answers.h); `body` is null until it is done.
struct HttpAnswer {
  unsigned status = 404;
  const char* contentType = "text/plain; charset=utf-8";
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const ListAnswer> list;
};
// `address` is /why's argument (?address=A[:P]); unused elsewhere.
HttpAnswer AnswerHttp(const std::string& path, const char* address = nullptr);
