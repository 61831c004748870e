// The backend's web face apart from its data routes: the interface folder checks, the boot
// id, the desktop session guard, the page and static-file routes, the readiness probe, the
// browser error log, the fixed error replies and the cache and timing headers.
//
// `create_frontend_app` builds a `FrontendApp` whose router every other route module
// registers on. Hook order on that router: the session guard is a header guard and runs
// first (before a body is read); before-hooks run in registration order, after-hooks in
// reverse order (the fresh-interface hook registered here first runs last, the timing and
// cache hook right before it).
//
// Thread-safety: registration happens at assembly, before serving. After that every method
// may run on many request threads: the guard reads only the environment store and the
// request; the browser error window has its own lock (`error_window_lock_`, a leaf lock).
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard_server/http_types.h"
#include "platform/errors.h"

namespace spdlog {
class logger;
}

namespace tavrin {

class Clock;
class EnvStore;

inline constexpr std::string_view SESSION_COOKIE = "tavrin_desktop_session";
inline constexpr std::string_view LAUNCH_HEADER = "X-Tavrin-Launch";
inline constexpr std::string_view DESKTOP_TOKEN_VARIABLE = "TAVRIN_DESKTOP_TOKEN";
inline constexpr std::string_view DEFAULT_CLIENT_REVISION = "engine-20261019";
inline constexpr std::string_view NO_CACHE_FULL = "no-store, no-cache, must-revalidate, max-age=0";
inline constexpr std::string_view NO_STORE_API = "no-store, max-age=0";

inline constexpr std::string_view SESSION_REFUSED = "Open this dashboard through Tavrin.app.";
inline constexpr std::string_view CROSS_SITE_REFUSED = "This desktop session does not accept cross-site commands.";
inline constexpr std::string_view LOCAL_ONLY_REFUSED = "Local dashboard only";

// An interface folder that cannot serve the dashboard; stops the program at assembly.
class FrontendError : public RuntimeError {
 public:
  explicit FrontendError(const std::string& message) : RuntimeError(message) {}
};

// The interface folder: `VOSTREL_FRONTEND_DIR` when set and non-empty, else `fallback`;
// made absolute with symbolic links resolved.
std::filesystem::path interface_folder(const EnvStore& env, const std::filesystem::path& fallback);

// Raises FrontendError unless the folder holds "templates/index.html", "static",
// "templates/react.html", "static/react/app.js" and "static/react/app.css".
void check_interface_folder(const std::filesystem::path& folder);

// 24 random bytes in URL-safe Base64 (32 characters).
std::string make_boot_id();

// ---- request tests shared by the guards of several route modules ---------------------

// The client address is "127.0.0.1", "::1" or "localhost". No address is never local.
bool is_local_client(const web::Request& request);
// The Host header names the server's own loopback address and port (127.0.0.1, localhost
// or [::1] with the listening port). Anything else may be a rebound name.
bool is_own_host(const web::Request& request);
// "http://" and the request's Host when that is our own host, else "".
std::string own_origin(const web::Request& request);
// An `Origin` header is present and differs from our own origin.
bool foreign_origin(const web::Request& request);
// Candidate and token compared in time independent of where they differ; a candidate that
// is not plain ASCII, or an empty one, never matches.
bool session_token_matches(std::string_view candidate, std::string_view token) noexcept;

// The browser error text made safe to log: web addresses become "[URL omitted]", the whole
// value after an api key, private key, secret or authorization label becomes "[redacted]"
// (the label and its separator stay; a quoted value and a "Bearer ..." value count whole).
std::string redact_display_error(std::string_view text);

class FrontendApp {
 public:
  // Checks `interface_dir` (FrontendError), makes the boot id and registers the guard, the
  // error handlers, the two cache hooks, the pages, the static folder, "/desktop-ready",
  // "/api/client-session" and "/api/client-error". `log` may be null (nothing is logged).
  FrontendApp(const Clock& clock, const EnvStore& env, std::filesystem::path interface_dir,
              std::shared_ptr<spdlog::logger> log);
  ~FrontendApp();
  FrontendApp(const FrontendApp&) = delete;
  FrontendApp& operator=(const FrontendApp&) = delete;

  web::Router& router() noexcept { return router_; }
  const web::Router& router() const noexcept { return router_; }
  const std::string& boot_id() const noexcept { return boot_id_; }
  const std::filesystem::path& interface_dir() const noexcept { return interface_dir_; }
  const std::shared_ptr<spdlog::logger>& log() const noexcept { return log_; }

  // A template of "templates" read from disk now, with `client_revision` filled in.
  web::Reply render(std::string_view name, const web::Request& request) const;
  // The revision a rendered page receives for this request.
  static std::string client_revision(const web::Request& request);

  // A token the guard never accepts, even when TAVRIN_DESKTOP_TOKEN holds it (the serving
  // backend refuses the self-test's built-in token). Set before serving.
  void refuse_token(std::string token) { refused_token_ = std::move(token); }

  // The desktop session guard: a header guard (`Router::guard`), so the server runs it before
  // it reads a body, and it comes before every before-hook.
  std::optional<web::Reply> guard(web::Request& request) const;

 private:
  web::Reply static_file(const web::Request& request) const;
  web::Reply client_error(const web::Request& request);
  void timing_and_cache(const web::Request& request, web::Reply& reply) const;

  const Clock& clock_;
  const EnvStore& env_;
  std::filesystem::path interface_dir_;
  std::filesystem::path static_dir_;
  std::shared_ptr<spdlog::logger> log_;
  std::string boot_id_;
  std::string refused_token_;
  web::Router router_;

  // The browser error window: monotonic times of reports logged in the last 60 s.
  std::mutex error_window_lock_;
  std::deque<double> error_window_;  // guarded by error_window_lock_
};

// The factory of the assembly: the interface folder from the environment (else
// `fallback_interface_dir`), checked, and the app built on it.
std::unique_ptr<FrontendApp> create_frontend_app(const Clock& clock, const EnvStore& env,
                                                 const std::filesystem::path& fallback_interface_dir,
                                                 std::shared_ptr<spdlog::logger> log);

}  // namespace tavrin
