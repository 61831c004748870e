// The loopback HTTP server that carries the dashboard's router onto a socket.
//
// Every request goes to `web::Router::dispatch` (the library's static mounts and routes are
// not used; calls with a body pass its method handlers only so it reads the body first), so a
// call over the socket and an in-process call take the same
// path through the hooks. Each call is served on a worker thread of a pool large enough for
// the dashboard's long-lived event streams; idle keep-alive connections are closed after 1 s
// so they never hold workers the next page needs.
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

  WebServer(const web::Router& router, std::string host, int port, int workers = DEFAULT_WORKERS);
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

 private:
  class Impl;
  const web::Router& router_;
  std::string host_;
  int port_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tavrin
