// The loopback HTTP server that carries the dashboard's router onto a socket.
//
// Every request goes to `web::Router::dispatch` (the library's static mounts and routes are
// not used; calls with a body pass its method handlers only so it reads the body first), so a
// call over the socket and an in-process call take the same
// path through the hooks. Each call is served on a worker thread of a pool large enough for
// the dashboard's long-lived event streams; idle keep-alive connections are closed after 1 s
// so they never hold workers the next page needs. Streamed replies (server-sent events) are
// capped below the worker count, so ordinary calls always find a worker: a stream beyond the
// cap is answered 503 at once. A stream whose client went away ends at its next write (the
// write fails), which frees its worker and its place under the cap.
//
// Thread-safety: `bind` and `serve`/`start` from one thread; `stop` from any thread (also
// while `serve` blocks elsewhere). The router must be fully registered before `bind`.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "dashboard_server/http_types.h"

namespace tavrin {

class WebServer {
 public:
  // Worker threads: enough for every stream a dashboard opens plus ordinary calls.
  static constexpr int DEFAULT_WORKERS = 48;
  // Workers kept free of streams for ordinary calls when no stream cap is given.
  static constexpr int RESERVED_WORKERS = 16;

  // `max_streams` 0 means the workers less RESERVED_WORKERS (at least 1).
  WebServer(const web::Router& router, std::string host, int port, int workers = DEFAULT_WORKERS,
            int max_streams = 0);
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
