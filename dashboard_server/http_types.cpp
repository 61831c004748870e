/*
 * Turns one request into one reply through an ordered routing table, and holds the JSON, cookie
 * and gzip conversions that go with it. A dispatched request passes the guards, then the other
 * before-hooks, then the first route that takes both its path and its method. Whichever step
 * yields a reply, that reply goes through the after-hooks. An exception from a guard, a
 * before-hook or a route handler is turned into a reply on the way, so it reaches the after-hooks
 * too. Routes are appended as they are registered, so the order of registration decides which of
 * two matching routes wins.
 */
#include "dashboard_server/http_types.h"

#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/state_json.h"

namespace tavrin::web {

namespace {

// std::tolower accepts only values that fit an unsigned char (or EOF), so a byte above 127 held in
// a signed char needs the cast first.
char lower(char c) noexcept { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The transparent ordering of Headers lets find take a string_view without building a key. The
// value is copied out, so the result does not depend on the map's lifetime.
template <typename Map>
std::string first_value(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // Two names are equal when neither sorts before the other, so "Content-Type" and "content-type"
  // fall on the same key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string Request::header(std::string_view name) const { return first_value(headers, name); }
bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::query_value(std::string_view name) const {
  // The query map has the default ordering: the lookup needs a real string, and names are
  // case-sensitive, unlike header names.
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}
bool Request::has_query(std::string_view name) const { return query.find(std::string(name)) != query.end(); }

std::string Request::cookie(std::string_view name) const {
  auto it = cookies.find(std::string(name));
  return it == cookies.end() ? std::string() : it->second;
}

std::optional<Json> Request::json_body() const {
  try {
    // A caller's body is outside input: linear-time reading with the member limit.
    JsonReadLimits limits;
    limits.max_members = OUTSIDE_JSON_MAX_MEMBERS;
    return parse_json(body, limits);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Reply::set_header(std::string name, std::string value) {
  // Drops every entry equal under the case-insensitive order, so setting "etag" replaces "ETag";
  // the multimap would otherwise keep both. It has to run before `name` is moved from.
  headers.erase(name);
  headers.emplace(std::move(name), std::move(value));
}
std::string Reply::header(std::string_view name) const { return first_value(headers, name); }
bool Reply::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
void Reply::remove_header(std::string_view name) {
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
}

Reply Reply::json(Json body, int status) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // Indent -1 gives compact text. The replace handler puts U+FFFD in place of invalid UTF-8, where
  // the default handler would throw.
  reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

Reply Reply::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

std::optional<Json> Reply::json_body() const {
  try {
    // gunzip throws on bytes that do not unpack, and the catch below turns that into nullopt just
    // like a parse failure.
    if (header("Content-Encoding") == "gzip") {
      return parse_state_json(gunzip(content()));
    }
    return parse_state_json(content());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool accepts_gzip(const Request& request) {
  // "gzip", "x-gzip" or "*" entries, each possibly with a quality: "gzip;q=0" refuses.
  const std::string header = request.header("Accept-Encoding");
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semicolon = entry.find(';');
    std::string_view name = entry.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon + 1);
    name = trim_spaces_and_newlines(name);
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    if (lowered != "gzip" && lowered != "x-gzip" && lowered != "*") {
      continue;
    }
    params = trim_spaces_and_newlines(params);
    if (params.size() >= 2 && lower(params[0]) == 'q' && params[1] == '=') {
      const std::string value(trim_spaces_and_newlines(params.substr(2)));
      char* end = nullptr;
      const double quality = std::strtod(value.c_str(), &end);
      // `end` still at the start means no number was read, so "gzip;q=x" counts as an offer; a
      // parsed value of 0 or less refuses the entry.
      if (end != value.c_str() && quality <= 0.0) {
        continue;
      }
    }
    return true;
  }
  return false;
}

std::string gzip(std::string_view text) {
  z_stream stream{};
  // 15 window bits plus 16: the gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw RuntimeError("gzip: the compressor did not start");
  }
  // Packed through a small buffer into room reserved for the bound: sizing the text to the
  // bound zero-filled as many bytes as the input has (megabytes for a whole state reply),
  // when the packed bytes are a fraction of it. The packed bytes are the same either way.
  std::string out;
  // The bound depends on the compressor's settings, so it can be asked for only after the stream
  // is initialised.
  out.reserve(deflateBound(&stream, static_cast<uLong>(text.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    // All input is in place from the start, so each call can ask to finish. deflate returns Z_OK
    // while the chunk filled up before the end and Z_STREAM_END once the trailer is out: 40000
    // packed bytes arrive as 16384, 16384 and 7232.
    result = deflate(&stream, Z_FINISH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Released before the result is checked, so the throw below does not leave zlib's state
  // allocated.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw RuntimeError("gzip: the text did not fit the packed size");
  }
  return out;
}

std::string gunzip(std::string_view bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) {
    throw RuntimeError("gunzip: the decompressor did not start");
  }
  std::string out;
  std::string chunk(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    // Input that stops early ends in Z_BUF_ERROR and damaged input in Z_DATA_ERROR. Both leave the
    // loop without Z_STREAM_END, so the caller gets an exception and not a partial text.
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) {
      break;
    }
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw RuntimeError("gunzip: not complete gzip data");
  }
  return out;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
  std::map<std::string, std::string> cookies;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    return text;
  };
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    // Splitting at the first '=' keeps later ones in the value: "t=ab==" gives t the value "ab==".
    // A piece without '=' is skipped.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view name = trim(pair.substr(0, eq));
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!name.empty()) {
      // emplace leaves a name that is already there untouched, which is how the first of two equal
      // cookies wins.
      cookies.emplace(std::string(name), std::string(value));
    }
  }
  return cookies;
}

bool is_api_path(std::string_view path) noexcept {
  // The slash in the prefix test keeps a path such as "/apiary" out.
  return path == "/api" || path.starts_with("/api/");
}

Reply plain_error(int status) {
  std::string title;
  switch (status) {
    case 400: title = "400 Bad Request"; break;
    case 403: title = "403 Forbidden"; break;
    case 404: title = "404 Not Found"; break;
    case 405: title = "405 Method Not Allowed"; break;
    case 503: title = "503 Service Unavailable"; break;
    default: title = std::to_string(status) + (status >= 500 ? " Internal Server Error" : " Error"); break;
  }
  // substr(4) cuts off the status and its space, so 404 has the title "404 Not Found" and the
  // heading "Not Found". This relies on the status having three digits.
  return Reply::html("<!doctype html>\n<html lang=en>\n<title>" + title + "</title>\n<h1>" + title.substr(4) +
                         "</h1>\n",
                     status);
}

// One table entry, of two kinds told apart by whether `pattern` is null. The compiled pattern is
// held by pointer because an RE2 object cannot be copied or moved, while entries move as the
// vector grows.
struct Router::Route {
  std::string method;
  std::shared_ptr<const re2::RE2> pattern;  // null for prefix routes
  std::string prefix;
  Handler handler;

  bool serves_method(std::string_view m) const { return method == m || (m == "HEAD" && method == "GET"); }

  // Fills `matches` when the path is this route's.
  bool match(std::string_view path, std::vector<std::string>& matches) const {
    if (!pattern) {
      if (!path.starts_with(prefix)) {
        return false;
      }
      matches = {std::string(path), std::string(path.substr(prefix.size()))};
      return true;
    }
    const int groups = pattern->NumberOfCapturingGroups();
    // One slot more than the groups, since slot 0 receives the whole match.
    std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups) + 1);
    if (!pattern->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), re2::RE2::ANCHOR_BOTH,
                        pieces.data(), static_cast<int>(pieces.size()))) {
      return false;
    }
    matches.clear();
    for (const auto& piece : pieces) {
      // The pieces point into `path`, so they are copied into strings the request can keep. A
      // group that took no part in the match has null data and becomes an empty string, which
      // keeps later groups at their own index.
      matches.emplace_back(piece.data() ? std::string(piece.data(), piece.size()) : std::string());
    }
    return true;
  }
};

// Defined here, where Route is complete: the header only declares it, and destroying `routes_`
// needs the full type.
Router::Router() = default;
Router::~Router() = default;

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  // Quiet stops RE2 from logging a bad pattern itself. The failure shows as the exception below,
  // thrown before the table is changed.
  re2::RE2::Options options(re2::RE2::Quiet);
  auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) {
    throw std::invalid_argument("Route pattern is not valid: " + std::string(pattern));
  }
  routes_.push_back(Route{std::move(method), std::move(compiled), {}, std::move(handler)});
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(method), nullptr, std::move(prefix), std::move(handler)});
}

void Router::guard(BeforeHook hook) { guards_.push_back(std::move(hook)); }
void Router::before(BeforeHook hook) { before_.push_back(std::move(hook)); }
void Router::after(AfterHook hook) { after_.push_back(std::move(hook)); }
void Router::on_error(ErrorHandler handler) { errors_.push_back(std::move(handler)); }
void Router::set_error_log(std::function<void(const std::string&)> log) { error_log_ = std::move(log); }

std::vector<std::string> Router::methods_for(std::string_view path) const {
  std::vector<std::string> methods;
  std::vector<std::string> scratch;
  for (const auto& route : routes_) {
    // Lists methods as registered and each once, so a path with a GET route yields "GET" but no
    // "HEAD".
    if (route.match(path, scratch) && std::find(methods.begin(), methods.end(), route.method) == methods.end()) {
      methods.push_back(route.method);
    }
  }
  return methods;
}

// A null `error` means that something other than a std::exception was thrown. The handlers take a
// std::exception, so they are skipped and the default 500 reply is used.
Reply Router::fail(const Request& request, const std::exception* error) const {
  if (error != nullptr) {
    for (const auto& handler : errors_) {
      try {
        if (auto reply = handler(request, *error)) {
          // A handler's reply returns ahead of the "Unhandled failure" log line, so a failure
          // mapped here is not logged by the router.
          return std::move(*reply);
        }
      } catch (const std::exception& nested) {
        // A handler that throws is logged and passed over; the next one is still given the
        // original error.
        if (error_log_) {
          error_log_("Error handler failed on " + request.method + " " + request.path + ": " + nested.what());
        }
      }
    }
  }
  if (error_log_) {
    error_log_("Unhandled failure on " + request.method + " " + request.path + ": " +
               (error != nullptr ? error->what() : "unknown error"));
  }
  if (is_api_path(request.path)) {
    return Reply::json(Json{{"error", API_FAILED}}, 500);
  }
  return plain_error(500);
}

Reply Router::route(Request& request) const {
  bool path_known = false;
  std::vector<std::string> matches;
  for (const auto& route : routes_) {
    if (!route.match(request.path, matches)) {
      continue;
    }
    if (!route.serves_method(request.method)) {
      // A wrong method does not end the search, because a later route may serve the same path:
      // with GET and then POST registered for it, a POST passes the first and runs the second. The
      // flag later separates 405 from 404.
      path_known = true;
      continue;
    }
    request.matches = std::move(matches);
    return route.handler(request);
  }
  // Reached only when no route took the request, so a route registered for OPTIONS goes first.
  // With GET and POST routes on the path, Allow reads "GET, POST, OPTIONS".
  if (path_known && request.method == "OPTIONS") {
    Reply reply = Reply::text("", 200);
    std::string allow;
    for (const auto& m : methods_for(request.path)) {
      allow += (allow.empty() ? "" : ", ") + m;
    }
    reply.set_header("Allow", allow + ", OPTIONS");
    return reply;
  }
  const int status = path_known ? 405 : 404;
  if (is_api_path(request.path)) {
    return Reply::json(Json{{"error", API_UNAVAILABLE}}, status);
  }
  return plain_error(status);
}

Reply Router::dispatch(Request& request) const {
  Reply reply;
  try {
    std::optional<Reply> early;
    for (const auto& hook : guards_) {
      early = hook(request);
      if (early) {
        break;
      }
    }
    // `!early` in the condition skips these hooks when a guard has replied and stops at the first
    // one that does.
    for (auto hook = before_.begin(); !early && hook != before_.end(); ++hook) {
      early = (*hook)(request);
    }
    reply = early ? std::move(*early) : route(request);
  } catch (const std::exception& error) {
    reply = fail(request, &error);
  } catch (...) {
    reply = fail(request, nullptr);
  }
  // Outside the try block, so refusals and error replies pass the after-hooks exactly as a route's
  // reply does.
  run_after(request, reply);
  return reply;
}

// dispatch runs the guards again, so a request that is screened and then dispatched meets each
// guard twice; a guard must tolerate that.
std::optional<Reply> Router::screen(Request& request) const {
  std::optional<Reply> refused;
  try {
    for (const auto& hook : guards_) {
      refused = hook(request);
      if (refused) {
        break;
      }
    }
  } catch (const std::exception& error) {
    // A guard that throws refuses the call: the error reply is returned as the refusal, not
    // nullopt.
    refused = fail(request, &error);
  } catch (...) {
    refused = fail(request, nullptr);
  }
  if (refused) {
    run_after(request, *refused);
  }
  return refused;
}

void Router::run_after(const Request& request, Reply& reply) const {
  // Last registered runs first. A hook that throws is logged and the rest still run, on the reply
  // with whatever that hook had already changed.
  for (auto it = after_.rbegin(); it != after_.rend(); ++it) {
    try {
      (*it)(request, reply);
    } catch (const std::exception& error) {
      if (error_log_) {
        error_log_("After-request hook failed on " + request.method + " " + request.path + ": " + error.what());
      }
    }
  }
}

}  // namespace tavrin::web
