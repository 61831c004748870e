/*
 * Serves the dashboard's HTML pages and interface files, and decides which requests reach a
 * handler at all. A request first passes `guard`, which stamps its start time and may refuse it; a
 * route then builds the reply; `timing_and_cache` reads the stamp back, and the fresh-interface
 * hook settles the caching of pages and interface files. Pages are templates filled with a
 * revision taken from the query, while static files go out as they are on disk. Browser error
 * reports are rate limited, redacted and flattened before they reach the log. The interface folder
 * has to pass its check before the hooks and routes are registered.
 */
#include "dashboard_server/frontend.h"

#include <re2/re2.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json_text.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Ends with the closing body tag because the "/" route puts this text in place of that tag;
// without it the page would lose its own.
constexpr std::string_view HELIUS_INSERT =
    "<link rel=\"stylesheet\" href=\"/static/react/helius-data.css\">"
    "<script defer src=\"/static/react/helius-data.js\"></script></body>";

// Throws when the file cannot be opened, so a missing template surfaces as an error, unlike a
// missing static file, which `static_file` answers with 404. An empty file gives an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string_view content_type_for(const fs::path& file) {
  // The array size must equal the number of rows. A larger size would leave empty pairs at the
  // end, and a file without an extension would then match the empty suffix and get an empty type.
  static const std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // `extension` yields the last suffix alone, in whatever case the file has it: "app.js.map" gives
  // ".map" and so "application/json", and "LOGO.PNG" is found as ".png".
  const std::string ext = lower_ascii(file.extension().string());
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) {
      return type;
    }
  }
  return "application/octet-stream";
}

bool is_page(std::string_view path) { return path == "/" || path == "/ecosystem" || path == "/classic"; }

}  // namespace

fs::path interface_folder(const EnvStore& env, const fs::path& fallback) {
  const std::string configured = env.get_or("VOSTREL_FRONTEND_DIR", "");
  fs::path folder = configured.empty() ? fallback : fs::path(configured);
  std::error_code error;
  // `weakly_canonical` accepts a path whose tail does not exist, so a missing folder gets through
  // here and is refused later by `check_interface_folder`, with its full path in the message. When
  // resolving fails, the absolute path is used with its links unresolved.
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  return error ? fs::absolute(folder) : resolved;
}

void check_interface_folder(const fs::path& folder) {
  if (!fs::is_regular_file(folder / "templates" / "index.html") || !fs::is_directory(folder / "static")) {
    throw FrontendError("Frontend folder must contain templates/index.html and static: " + folder.string());
  }
  // Collects the missing names before throwing, so one failed start reports them together, as in
  // "static/react/app.js, static/react/app.css".
  std::string missing;
  for (const char* name : {"templates/react.html", "static/react/app.js", "static/react/app.css"}) {
    if (!fs::is_regular_file(folder / name)) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
  }
  if (!missing.empty()) {
    throw FrontendError("React frontend incomplete at " + folder.string() + ": " + missing);
  }
}

std::string make_boot_id() {
  // `sodium_init` returns 1 when the library is already initialised, so a negative result alone is
  // a failure.
  if (sodium_init() < 0) {
    throw std::runtime_error("Random source unavailable");
  }
  std::array<unsigned char, 24> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // 24 bytes encode to 32 characters without padding, plus the terminating zero that the string
  // built below relies on; 64 leaves room to spare.
  std::array<char, 64> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE);
  return std::string(text.data());
}

bool is_local_client(const web::Request& request) {
  const std::string& address = request.remote_addr;
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

bool is_own_host(const web::Request& request) {
  // Without a known listening port no Host can be matched, so the request counts as foreign and
  // `guard` refuses it.
  if (request.local_port <= 0) {
    return false;
  }
  const std::string host = lower_ascii(request.header("Host"));
  const std::string port = std::to_string(request.local_port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The port must be spelled out except on 80, where browsers leave it off. With port 8080,
    // "LOCALHOST:8080" matches after lowercasing, but a bare "localhost" does not.
    if (host == std::string(name) + ":" + port || (request.local_port == 80 && host == name)) {
      return true;
    }
  }
  return false;
}

std::string own_origin(const web::Request& request) {
  return is_own_host(request) ? "http://" + lower_ascii(request.header("Host")) : std::string();
}

bool foreign_origin(const web::Request& request) {
  // A request without the header is not treated as foreign, so clients that send no Origin can
  // still post.
  if (!request.has_header("Origin")) {
    return false;
  }
  std::string origin = lower_ascii(request.header("Origin"));
  while (!origin.empty() && origin.back() == '/') {
    origin.pop_back();
  }
  const std::string own = own_origin(request);
  return own.empty() || origin != own;
}

bool session_token_matches(std::string_view candidate, std::string_view token) noexcept {
  if (candidate.empty() || token.empty()) {
    return false;
  }
  unsigned char non_ascii = 0;
  for (char c : candidate) {
    non_ascii |= static_cast<unsigned char>(c) & 0x80;
  }
  // Runs over the token's whole length whatever the candidate holds, so the time taken
  // tells nothing about where the two differ.
  unsigned char difference = static_cast<unsigned char>(candidate.size() != token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    // Past the candidate's end a zero stands in, which keeps the index in range. A longer
    // candidate is not read beyond the token's length; the size flag set above rejects it.
    const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    difference |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(token[i]));
  }
  return (difference | non_ascii) == 0;
}

std::string redact_display_error(std::string_view text) {
  static const re2::RE2 url(R"((?i)https?://\S*)", re2::RE2::Quiet);
  // The label keeps its own quotes ("api_key": ...) and its separator; the value is a quoted
  // text, or an optional scheme word (Bearer, Basic, Token) and the text after it.
  static const re2::RE2 labelled(
      R"re((?i)((?:api[_\- ]?key|private[_\- ]?key|secret|authorization)"?\s*[:=]\s*)(?:"[^"]*"?|'[^']*'?|(?:(?:bearer|basic|token)\s+)?[^\s,;"']+))re",
      re2::RE2::Quiet);
  std::string out(text);
  // Addresses go first, then labelled values: "Authorization: Bearer abc123, retry" becomes
  // "Authorization: [redacted], retry". The closing quote is optional in the pattern, so a quoted
  // value cut off by the length limit in `client_error` is still swallowed, up to the end of the
  // text.
  re2::RE2::GlobalReplace(&out, url, "[URL omitted]");
  re2::RE2::GlobalReplace(&out, labelled, "\\1[redacted]");
  return out;
}

FrontendApp::FrontendApp(const Clock& clock, const EnvStore& env, fs::path interface_dir,
                         std::shared_ptr<spdlog::logger> log)
    : clock_(clock), env_(env), interface_dir_(std::move(interface_dir)), log_(std::move(log)) {
  // Runs before anything is registered, so a bad folder makes construction throw and no app
  // exists.
  check_interface_folder(interface_dir_);
  static_dir_ = interface_dir_ / "static";
  boot_id_ = make_boot_id();

  router_.set_error_log([log = log_](const std::string& line) {
    if (log) {
      log->error("{}", line);
    }
  });
  // Credential errors become a 503 that shows their message to the client; for other errors this
  // handler supplies no reply.
  router_.on_error([](const web::Request&, const std::exception& error) -> std::optional<web::Reply> {
    const auto* ours = dynamic_cast<const TavrinError*>(&error);
    if (ours != nullptr && ours->kind() == ErrorKind::Credential) {
      return web::Reply::json(Json{{"error", error.what()}}, 503);
    }
    return std::nullopt;
  });

  // The guard reads only the call's headers: the server runs it before it reads a body.
  router_.guard([this](web::Request& request) { return guard(request); });

  // Fresh-interface hook: registered first, so it runs last and has the final word on the
  // caching of pages and interface files.
  router_.after([](const web::Request& request, web::Reply& reply) {
    // For "/static/react/app.js" the header changes twice on the way out: `static_file` sets
    // "no-cache", `timing_and_cache` replaces it with `NO_STORE_API`, and this hook, running last,
    // leaves `NO_CACHE_FULL`.
    if (is_page(request.path) || request.path.starts_with("/static/")) {
      reply.set_header("Cache-Control", std::string(NO_CACHE_FULL));
      reply.set_header("Pragma", "no-cache");
      reply.set_header("Expires", "0");
    }
  });
  router_.after([this](const web::Request& request, web::Reply& reply) { timing_and_cache(request, reply); });

  router_.get("/", [this](const web::Request& request) {
    web::Reply reply = render("react.html", request);
    reply.body = replace_all(reply.body, "</body>", HELIUS_INSERT);
    return reply;
  });
  router_.get("/ecosystem", [this](const web::Request& request) { return render("react.html", request); });
  router_.get("/classic", [this](const web::Request& request) { return render("react.html", request); });
  router_.get("/legacy-classic", [this](const web::Request& request) { return render("index.html", request); });
  router_.add_prefix("GET", "/static/", [this](const web::Request& request) { return static_file(request); });
  router_.get("/desktop-ready", [](const web::Request&) {
    return web::Reply::json(Json{{"app", "Tavrin"}, {"pid", static_cast<int64_t>(::getpid())}});
  });
  router_.get("/api/client-session", [this](const web::Request&) {
    // The id is made once in the constructor, so it stays the same for this app's lifetime and
    // differs after a restart.
    web::Reply reply = web::Reply::json(Json{{"boot_id", boot_id_}});
    reply.set_header("Cache-Control", std::string(NO_STORE_API));
    return reply;
  });
  router_.post("/api/client-error", [this](const web::Request& request) { return client_error(request); });
}

FrontendApp::~FrontendApp() = default;

std::string FrontendApp::client_revision(const web::Request& request) {
  const std::string value = request.query_value("client_reload");
  if (value.empty()) {
    return std::string(DEFAULT_CLIENT_REVISION);
  }
  for (char c : value) {
    // The value is written into the page without escaping, so a single character outside letters
    // and digits discards it whole: "abc-1" gives the default. The cast matters, since `isalnum`
    // is undefined for negative values.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return std::string(DEFAULT_CLIENT_REVISION);
    }
  }
  return value;
}

web::Reply FrontendApp::render(std::string_view name, const web::Request& request) const {
  // Read at every render, so an updated interface folder shows without a restart.
  std::string page = read_file(interface_dir_ / "templates" / std::string(name));
  const std::string revision = client_revision(request);
  // Templates may write the placeholder with or without inner spaces. The revision cannot contain
  // braces, so the second pass finds nothing in text the first one inserted.
  page = replace_all(page, "{{ client_revision }}", revision);
  page = replace_all(page, "{{client_revision}}", revision);
  return web::Reply::html(std::move(page));
}

web::Reply FrontendApp::static_file(const web::Request& request) const {
  const std::string& rest = request.matches.size() > 1 ? request.matches[1] : std::string();
  // Only plain names below the static folder: no "..", ".", empty or absolute segments.
  fs::path relative;
  std::string_view remaining = rest;
  // A zero byte would end the name early in the system's file calls, so the file opened would
  // differ from the one checked here.
  bool valid = !rest.empty() && rest.find('\0') == std::string::npos && rest.find('\\') == std::string::npos;
  while (valid && !remaining.empty()) {
    const size_t slash = remaining.find('/');
    const std::string_view segment = remaining.substr(0, slash);
    // An empty segment covers a leading slash and a doubled one: "/etc/x" and "react//app.js" both
    // stop here, while "react/app.js" is joined as two segments.
    if (segment.empty() || segment == "." || segment == "..") {
      valid = false;
      break;
    }
    relative /= std::string(segment);
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
  }
  // Every failed lookup is a 404: a name the file system refuses (too long, say) must not
  // turn into an error whose text carries the caller's path.
  const fs::path file = static_dir_ / relative;
  std::error_code error;
  // `valid` is tested first because a refused path leaves `relative` only partly built. The
  // error-code overload keeps a failed lookup from throwing.
  if (!valid || !fs::is_regular_file(file, error) || error) {
    return web::plain_error(404);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return web::plain_error(404);
  }
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return web::plain_error(404);
  }
  web::Reply reply = web::Reply::text(std::move(content), 200, std::string(content_type_for(file)));
  reply.generated = false;
  reply.set_header("Cache-Control", "no-cache");
  return reply;
}

std::optional<web::Reply> FrontendApp::guard(web::Request& request) const {
  request.started = clock_.monotonic();
  // A page on another site that rebinds its name to 127.0.0.1 sends its own name as Host:
  // refused whether or not a desktop token is set.
  if (!is_own_host(request)) {
    return web::Reply::json(Json{{"error", SESSION_REFUSED}}, 403);
  }
  // The variable is looked up per request, so a changed token applies from the next one. When it
  // is empty, the session check is skipped and the host and origin checks remain.
  const std::string token = env_.get_or(DESKTOP_TOKEN_VARIABLE, "");
  if (!token.empty()) {
    const std::string candidate =
        request.path == "/desktop-ready" ? request.header(LAUNCH_HEADER) : request.cookie(SESSION_COOKIE);
    // The second test compares the configured token, not the candidate, with the refused one: if
    // they are equal, even a client presenting the right token is turned away.
    if (!session_token_matches(candidate, token) || (!refused_token_.empty() && token == refused_token_)) {
      return web::Reply::json(Json{{"error", SESSION_REFUSED}}, 403);
    }
  }
  const std::string& method = request.method;
  // GET, HEAD and OPTIONS skip the origin test, so a route that changes state must use another
  // method to be covered by it.
  if (method != "GET" && method != "HEAD" && method != "OPTIONS" && foreign_origin(request)) {
    return web::Reply::json(Json{{"error", CROSS_SITE_REFUSED}}, 403);
  }
  return std::nullopt;
}

void FrontendApp::timing_and_cache(const web::Request& request, web::Reply& reply) const {
  const std::string& path = request.path;
  // `started` is unset when `guard` did not run; the timing header and the slow-call warning are
  // then left out. A call of 1.25 s gets "1250.0" and is logged.
  if (path.starts_with("/api/") && request.started) {
    const double elapsed_ms = (clock_.monotonic() - *request.started) * 1000.0;
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%.1f", elapsed_ms);
    reply.set_header("X-Tavrin-Response-Ms", text.data());
    if (elapsed_ms >= 1000.0 && log_) {
      log_->warn("Slow API response: {} {} status={} elapsed_ms={:.0f}", request.method, path, reply.status,
                 elapsed_ms);
    }
  }
  // Event streams keep their own caching header ("no-cache, no-transform").
  if ((path == "/" || path.starts_with("/static/") || path.starts_with("/api/")) && !reply.stream) {
    reply.set_header("Cache-Control", std::string(NO_STORE_API));
  }
}

web::Reply FrontendApp::client_error(const web::Request& request) {
  if (!is_local_client(request)) {
    return web::Reply::json(Json{{"error", LOCAL_ONLY_REFUSED}}, 403);
  }
  const std::optional<Json> body = request.json_body();
  if (!body || !body->is_object()) {
    return web::Reply::json(Json{{"error", "Invalid display error"}}, 400);
  }
  {
    std::lock_guard lock(error_window_lock_);
    const double now = clock_.monotonic();
    // Sliding window: with ten reports logged at 0 to 9 s, one at 30 s is limited, and one at 60.5
    // s passes because the entry from 0 s has dropped out. Limited reports are not recorded, so a
    // flood does not prolong the limit. Malformed bodies return earlier and use no slot.
    while (!error_window_.empty() && error_window_.front() < now - 60.0) {
      error_window_.pop_front();
    }
    if (error_window_.size() >= 10) {
      return web::Reply::json(Json{{"ok", true}, {"limited", true}});
    }
    error_window_.push_back(now);
  }
  auto field = [&](const char* key) {
    auto it = body->find(key);
    // A missing key is handed on as a null pointer. Each field is cut on its own, so a long
    // message cannot crowd out the component.
    return cut_characters(text_or_safe_dump(it == body->end() ? nullptr : &*it), 1600);
  };
  std::string text = redact_display_error(field("message") + " | " + field("component"));
  // Line breaks become spaces so that one report stays one log line and cannot imitate further
  // entries.
  for (char& c : text) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  // Cut again after redaction: two full fields and the separator reach 3203 characters, and a
  // placeholder can be longer than the value it replaces.
  text = cut_characters(text, 3000);
  if (log_) {
    log_->error("Tavrin display error: {}", text);
  }
  return web::Reply::json(Json{{"ok", true}});
}

std::unique_ptr<FrontendApp> create_frontend_app(const Clock& clock, const EnvStore& env,
                                                 const fs::path& fallback_interface_dir,
                                                 std::shared_ptr<spdlog::logger> log) {
  return std::make_unique<FrontendApp>(clock, env, interface_folder(env, fallback_interface_dir), std::move(log));
}

}  // namespace tavrin
