#include "platform/http_client.h"

#include "platform/state_json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "platform/json_text.h"
#include "platform/redact.h"

namespace tavrin {
namespace {

// Header names whose values are credentials.
bool sensitive_header(std::string_view name) {
  const std::string n = lower_ascii(name);
  for (const char* word : {"auth", "key", "token", "secret", "cookie", "password"}) {
    if (n.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Every value that must stay out of this request's error texts.
std::vector<std::string> secrets_of(const HttpRequest& request) {
  std::vector<std::string> secrets = request.options.secrets;
  for (auto& value : secret_query_values(request.url)) {
    secrets.push_back(std::move(value));
  }
  for (const auto& [name, value] : request.options.headers) {
    if (!sensitive_header(name)) {
      continue;
    }
    secrets.push_back(value);
    // "Bearer <token>": the credential part alone, too.
    const auto blank = value.find(' ');
    if (blank != std::string::npos) {
      secrets.emplace_back(trim_spaces_and_newlines(std::string_view(value).substr(blank + 1)));
    }
  }
  return secrets;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  const std::string wanted = lower_ascii(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower_ascii(h.first) == wanted; });
}

// A readable one-line excerpt of a reply body for error texts.
std::string excerpt(std::string_view body, std::size_t limit) {
  std::string out;
  bool blank = false;
  for (char c : body) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    out += c;
    if (out.size() >= limit) {
      out += "...";
      break;
    }
  }
  return out;
}

void check_header_text(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    throw ValueError("HTTP header names and values may not contain line breaks");
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Without a body limit of the request's own, the most room a reply's Content-Length may
// claim ahead of its bytes: a reply past it still arrives whole, by growing as it comes.
constexpr std::size_t kUnlimitedReserveCap = std::size_t{16} << 20;

struct Transfer {
  std::string body;
  HeaderList headers;
  std::optional<std::size_t> limit;
  // The reply's Content-Length when it gave a readable one: room for the body is taken once
  // ahead of its first bytes instead of growing by doubling (a multi-megabyte reply was copied
  // about twenty times). Only a hint: the header may lie either way, or count compressed bytes.
  std::optional<std::size_t> announced;
  bool truncated = false;
};

// Room for the body as its first bytes arrive, never more than the request would accept.
void reserve_announced(Transfer& transfer) {
  if (!transfer.body.empty() || !transfer.announced) {
    return;
  }
  const std::size_t cap = transfer.limit ? *transfer.limit : kUnlimitedReserveCap;
  transfer.body.reserve(std::min(*transfer.announced, cap));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  try {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    reserve_announced(*transfer);
    if (transfer->limit && transfer->body.size() + bytes > *transfer->limit) {
      // Keep what fits and stop reading: the caller only needs to know that there was more.
      transfer->body.append(data, *transfer->limit - transfer->body.size());
      transfer->truncated = true;
      return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
  } catch (...) {
    return 0;  // ends the transfer with a write error
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line = trim_spaces_and_newlines(std::string_view(data, size * count));
    if (line.rfind("HTTP/", 0) == 0) {
      transfer->headers.clear();  // a new response (after 100 Continue): its own headers only
      transfer->announced.reset();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->headers.emplace_back(lower_ascii(trim_spaces_and_newlines(line.substr(0, colon))), std::string(trim_spaces_and_newlines(line.substr(colon + 1))));
      const auto& [name, value] = transfer->headers.back();
      if (name == "content-length") {
        std::size_t length = 0;
        const auto read = std::from_chars(value.data(), value.data() + value.size(), length);
        transfer->announced = read.ec == std::errc() && read.ptr == value.data() + value.size()
                                  ? std::optional<std::size_t>(length)
                                  : std::nullopt;
      }
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Outside replies may nest no deeper than the state files: the parser itself has no limit,
// and the recursive copies and walks of a parsed value would overflow the stack on a reply
// of a few hundred kilobytes of brackets.
constexpr int kMaxReplyDepth = 512;

// The byte where `text` opens its (kMaxReplyDepth + 1)-th nested array or object, or npos.
// Brackets inside strings do not count. Text that is not JSON at all passes here and fails
// in the parser.
std::size_t nesting_overflow(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxReplyDepth) {
        return i;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

Json HttpResponse::json(std::string_view what) const {
  if (const std::size_t at = nesting_overflow(body); at != std::string::npos) {
    throw JsonDecodeError("Invalid JSON in " + std::string(what) + " (status " + std::to_string(status) +
                          ", nested deeper than " + std::to_string(kMaxReplyDepth) + " levels at byte " +
                          std::to_string(at) + ")");
  }
  try {
    // A provider's reply is outside input: read in linear time, with the member limit.
    return parse_outside_json(body);
  } catch (const JsonReadError& error) {
    // Name only the place and the reason, never the body's text.
    std::string reason = error.what();
    reason = reason.substr(0, reason.rfind(" at char "));
    throw JsonDecodeError("Invalid JSON in " + std::string(what) + " (status " + std::to_string(status) +
                          ", byte " + std::to_string(error.position() + 1) + ": " + reason + ")");
  }
}

std::string redacted_url(std::string_view url, const std::vector<std::string>& secrets) {
  return redact(url, secrets);
}

HttpResponse HttpClient::fetch(const HttpRequest& request) {
  HttpResponse response = perform(request);
  if (response.status >= 400) {
    const auto secrets = secrets_of(request);
    std::string text = "HTTP " + std::to_string(response.status) + " from " + request.method + " " +
                       redacted_url(request.url, secrets);
    const std::string detail = excerpt(response.body, 200);
    if (!detail.empty()) {
      text += ": " + redact(detail, secrets);
    }
    throw HttpError(text, response.status, response.body);
  }
  return response;
}

Json HttpClient::get_json(const std::string& url, const RequestOptions& options) {
  HttpRequest request{"GET", url, "", options};
  if (!has_header(request.options.headers, "Accept")) {
    request.options.headers.emplace_back("Accept", "application/json");
  }
  const HttpResponse response = fetch(request);
  return response.json("reply to GET " + redacted_url(url, secrets_of(request)));
}

Json HttpClient::post_json(const std::string& url, const Json& body, const RequestOptions& options) {
  // Invalid UTF-8 in a caller's text is sent replaced rather than failing the request.
  HttpRequest request{"POST", url, body.dump(-1, ' ', false, Json::error_handler_t::replace), options};
  if (!has_header(request.options.headers, "Content-Type")) {
    request.options.headers.emplace_back("Content-Type", "application/json");
  }
  if (!has_header(request.options.headers, "Accept")) {
    request.options.headers.emplace_back("Accept", "application/json");
  }
  const HttpResponse response = fetch(request);
  return response.json("reply to POST " + redacted_url(url, secrets_of(request)));
}

struct CurlHttpClient::Impl {
  CurlHttpClientConfig config;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;  // guarded by pool_mutex_

  CURL* take() {
    {
      std::lock_guard<std::mutex> guard(pool_mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
      throw ConnectionError("HTTP transfer could not be started");
    }
    return handle;
  }

  void give_back(CURL* handle) {
    curl_easy_reset(handle);  // keeps the handle's live connections and caches
    std::lock_guard<std::mutex> guard(pool_mutex_);
    if (idle_.size() < config.max_idle_handles) {
      idle_.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  ~Impl() {
    for (CURL* handle : idle_) {
      curl_easy_cleanup(handle);
    }
  }
};

CurlHttpClient::CurlHttpClient(CurlHttpClientConfig config) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->config = std::move(config);
}

CurlHttpClient::~CurlHttpClient() = default;

HttpResponse CurlHttpClient::perform(const HttpRequest& request) {
  const RequestOptions& options = request.options;
  for (const auto& [name, value] : options.headers) {
    check_header_text(name);
    check_header_text(value);
  }
  check_header_text(options.user_agent);

  // Owns the handle and the header list for the length of one transfer.
  struct Lease {
    Impl& impl;
    CURL* handle;
    curl_slist* headers = nullptr;
    ~Lease() {
      curl_slist_free_all(headers);
      try {
        impl.give_back(handle);
      } catch (...) {
        curl_easy_cleanup(handle);
      }
    }
  } lease{*impl_, impl_->take()};
  CURL* curl = lease.handle;

  for (const auto& [name, value] : options.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(lease.headers, line.c_str());
    if (grown == nullptr) {
      throw ConnectionError("HTTP request headers could not be built");
    }
    lease.headers = grown;
  }
  // No "Expect: 100-continue" round trip before larger POST bodies.
  if (curl_slist* grown = curl_slist_append(lease.headers, "Expect:")) {
    lease.headers = grown;
  }

  Transfer transfer;
  transfer.limit = options.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->config.ca_bundle) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->config.ca_bundle->c_str());
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lease.headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" && (!request.body.empty() || request.method == "POST" || request.method == "PUT")) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // error_text goes out of scope
  const bool cut_at_limit = code == CURLE_WRITE_ERROR && transfer.truncated;
  if (code != CURLE_OK && !cut_at_limit) {
    const auto secrets = secrets_of(request);
    const std::string what = request.method + " " + redacted_url(request.url, secrets);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      throw TimeoutError(what + " timed out");
    }
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw ConnectionError(what + " failed: " + redact(detail, secrets));
  }
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.headers = std::move(transfer.headers);
  response.truncated = transfer.truncated;
  return response;
}

std::unique_ptr<HttpClient> make_http_client(const EnvStore& env) {
  CurlHttpClientConfig config;
  if (auto bundle = env.get("TAVRIN_CA_BUNDLE")) {
    const std::string_view path = trim_spaces_and_newlines(*bundle);
    if (!path.empty()) {
      config.ca_bundle = std::string(path);
    }
  }
  return std::make_unique<CurlHttpClient>(std::move(config));
}

std::string endpoint(const EnvStore& env, std::string_view name, std::string_view fallback) {
  std::string value;
  if (auto set = env.get(name)) {
    value = std::string(trim_spaces_and_newlines(*set));
  }
  if (value.empty()) {
    value = std::string(fallback);
  }
  while (!value.empty() && value.back() == '/') {
    value.pop_back();
  }
  return value;
}

}  // namespace tavrin
