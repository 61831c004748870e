/*
 * Switches the live market on and off over HTTP and keeps the one status that tells where the
 * switch stands. A first start passes through Starting on its own thread and ends as Running or
 * Failed; once one has succeeded, later starts resume at once on the caller's thread. A stop only
 * pauses and leaves that success remembered. The start and pause routes check where a control call
 * came from, then its body, before they touch the session.
 */
#include "dashboard_server/market_session.h"

#include <pthread.h>

#include <exception>
#include <iostream>
#include <utility>

#include "dashboard_server/frontend.h"
#include "platform/errors.h"

namespace tavrin {

namespace {

web::Reply error_reply(std::string_view text, int status) {
  return web::Reply::json(Json{{"error", std::string(text)}}, status);
}

// The body as a mapping: unreadable or empty-valued bodies count as {}; another value that is
// not a mapping is nullopt.
std::optional<Json> object_body(const web::Request& request) {
  const std::optional<Json> body = request.json_body();
  // empty() is true for null, [] and {} but false for a string, so "" needs its own comparison. A
  // body of [] thus counts as {}, while [1] reaches the mapping test and is refused.
  if (!body || body->is_null() || body->empty() || *body == Json(false) || *body == Json(0) ||
      *body == Json("")) {
    return Json::object();
  }
  if (!body->is_object()) {
    return std::nullopt;
  }
  return *body;
}

}  // namespace

std::string_view session_state_text(SessionState state) noexcept {
  switch (state) {
    case SessionState::Stopped:
      return "stopped";
    case SessionState::Starting:
      return "starting";
    case SessionState::Running:
      return "running";
    case SessionState::Failed:
      return "failed";
  }
  return "stopped";
}

namespace {

// {"ok": true, "state", "error"}.
Json ok_status(const SessionStatus& status) {
  return Json{{"ok", true},
              {"state", std::string(session_state_text(status.state))},
              {"error", status.error ? Json(*status.error) : Json()}};
}

}  // namespace

Json SessionStatus::to_json() const {
  return Json{{"state", std::string(session_state_text(state))}, {"error", error ? Json(*error) : Json()}};
}

bool cross_origin_control(const web::Request& request) {
  return foreign_origin(request) || request.header("Sec-Fetch-Site") == "cross-site";
}

MarketSession::MarketSession(SessionSteps steps) : steps_(std::move(steps)) {}

// The handle is moved out under the lock but joined after its release: the start thread needs the
// lock to record its outcome, so joining while holding it would deadlock.
MarketSession::~MarketSession() {
  std::thread pending;
  {
    std::lock_guard lock(lock_);
    pending = std::move(start_thread_);
  }
  if (pending.joinable()) {
    pending.join();
  }
}

SessionStatus MarketSession::ensure_market_services() {
  std::lock_guard lock(lock_);
  // A repeated start changes nothing and calls no step, which keeps a second click from launching
  // a second start thread.
  if (status_.state == SessionState::Starting || status_.state == SessionState::Running) {
    return status_;
  }
  // The flag outlives a stop, so this path goes from Stopped straight to Running. If the resume
  // raises, the status stays as it was.
  if (started_) {
    steps_.pause_services(false);
    status_ = SessionStatus{SessionState::Running, std::nullopt};
    return status_;
  }
  steps_.pause_services(false);
  // Set while the lock is still held, so a stop that comes next finds Starting and is refused.
  status_ = SessionStatus{SessionState::Starting, std::nullopt};
  // A thread of an earlier, failed first start has set its state and ended (or is ending):
  // it never takes the lock again, so joining it here cannot wait on us.
  if (start_thread_.joinable()) {
    start_thread_.join();
  }
  start_thread_ = std::thread([this] { first_start_thread(); });
  return status_;
}

void MarketSession::first_start_thread() {
  pthread_setname_np(pthread_self(), SESSION_THREAD_NAME);
  try {
    // Runs without the lock, so status reads and refused stops are answered while the engines come
    // up.
    steps_.first_start();
    std::lock_guard lock(lock_);
    started_ = true;
    status_ = SessionStatus{SessionState::Running, std::nullopt};
    return;
  } catch (const std::exception& failure) {
    const std::string kind = kind_name_of(failure);
    const std::string trace = "Market services failed to start: " + kind + ": " + failure.what();
    if (steps_.log) {
      steps_.log(trace);
    } else {
      std::cerr << trace << std::endl;
    }
    std::lock_guard lock(lock_);
    started_ = false;
    // The status carries just the exception's kind; its message goes to the log line above.
    status_ = SessionStatus{SessionState::Failed, kind + " during startup; check local logs and retry"};
  } catch (...) {
    std::lock_guard lock(lock_);
    started_ = false;
    status_ = SessionStatus{SessionState::Failed, "RuntimeError during startup; check local logs and retry"};
  }
}

bool MarketSession::stop_market_services() {
  std::lock_guard lock(lock_);
  // Pausing now would be undone in the status when the start thread finishes and writes Running.
  if (status_.state == SessionState::Starting) {
    return false;
  }
  // Trading goes off before the pause, and the save comes last so that it includes the switch. A
  // step that raises skips the rest and leaves the status unchanged.
  steps_.stop_trading();
  steps_.pause_services(true);
  steps_.save_settings();
  status_ = SessionStatus{SessionState::Stopped, std::nullopt};
  return true;
}

SessionStatus MarketSession::status() const {
  std::lock_guard lock(lock_);
  return status_;
}

bool MarketSession::running() const {
  std::lock_guard lock(lock_);
  return status_.state == SessionState::Running;
}

web::Reply MarketSession::start_route(const web::Request& request) {
  if (!is_local_client(request)) {
    return error_reply(LOCAL_ONLY_REFUSED, 403);
  }
  // Reading the status changes nothing, so it is answered before the cross-origin test.
  if (request.method == "GET") {
    return web::Reply::json(ok_status(status()));
  }
  if (cross_origin_control(request)) {
    return error_reply(SAME_ORIGIN_ONLY, 403);
  }
  const std::optional<Json> body = object_body(request);
  if (!body) {
    return error_reply("JSON object required", 400);
  }
  // A body without an action means start. Comparing as Json lets a value of another type, such as
  // 1, fall to the 400 instead of raising.
  const Json action = body->value("action", Json("start"));
  if (action != Json("start") && action != Json("stop")) {
    return error_reply("Choose start or stop", 400);
  }
  if (action == Json("stop")) {
    if (!stop_market_services()) {
      return error_reply(STARTUP_IN_PROGRESS, 409);
    }
    return web::Reply::json(ok_status(status()));
  }
  // Does not wait for a first start: the reply then says "starting", and the outcome is read later
  // through GET.
  const SessionStatus now = ensure_market_services();
  Json reply = ok_status(now);
  reply["message"] =
      "Market services " + std::string(session_state_text(now.state)) + ". Automatic entries are unchanged.";
  return web::Reply::json(std::move(reply));
}

web::Reply MarketSession::pause_route(const web::Request& request) {
  if (!is_local_client(request)) {
    return error_reply(LOCAL_ONLY_REFUSED, 403);
  }
  if (cross_origin_control(request)) {
    return error_reply(SAME_ORIGIN_ONLY, 403);
  }
  const std::optional<Json> body = request.json_body();
  // The key is tested before it is read because indexing a const Json by a missing key is
  // undefined. Only a real boolean passes; 1 or "true" gets the 400.
  if (!body || !body->is_object() || !body->contains("paused") || !(*body)["paused"].is_boolean()) {
    return error_reply("paused must be true or false", 400);
  }
  if (!running()) {
    return error_reply(PAUSE_NEEDS_RUNNING, 409);
  }
  const bool paused = (*body)["paused"].get<bool>();
  steps_.analysis_pause(paused);
  return web::Reply::json(Json{{"ok", true}, {"paused", paused}, {"exits_monitored", true}});
}

// The handlers capture this object, so it must outlive the router's use of them.
void MarketSession::register_routes(web::Router& router) {
  router.get("/api/session/start", [this](const web::Request& request) { return start_route(request); });
  router.post("/api/session/start", [this](const web::Request& request) { return start_route(request); });
  router.post("/api/engine/pause", [this](const web::Request& request) { return pause_route(request); });
}

void MarketSession::register_refresh_route(web::Router& router) {
  router.post("/api/tokens/refresh", [this](const web::Request& request) {
    if (!is_local_client(request)) {
      return error_reply(LOCAL_ONLY_REFUSED, 403);
    }
    return web::Reply::json(steps_.refresh_tokens());
  });
}

}  // namespace tavrin
