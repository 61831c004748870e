// The web shell's request and reply records and its routing table.
//
// Every route of the dashboard is a plain function of a `Request` returning a `Reply`, so
// route modules are tested without sockets. Both the loopback HTTP server and the
// socket-less self-test dispatch through one `Router`: before-hooks in registration order
// (the first reply ends the request), then the route, then after-hooks in reverse order of
// registration (each sees the reply of the one before; a hook's reply passes through them
// too). No HTTP library appears here.
//
// Thread-safety: registration (`add`, `get`, `post`, `before`, `after`, `on_error`) is not
// thread-safe and is finished before serving starts. `dispatch` is const and may run on many
// request threads at once; handlers and hooks guard their own shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace re2 {
class RE2;
}

namespace tavrin::web {

// Case-insensitive ordering for header names.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

// One incoming call, as the server or the self-test saw it.
struct Request {
  std::string method;  // upper case: "GET", "POST", ...
  std::string path;    // without the query
  // The route pattern's captures: [0] is the whole path, [1..] the groups (empty for prefix
  // routes, whose [1] is the rest of the path after the prefix).
  std::vector<std::string> matches;
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  // The peer's address as the socket reported it; empty when unknown (never local then).
  std::string remote_addr;
  int remote_port = 0;
  // The host and port the server listens on; the only Host a request may name.
  std::string local_host = "127.0.0.1";
  int local_port = 0;

  // Monotonic seconds at which the session guard admitted the request (the timing hook
  // reads it); unset when no guard ran.
  std::optional<double> started;

  // The first value of a header, or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query parameter, or "".
  std::string query_value(std::string_view name) const;
  bool has_query(std::string_view name) const;
  // A cookie's value, or "".
  std::string cookie(std::string_view name) const;
  // The body parsed as JSON; nullopt when it is not JSON, nests deeper than 512 levels or
  // holds an object of more than OUTSIDE_JSON_MAX_MEMBERS members (read in linear time).
  std::optional<Json> json_body() const;
};

// The write side of a streamed reply (server-sent events).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends a chunk; false once the client has gone (noticed only at a write).
  virtual bool write(std::string_view chunk) = 0;
  // True when the server is shutting down; a stream returns promptly then.
  virtual bool stopping() const = 0;
};

// One answer. Headers are replaced by `set_header`, never duplicated.
struct Reply {
  int status = 200;
  Headers headers;
  std::string content_type;  // e.g. "application/json"
  std::string body;
  // A body built once and shared between replies (the dashboard's state): when set it is
  // sent as it is, without a copy, and `body` stays empty. Read either through `content`.
  std::shared_ptr<const std::string> shared_body;
  // True for a body the server built (rendered template, fixed page); false for files
  // streamed from the static folder. The setup script insertion only touches the former.
  bool generated = true;
  // When set, the body is produced by this function on the request thread after the
  // after-hooks ran (server-sent events); `body` is ignored.
  std::function<void(StreamSink&)> stream;

  void set_header(std::string name, std::string value);
  // The value of a header, or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  void remove_header(std::string_view name);

  // {status, application/json, dumped body}.
  static Reply json(Json body, int status = 200);
  static Reply html(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // The body: the shared one when set, else `body`.
  const std::string& content() const { return shared_body ? *shared_body : body; }
  // The body parsed back as JSON (tests and the after-hooks that read replies); a gzip body
  // (Content-Encoding "gzip") is read unpacked.
  std::optional<Json> json_body() const;
};

// Whether the request's Accept-Encoding offers gzip (a "gzip" entry whose q is not 0).
bool accepts_gzip(const Request& request);
// `text` packed in the gzip format (fastest level: these replies cross the loopback only).
std::string gzip(std::string_view text);
// The unpacked text of gzip bytes; raises RuntimeError when they are not gzip.
std::string gunzip(std::string_view bytes);

// A route handler.
using Handler = std::function<Reply(const Request&)>;
// A before-request hook: a reply ends the request (it still passes the after-hooks); it may
// record values on the request (the start time).
using BeforeHook = std::function<std::optional<Reply>(Request&)>;
// An after-request hook: adjusts the reply in place.
using AfterHook = std::function<void(const Request&, Reply&)>;
// An error handler: maps an exception from a hook or a route to a reply, or declines
// (nullopt) so the next one, and finally the default, is tried.
using ErrorHandler = std::function<std::optional<Reply>(const Request&, const std::exception&)>;

// The fixed error replies under "/api/".
inline constexpr std::string_view API_UNAVAILABLE =
    "This endpoint is unavailable. Restart the updated Tavrin backend.";
inline constexpr std::string_view API_FAILED =
    "Tavrin could not complete this request. Check server.log for details.";

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route whose pattern (RE2 syntax) must match the whole path. Throws
  // std::invalid_argument on a pattern RE2 refuses. A GET route also answers HEAD.
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) { add("POST", pattern, std::move(handler)); }
  // A route for every path that begins with `prefix`; matches[1] holds the rest.
  void add_prefix(std::string method, std::string prefix, Handler handler);

  // A header guard: a before-hook that reads nothing but the method, path, headers, cookies
  // and peer of a call, so the server runs it before a body is read (`screen`). Guards run
  // ahead of every other before-hook, in registration order.
  void guard(BeforeHook hook);
  void before(BeforeHook hook);
  void after(AfterHook hook);
  // Error handlers are tried in registration order.
  void on_error(ErrorHandler handler);
  // Where unhandled failures are reported (the server log); silent when unset.
  void set_error_log(std::function<void(const std::string&)> log);

  // Runs the hooks and the route. Never throws: an unhandled failure becomes the 500 reply
  // ("/api/" JSON, else a plain page), a failure inside an after-hook is logged and the
  // reply so far kept. No route answers 404, a path served only for other methods 405.
  Reply dispatch(Request& request) const;
  // The header guards alone, for a call whose body has not been read: their refusal passed
  // through the after-hooks, or nullopt when every guard lets the call in. Never throws.
  std::optional<Reply> screen(Request& request) const;

  // The methods the routes serve for `path` (for the Allow header and 405).
  std::vector<std::string> methods_for(std::string_view path) const;

 private:
  struct Route;
  Reply route(Request& request) const;
  Reply fail(const Request& request, const std::exception* error) const;
  void run_after(const Request& request, Reply& reply) const;

  std::vector<Route> routes_;
  std::vector<BeforeHook> guards_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::vector<ErrorHandler> errors_;
  std::function<void(const std::string&)> error_log_;
};

// The cookies of a Cookie header ("a=1; b=2"); the first of two equal names wins, quotes
// around a value are dropped.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// The plain error page of paths outside "/api/".
Reply plain_error(int status);

// True when `path` is "/api" or begins with "/api/".
bool is_api_path(std::string_view path) noexcept;

}  // namespace tavrin::web
