// The market-services session: the switch with which the user starts and stops the live
// market. The first start runs on the thread "tavrin-market-services" ("starting", then
// "running" or "failed"); later starts only resume, and every stop pauses (no thread ends).
// Also the routes that drive it: GET and POST "/api/session/start", POST "/api/engine/pause"
// (the agents' analysis pause) and POST "/api/tokens/refresh" (the manual discovery reset).
//
// What starting, pausing and resetting do to the engines is given as `SessionSteps`; this
// object owns only the status, its transitions and the start thread.
//
// Thread-safety: thread-safe. `lock_` (the session lock) guards the status, the two flags
// and the start thread's handle; the steps that resume or pause the services run under it
// (so a start and a stop never interleave their pauses), the first start runs outside it on
// its own thread. The steps must not call back into this object.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dashboard_server/http_types.h"
#include "platform/json.h"

namespace tavrin {

enum class SessionState { Stopped, Starting, Running, Failed };

std::string_view session_state_text(SessionState state) noexcept;

struct SessionStatus {
  SessionState state = SessionState::Stopped;
  std::optional<std::string> error;
  // {"state", "error"} (error null when none).
  Json to_json() const;
};

inline constexpr std::string_view STARTUP_IN_PROGRESS = "Startup in progress; wait for it to finish";
inline constexpr std::string_view PAUSE_NEEDS_RUNNING =
    "Start market scan before pausing or resuming agent activity";
inline constexpr std::string_view SAME_ORIGIN_ONLY = "Same-origin controls only";
inline constexpr const char* SESSION_THREAD_NAME = "tavrin-market-services";

struct SessionSteps {
  // `_start_session_engines`; raises on failure (each of its steps may run again harmlessly).
  std::function<void()> first_start;
  // `_pause_market_services` with true (pause) or false (resume).
  std::function<void(bool paused)> pause_services;
  // A stop's trading switch: `bot_enabled` false (before the pause).
  std::function<void()> stop_trading;
  // Saves the settings record whole (after a stop's pause).
  std::function<void()> save_settings;
  // The agents' analysis pause, taken with the session running; raises on a failed save.
  std::function<void(bool paused)> analysis_pause;
  // The manual discovery reset: the reply of POST "/api/tokens/refresh".
  std::function<Json()> refresh_tokens;
  // Where the trace of a failed first start goes (the server log).
  std::function<void(const std::string& line)> log;
};

class MarketSession {
 public:
  explicit MarketSession(SessionSteps steps);
  // Waits for a first start still running.
  ~MarketSession();
  MarketSession(const MarketSession&) = delete;
  MarketSession& operator=(const MarketSession&) = delete;

  // Start or resume; returns a copy of the status.
  SessionStatus ensure_market_services();
  // False (and nothing changed) while starting; else pauses and answers true.
  bool stop_market_services();
  SessionStatus status() const;
  bool running() const;

  // GET and POST "/api/session/start" and POST "/api/engine/pause" (each refuses a client
  // that is not local; the POST start and the pause also a cross-origin call).
  void register_routes(web::Router& router);
  // POST "/api/tokens/refresh" (local only), registered earlier in the assembly than the rest.
  void register_refresh_route(web::Router& router);

  web::Reply start_route(const web::Request& request);
  web::Reply pause_route(const web::Request& request);

 private:
  void first_start_thread();

  SessionSteps steps_;

  mutable std::mutex lock_;
  // ---- guarded by lock_ ----
  SessionStatus status_;
  bool started_ = false;  // a first start has completed
  std::thread start_thread_;
};

// The same-origin test of the control routes: an `Origin` that differs from the server's
// own, or `Sec-Fetch-Site` "cross-site".
bool cross_origin_control(const web::Request& request);

}  // namespace tavrin
