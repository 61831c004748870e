// Loopback fakes of outside HTTP services for tests.
//
// A FakeService listens on 127.0.0.1 (plain HTTP, or HTTPS with a certificate the test made),
// answers from a per-test script of routes (a handler, or a canned reply with status and
// delay) and records every request it was asked (method, path, query, headers, body).
// Unscripted paths answer 404 {"error": "no fake route"}.
// Thread-safe: scripting, reading the record and serving may overlap; handlers run on the
// server's worker threads, so a handler that touches test state must guard it itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace tavrin::kit {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw text after "?", empty when none
  std::string body;
  Headers headers;    // names in lower case
  Headers params;     // decoded query parameters in order

  // The first header / query parameter of that name, "" when absent.
  std::string header(std::string_view name) const;
  std::string param(std::string_view name) const;
  bool has_param(std::string_view name) const;
  // The body as JSON (throws when it is not).
  Json json() const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the fake stops)

  static FakeReply json(const Json& body, int status = 200);
  static FakeReply text(std::string body, int status = 200, std::string content_type = "text/plain");
  // The same reply, answered only after `wait`.
  FakeReply after(std::chrono::milliseconds wait) const;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// Certificate and key files for an HTTPS fake; the certificate is its own CA.
struct TlsFiles {
  std::string cert_path;
  std::string key_path;
};

// A fresh self-signed certificate for 127.0.0.1 and localhost, written as "cert.pem" and
// "key.pem" into `dir`.
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

// A private temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int closed_port();

class FakeService {
 public:
  FakeService();                            // plain HTTP
  explicit FakeService(const TlsFiles& tls);  // HTTPS
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  int port() const;

  // Routes: `method` ("GET", "POST", ... or "*" for any) and a pattern that must match the
  // whole decoded path (RE2 syntax). A later route for the same request wins, so a test can
  // override a default script.
  void on(std::string method, std::string path_pattern, FakeHandler handler);
  void reply(std::string method, std::string path_pattern, FakeReply reply);
  // Answers the listed replies in turn; the last one repeats.
  void reply_sequence(std::string method, std::string path_pattern, std::vector<FakeReply> replies);

  // What was asked so far, oldest first; optionally only requests whose path matches.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path_pattern) const;
  std::size_t count(std::string_view path_pattern) const;
  void clear_requests();

  // Stops listening; pending delays end at once. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::kit
