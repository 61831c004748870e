// The loopback HTTP server that carries the dashboard's router onto a socket.
//
// Every request goes to `web::Router::dispatch` (the library's static mounts and routes are
// not used), so a call over the socket and an in-process call take the same path through the
// hooks. Each call is served on a worker thread of a pool large enough for the dashboard's
// long-lived event streams. Streamed replies (server-sent events) are capped below the
// worker count, so ordinary calls always find a worker: a stream beyond the cap is answered
// 503 at once. A stream whose client went away ends at its next write (the write fails),
// which frees its worker and its place under the cap.
//
// What a caller on this machine (another process, or a page in the user's browser) can make
// the server hold is bounded before any route runs:
//   * A connection waits for its request line and headers in one gate thread, not on a
//     worker: only a call whose head has arrived whole takes a worker. A head must arrive
//     within `head_timeout` (408 and closed otherwise) and fit `max_head` bytes; an idle
//     keep-alive connection goes back to the gate and is closed after 1 s.
//   * One client address keeps at most `max_connections_per_client` connections open; a
//     connection beyond that is closed at once.
//   * The header guards (`Router::guard`) run before a body is read; a body is read only up
//     to `max_body` bytes (413 before reading when Content-Length says more, 413 as soon as a
//     chunked body passes it) and must arrive within `body_timeout`.
//   * Ambiguous framing is refused with 400: two different Content-Length values, a
//     Content-Length beside Transfer-Encoding, a length that is not a number, or a transfer
//     coding other than "chunked". A call with a body indicator but no Content-Length and no
//     chunked coding has an empty body.
// Every refusal here is a JSON reply {"error": text} followed by closing the connection
// (an unread body is never taken for the next request). The time-outs are socket time-outs
// and run on the operating system's monotonic clock.
//
// Thread-safety: `bind` and `serve`/`start` from one thread; `stop` from any thread (also
// while `serve` blocks elsewhere). The router must be fully registered before `bind`.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dashboard_server/http_types.h"

namespace tavrin {

struct WebServerLimits {
  // The largest body a call may carry: a settings save with full restriction lists fits
  // many times over.
  std::size_t max_body = 1024 * 1024;
  // The request line and headers together.
  std::size_t max_head = 16 * 1024;
  double head_timeout = 5.0;   // seconds from the connection (or its first byte) to a whole head
  double body_timeout = 15.0;  // seconds from the head to the whole body
  double idle_timeout = 1.0;   // a keep-alive connection without a new call is closed after this
  int max_connections_per_client = 96;
};

inline constexpr std::string_view BODY_TOO_LARGE = "This request is too large for the dashboard.";
inline constexpr std::string_view BAD_FRAMING = "The request's length headers do not agree.";
inline constexpr std::string_view BODY_INCOMPLETE = "The request body did not arrive whole.";
inline constexpr std::string_view BODY_UNSUPPORTED = "The dashboard accepts JSON request bodies only.";
inline constexpr std::string_view HEAD_TIMEOUT = "The request headers did not arrive in time.";
inline constexpr std::string_view HEAD_TOO_LARGE = "The request headers are too large.";

class WebServer {
 public:
  // Worker threads: enough for every stream a dashboard opens plus ordinary calls.
  static constexpr int DEFAULT_WORKERS = 48;
  // Workers kept free of streams for ordinary calls when no stream cap is given.
  static constexpr int RESERVED_WORKERS = 16;

  // `max_streams` 0 means the workers less RESERVED_WORKERS (at least 1).
  WebServer(const web::Router& router, std::string host, int port, int workers = DEFAULT_WORKERS,
            int max_streams = 0, WebServerLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket; port 0 picks a free port. Returns false when the address
  // cannot be bound.
  bool bind();
  // The port bound (or asked for, before `bind`).
  int port() const noexcept { return port_; }
  const std::string& host() const noexcept { return host_; }

  // Serves until `stop`; returns false when it could not serve.
  bool serve();
  // Serves on a background thread; `stop` (or the destructor) ends it.
  void start();
  void stop();

  // Streams being served now; the cap.
  int open_streams() const;
  int max_streams() const noexcept { return max_streams_; }
  // Connections open now (waiting for a head or being served).
  int open_connections() const;

 private:
  class Impl;
  const web::Router& router_;
  std::string host_;
  int port_;
  int max_streams_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tavrin
