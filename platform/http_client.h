// The HTTPS client every outside service goes through.
//
// `HttpClient` is the transport interface that components take (tests hand them a client
// aimed at loopback fakes, or a fake transport of their own); `CurlHttpClient` is the real
// one. Every request carries the User-Agent its caller names, its own connect and total
// time-outs and optional extra headers; TLS peers are always verified, against the
// configured CA bundle when there is one, else the system store; only http and https are
// spoken, and redirects are not followed.
//
// Failures are exceptions of fixed kinds: `TimeoutError`, `ConnectionError` (refused,
// unreachable, TLS failures), `HttpError` (an answer with status >= 400; the status and the
// body stay available) and `JsonDecodeError` (an answer that is not JSON). Their texts never
// carry a secret: the URL's secret-looking query values, the values of sensitive headers
// (Authorization, API-key headers) and every value the caller lists in `secrets` are
// replaced by "[redacted]".
//
// Endpoint addresses are settings: `endpoint(env, "TAVRIN_<SERVICE>_URL", default)` reads a
// service's base address (e.g. TAVRIN_DEXSCREENER_URL, TAVRIN_COINGECKO_URL,
// TAVRIN_GECKOTERMINAL_URL, TAVRIN_JUPITER_URL, TAVRIN_BIRDEYE_URL) so tests can point
// each client at a loopback fake.
//
// Thread-safe: `CurlHttpClient` may be used from any number of threads at once; it keeps
// a small pool of idle transfer handles (and their live connections) under `pool_mutex_`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How one request is made; each caller fills in its own.
struct RequestOptions {
  std::string user_agent = "Tavrin/2.0";  // empty: no User-Agent header at all
  HeaderList headers;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};  // the whole transfer, connect included
  // Values to keep out of error texts besides the ones found automatically.
  std::vector<std::string> secrets;
  // Reads at most this many bytes of the reply body and then ends the transfer; the response
  // then says `truncated`. None reads the whole body.
  std::optional<std::size_t> max_body_bytes;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  std::string body;            // sent when not empty or when the method is POST/PUT
  RequestOptions options;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HeaderList headers;  // names in lower case, in arrival order
  // The body was cut at the request's `max_body_bytes`: more was sent than was read.
  bool truncated = false;

  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; raises JsonDecodeError naming `what` (e.g. the redacted URL).
  Json json(std::string_view what = "reply") const;
};

class TimeoutError : public TavrinError {
 public:
  explicit TimeoutError(const std::string& message) : TavrinError(ErrorKind::Timeout, message) {}
};

class ConnectionError : public TavrinError {
 public:
  explicit ConnectionError(const std::string& message) : TavrinError(ErrorKind::Connection, message) {}
};

class JsonDecodeError : public TavrinError {
 public:
  explicit JsonDecodeError(const std::string& message) : TavrinError(ErrorKind::JsonDecode, message) {}
};

// An answer with an error status. The text is redacted; `body()` is the reply as received,
// for callers that read a service's error object (do not log it unredacted).
class HttpError : public TavrinError {
 public:
  HttpError(const std::string& message, long status, std::string body)
      : TavrinError(ErrorKind::Http, message), status_(status), body_(std::move(body)) {}
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string body_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and returns whatever status came back. Raises TimeoutError or
  // ConnectionError when no answer arrives. The one method a transport implements.
  virtual HttpResponse perform(const HttpRequest& request) = 0;

  // perform, then HttpError for a status >= 400.
  HttpResponse fetch(const HttpRequest& request);

  // GET and POST of JSON: the reply's JSON, HttpError for a status >= 400, JsonDecodeError
  // for a body that is not JSON. POST sends `body` compact with Content-Type
  // "application/json" (unless the caller set one); both send Accept "application/json".
  Json get_json(const std::string& url, const RequestOptions& options = {});
  Json post_json(const std::string& url, const Json& body, const RequestOptions& options = {});
};

struct CurlHttpClientConfig {
  // PEM bundle of trusted CAs; none means the system store.
  std::optional<std::string> ca_bundle;
  // Idle handles kept for reuse (each keeps its live connections).
  std::size_t max_idle_handles = 8;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientConfig config = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResponse perform(const HttpRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client configured from the environment: the CA bundle named by TAVRIN_CA_BUNDLE when
// set and not blank, else the system store.
std::unique_ptr<HttpClient> make_http_client(const EnvStore& env);

// A service's base address: the trimmed value of the variable `name` when set and not
// blank, else `fallback`; any trailing "/" is dropped so callers append paths that begin
// with "/".
std::string endpoint(const EnvStore& env, std::string_view name, std::string_view fallback);

// The URL as it may appear in texts: secret-looking query values replaced.
std::string redacted_url(std::string_view url, const std::vector<std::string>& secrets = {});

}  // namespace tavrin
