/*
 * Runs a loopback HTTP or HTTPS server whose answers a test scripts and whose requests it can read
 * back. The server hands requests to `Impl::serve` on worker threads, which records the request,
 * picks the newest route matching method and path, runs its handler and waits out any delay.
 * Routes, record and stop flag share one mutex, which is not held while a handler runs. Helpers
 * supply temporary folders, a port nobody listens on, and a self-signed certificate for the HTTPS
 * constructor.
 */
#include "fake_service.h"
#include "platform/json_text.h"
#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

namespace tavrin::kit {
namespace {

// With `fold_case` only the wanted name is lowered, so the stored keys must already be lower case,
// as `serve` makes them. A missing name and an empty value both give "".
std::string first_of(const Headers& list, std::string_view name, bool fold_case) {
  const std::string wanted = fold_case ? lower_ascii(name) : std::string(name);
  for (const auto& [key, value] : list) {
    if (key == wanted) {
      return value;
    }
  }
  return "";
}

struct Route {
  std::string method;
  std::unique_ptr<RE2> pattern;
  FakeHandler handler;
};

// `Quiet` stops RE2 from logging a bad pattern, which is reported by the exception instead.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) {
    throw std::invalid_argument("bad fake route pattern: " + std::string(pattern));
  }
  return re;
}

void fail_if(bool failed, const char* what) {
  if (failed) {
    throw std::runtime_error(std::string("self-signed certificate: ") + what);
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const { return first_of(headers, name, true); }
std::string RecordedRequest::param(std::string_view name) const { return first_of(params, name, false); }
bool RecordedRequest::has_param(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}
Json RecordedRequest::json() const { return Json::parse(body); }

FakeReply FakeReply::json(const Json& body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

FakeReply FakeReply::after(std::chrono::milliseconds wait) const {
  FakeReply copy = *this;
  copy.delay = wait;
  return copy;
}

TempDir::TempDir() {
  // `mkdtemp` replaces the six X's in place, so it needs a writable string, which afterwards holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The `error_code` overload reports failures without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Binding to port 0 lets the system pick a free port. The socket never listens and is closed
// again, so connecting to the port is refused unless something else takes it later.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("socket() failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// `dir` must already exist. The key and certificate are owned by smart pointers, so the throwing
// checks below do not leak them.
TlsFiles make_self_signed_cert(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  fail_if(!key, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  fail_if(!cert, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Valid from an hour ago, so a slightly slow clock still accepts it, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  fail_if(X509_set_pubkey(cert.get(), key.get()) != 1, "set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // the subject's public key, so the key must be set before this.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    fail_if(ext == nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    // `X509_add_ext` stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signed last, since the signature covers the fields and extensions set above. `X509_sign`
  // returns the signature's size, or 0 on failure.
  fail_if(X509_sign(cert.get(), key.get(), EVP_sha256()) == 0, "sign");

  TlsFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  FILE* out = std::fopen(files.cert_path.c_str(), "wb");
  fail_if(out == nullptr, "open cert.pem");
  // The result is kept and checked after both files are closed, so a failed write does not leak
  // the handle.
  const bool cert_ok = PEM_write_X509(out, cert.get()) == 1;
  std::fclose(out);
  out = std::fopen(files.key_path.c_str(), "wb");
  fail_if(out == nullptr, "open key.pem");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  const bool key_ok = PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(out);
  fail_if(!cert_ok || !key_ok, "write PEM");
  return files;
}

struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool tls = false;
  int port = 0;

  mutable std::mutex mutex;  // guards routes, record, stopping
  std::condition_variable wake;
  // Shared pointers let `serve` go on using a route after it has released the mutex.
  std::vector<std::shared_ptr<const Route>> routes;
  std::vector<RecordedRequest> record;
  bool stopping = false;

  void start(std::unique_ptr<httplib::Server> made, bool secure) {
    server = std::move(made);
    tls = secure;
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    httplib::Server& svr = *server;
    // More workers than the 8 default: idle keep-alive connections each hold one.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // An idle connection gives its worker back after a second.
    svr.set_keep_alive_timeout(1);
    svr.set_socket_options(unshared_listener_options);
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    // Bound on the calling thread, so the port is known, and a failure thrown, before the
    // listening thread exists.
    port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      throw std::runtime_error("fake service cannot bind 127.0.0.1");
    }
    thread = std::thread([&svr] { svr.listen_after_bind(); });
    // Returns only once the server runs, so a test can connect at once and `stop` finds a running
    // server.
    while (!svr.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest asked;
    asked.method = req.method;
    asked.path = req.path;
    if (const auto mark = req.target.find('?'); mark != std::string::npos) {
      asked.query = req.target.substr(mark + 1);
    }
    asked.body = req.body;
    for (const auto& [key, value] : req.headers) {
      asked.headers.emplace_back(lower_ascii(key), value);
    }
    // httplib keeps parameters sorted by name; the raw query keeps the order they were sent in.
    if (!asked.query.empty()) {
      std::size_t at = 0;
      while (at <= asked.query.size()) {
        // Without a further '&' the end is the text's size, and the next `at` lies past it and
        // ends the loop. "a=1&&b" gives ("a", "1") and ("b", ""), the empty piece being skipped.
        const std::size_t end = std::min(asked.query.find('&', at), asked.query.size());
        const std::string pair = asked.query.substr(at, end - at);
        if (!pair.empty()) {
          const auto eq = pair.find('=');
          // Decoded only after splitting, so an encoded '&' or '=' stays inside its value. The
          // `true` turns '+' into a space.
          const std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
          const std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
          asked.params.emplace_back(key, value);
        }
        at = end + 1;
      }
    }

    std::shared_ptr<const Route> route;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // Recorded before routing and before any delay, so unmatched requests and those still
      // waiting for their reply are counted too.
      record.push_back(asked);
      // Newest route first, which lets a test override an earlier script by adding another.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const Route& candidate = **it;
        if ((candidate.method == "*" || candidate.method == asked.method) && RE2::FullMatch(asked.path, *candidate.pattern)) {
          route = *it;
          break;
        }
      }
    }
    // Called without the mutex, so a handler may itself add routes or read the record. Several
    // workers can be in the same handler at once, so it must guard its own state.
    FakeReply reply = route ? route->handler(asked) : FakeReply::json(Json{{"error", "no fake route"}}, 404);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      // Waiting releases the mutex, so other requests are served meanwhile. `stop` ends the wait
      // early.
      wake.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) {
      res.set_header(key, value);
    }
    res.set_content(reply.body, reply.content_type);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  impl_->start(std::make_unique<httplib::Server>(), false);
}

FakeService::FakeService(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  auto server = std::make_unique<httplib::SSLServer>(tls.cert_path.c_str(), tls.key_path.c_str());
  if (!server->is_valid()) {
    throw std::runtime_error("fake HTTPS service: certificate or key not usable");
  }
  impl_->start(std::move(server), true);
}

FakeService::~FakeService() { stop(); }

std::string FakeService::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeService::port() const { return impl_->port; }

void FakeService::on(std::string method, std::string path_pattern, FakeHandler handler) {
  // Compiled before the lock is taken, so a bad pattern throws and leaves the routes unchanged.
  auto route = std::make_shared<Route>(Route{std::move(method), compile(path_pattern), std::move(handler)});
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->routes.push_back(std::move(route));
}

void FakeService::reply(std::string method, std::string path_pattern, FakeReply reply) {
  on(std::move(method), std::move(path_pattern), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeService::reply_sequence(std::string method, std::string path_pattern, std::vector<FakeReply> replies) {
  if (replies.empty()) {
    throw std::invalid_argument("reply_sequence needs at least one reply");
  }
  // Shared because `std::function` copies its callable and a mutex cannot be copied. `make_shared`
  // value-initialises the pair, so the counter starts at 0.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(path_pattern), [replies = std::move(replies), state](const RecordedRequest&) {
    std::lock_guard<std::mutex> guard(state->first);
    // The last reply repeats once the list is used up: two replies A and B answer A, B, B and so
    // on.
    const std::size_t at = std::min(state->second, replies.size() - 1);
    ++state->second;
    return replies[at];
  });
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->record;
}

// Matches the path alone, whole and without its query, so requests of any method are returned,
// oldest first.
std::vector<RecordedRequest> FakeService::requests(std::string_view path_pattern) const {
  const auto re = compile(path_pattern);
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  for (const auto& asked : impl_->record) {
    if (RE2::FullMatch(asked.path, *re)) {
      out.push_back(asked);
    }
  }
  return out;
}

std::size_t FakeService::count(std::string_view path_pattern) const { return requests(path_pattern).size(); }

void FakeService::clear_requests() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->record.clear();
}

void FakeService::stop() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Set under the mutex, so a delayed reply about to wait cannot miss the wake-up that follows.
    // The thread is joined only after the server is told to stop, or the join would not return. A
    // second call finds nothing left to join, so the destructor may follow an explicit `stop`.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->server) {
    impl_->server->stop();
  }
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

}  // namespace tavrin::kit
