// The process's outside facilities as one object: the clock (wall and monotonic), the
// environment store, the HTTP client factory and the data folder. `main` builds exactly one
// from the real facilities, a test builds its own (manual clock, private environment,
// temporary folder, clients aimed at loopback fakes), and every component takes it, or the
// parts of it it needs, in its constructor. There are no defaults: a component that forgets
// its runtime does not compile, so nothing silently reads the real clock or the real disk.
//
// Thread-safe: the object is immutable after construction; the clock and the environment
// store are thread-safe themselves, and the factory may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"

namespace tavrin {

class Runtime {
 public:
  // Builds a client for one component. Clients are thread-safe, so a component may share
  // its client between its threads.
  using HttpFactory = std::function<std::shared_ptr<HttpClient>()>;

  Runtime(const Clock& clock, EnvStore& env, HttpFactory http, std::filesystem::path data_root)
      : clock_(clock), env_(env), http_(std::move(http)), data_root_(std::move(data_root)) {
    if (!http_) {
      throw std::invalid_argument("Runtime needs an HTTP client factory");
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Clock& clock() const noexcept { return clock_; }
  EnvStore& env() const noexcept { return env_; }
  std::shared_ptr<HttpClient> http_client() const { return http_(); }
  // The data folder's root (it holds "e.env", "server.log" and the "data" folder).
  const std::filesystem::path& data_root() const noexcept { return data_root_; }
  std::filesystem::path data_dir() const { return data_root_ / "data"; }

 private:
  const Clock& clock_;
  EnvStore& env_;
  HttpFactory http_;
  std::filesystem::path data_root_;
};

// The factory of real clients: each call builds a client configured from `env` at that
// moment (TAVRIN_CA_BUNDLE), so a changed bundle setting reaches clients built afterwards.
inline Runtime::HttpFactory curl_http_factory(const EnvStore& env) {
  return [&env]() -> std::shared_ptr<HttpClient> { return make_http_client(env); };
}

}  // namespace tavrin
