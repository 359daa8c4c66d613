// The HTTP listener, off unless METRICS_PORT names a port: /metrics for
// Prometheus, /servers.json for web pages, and the status page (/, its
// script and style, /status.json, /history.json) for a browser. It runs inside the master's
// own wait, without threads; a slow or silent client holds one of a bounded
// number of connections for at most the connection time-out, never the wait.
#pragma once

#include <memory>
#include <string>

// When all HTTP_CONNECTION_LIMIT connections are held, a newcomer is let in
// by closing the oldest connection of the address that holds the most:
// slow clients from a few addresses cannot lock a scraper out, and an
// address churning its own connections only replaces its own.
constexpr unsigned HTTP_CONNECTION_LIMIT = 256;
constexpr unsigned HTTP_CONNECTIONS_PER_ADDRESS = 16;
constexpr unsigned HTTP_IDLE_SECONDS = 10;
constexpr size_t HTTP_REQUEST_MEMORY = 16384;

// Opens, moves or closes the listener as Settings.metricsPort and
// Settings.metricsAddress say. False when it is wanted and could not be
// opened (the reason is logged).
bool OpenHttpListener();
void CloseHttpListener();

// Runs the HTTP side when one of its descriptors is ready or a time-out of
// its is due; cheap otherwise. Called on every pass of the wait.
void ServeHttp();

// The answer to a GET of `path`: its status, content type and body. The
// body is shared, so that one copy of the list serves every answer that
// carries it.
struct HttpAnswer {
  unsigned status = 404;
  const char* contentType = "text/plain; charset=utf-8";
  std::shared_ptr<const std::string> body;
};
HttpAnswer AnswerHttp(const std::string& path);
