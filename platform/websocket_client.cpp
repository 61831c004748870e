// The Beast-based WebSocket client. Beast and Asio stay in this one translation unit (they
// cost half a minute of compile time and gigabytes of memory); the header is plain.
//
// Each connection runs its own I/O thread with its own io_context. A read is always pending
// on that thread and finished messages go into an inbox that `receive` waits on: cancelling a
// pending Beast read to time it out would close the stream, so a receive time-out never
// touches the socket. Sends and the close are posted to the I/O thread, which therefore is the
// only thread that touches the stream. The inbox holds at most MAX_QUEUED messages; beyond
// that the reader waits until the owner takes some.
#include "platform/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/redact.h"

namespace tavrin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t MAX_QUEUED = 1024;
// How long a close handshake may take before the socket is simply shut.
constexpr std::chrono::milliseconds CLOSE_TIMEOUT{2000};
// How long a send may wait for the I/O thread.
constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};

std::string lower(std::string_view text) { return lower_ascii(text); }

// The shared part of both kinds of connection: the inbox and the state `receive` reads.
class ConnectionState {
 public:
  void push(std::string text) {
    {
      std::lock_guard guard(mutex_);
      inbox_.push_back(std::move(text));
    }
    wake_.notify_all();
  }
  // The stream ended: cleanly by the peer, or with an error text.
  void end(bool clean, std::string error) {
    {
      std::lock_guard guard(mutex_);
      if (!ended_) {
        ended_ = true;
        peer_closed_ = clean;
        error_ = std::move(error);
      }
    }
    wake_.notify_all();
  }
  void mark_closed_locally() {
    closed_locally_.store(true);
    wake_.notify_all();
  }
  bool closed_locally() const { return closed_locally_.load(); }
  bool room() {
    std::lock_guard guard(mutex_);
    return inbox_.size() < MAX_QUEUED;
  }
  bool ended() const {
    std::lock_guard guard(mutex_);
    return ended_;
  }

  // Waits for a message; `resume` runs (outside the lock) when taking one made room for a
  // reader that waited for it.
  WebSocketMessage take(std::chrono::milliseconds timeout, std::atomic<bool>& stalled,
                        const std::function<void()>& resume) {
    std::unique_lock guard(mutex_);
    wake_.wait_for(guard, timeout, [&] { return closed_locally_.load() || !inbox_.empty() || ended_; });
    if (closed_locally_.load()) {
      throw ConnectionError("WebSocket connection was closed");
    }
    if (!inbox_.empty()) {
      WebSocketMessage out{WebSocketMessage::Kind::Text, std::move(inbox_.front())};
      inbox_.pop_front();
      const bool wake_reader = inbox_.size() < MAX_QUEUED && stalled.exchange(false);
      guard.unlock();
      if (wake_reader) {
        resume();
      }
      return out;
    }
    if (ended_) {
      if (peer_closed_) {
        return WebSocketMessage{WebSocketMessage::Kind::Closed, {}};
      }
      throw ConnectionError(error_);
    }
    return WebSocketMessage{WebSocketMessage::Kind::Timeout, {}};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> inbox_;
  bool ended_ = false;
  bool peer_closed_ = false;
  std::string error_;
  std::atomic<bool> closed_locally_{false};
};

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <bool Tls>
class BeastConnection final : public WebSocketConnection {
 public:
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<Tls, beast::ssl_stream<Lowest>, Lowest>;
  using Socket = websocket::stream<Next>;

  BeastConnection(const WebSocketAddress& address, std::string shown_url, const WebSocketOptions& options,
                  ssl::context* tls)
      : address_(address),
        shown_url_(std::move(shown_url)),
        options_(options),
        resolver_(ioc_),
        deadline_(ioc_),
        ws_(make_socket(tls)) {}

  ~BeastConnection() override {
    // An open stream gets its close handshake (bounded by the close time-out); a stream that
    // already ended has nothing left worth waiting for, and Beast may still be tearing it
    // down on its own timer.
    const bool graceful = !state_.ended();
    close();
    if (graceful) {
      std::unique_lock guard(io_mutex_);
      io_done_cv_.wait_for(guard, CLOSE_TIMEOUT + std::chrono::milliseconds(500), [this] { return io_done_; });
    }
    ioc_.stop();
    if (io_thread_.joinable()) {
      io_thread_.join();
    }
  }

  // Runs the connect phase on the connection's I/O thread and waits for its outcome.
  void open() {
    std::future<void> opened = connected_.get_future();
    // Queued before the thread runs the context, so that the context never starts out of work.
    asio::post(ioc_, [this] { start_connect(); });
    io_thread_ = std::thread([this] {
      ioc_.run();
      {
        std::lock_guard guard(io_mutex_);
        io_done_ = true;
      }
      io_done_cv_.notify_all();
    });
    // The deadline ends the connect phase from inside; the extra second only covers a stuck
    // I/O thread.
    if (opened.wait_for(options_.connect_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
      close();
      throw TimeoutError("WebSocket connect to " + shown_url_ + " timed out");
    }
    opened.get();
  }

  void send_text(std::string_view text) override {
    if (state_.closed_locally() || state_.ended()) {
      throw ConnectionError("WebSocket connection is not open");
    }
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    asio::post(ioc_, [this, message = std::string(text), done]() mutable {
      outbox_.push_back(Outgoing{std::move(message), std::move(done)});
      if (outbox_.size() == 1) {
        write_next();
      }
    });
    if (result.wait_for(SEND_TIMEOUT) != std::future_status::ready) {
      close();
      throw ConnectionError("WebSocket send timed out");
    }
    const std::string error = result.get();
    if (!error.empty()) {
      throw ConnectionError("WebSocket send failed: " + error);
    }
  }

  WebSocketMessage receive(std::chrono::milliseconds timeout) override {
    return state_.take(timeout, stalled_, [this] { asio::post(ioc_, [this] { read_next(); }); });
  }

  void close() override {
    if (state_.closed_locally()) {
      return;
    }
    state_.mark_closed_locally();
    asio::post(ioc_, [this] { start_close(); });
  }

  bool is_open() const override { return open_.load() && !state_.closed_locally(); }
  int64_t pongs_received() const override { return pongs_.load(); }

 private:
  struct Outgoing {
    std::string text;
    std::shared_ptr<std::promise<std::string>> done;
  };

  Socket make_socket(ssl::context* tls) {
    if constexpr (Tls) {
      return Socket(ioc_, *tls);
    } else {
      (void)tls;
      return Socket(ioc_);
    }
  }

  std::string clean(const std::string& text) const { return redact(text, options_.secrets); }

  void fail_connect(const std::string& what, const beast::error_code& ec) {
    if (connect_finished_) {
      return;
    }
    connect_finished_ = true;
    deadline_.cancel();
    work_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    const std::string where = "WebSocket connect to " + shown_url_;
    if (timed_out_) {
      connected_.set_exception(std::make_exception_ptr(TimeoutError(
          where + " timed out after " + std::to_string(options_.connect_timeout.count()) + " ms")));
    } else {
      connected_.set_exception(
          std::make_exception_ptr(ConnectionError(clean(where + " failed (" + what + "): " + ec.message()))));
    }
  }

  void start_connect() {
    deadline_.expires_after(options_.connect_timeout);
    deadline_.async_wait([this](const beast::error_code& ec) {
      if (ec || connect_finished_) {
        return;
      }
      timed_out_ = true;
      resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [this](const beast::error_code& ec, tcp::resolver::results_type results) {
                              on_resolved(ec, std::move(results));
                            });
  }

  void on_resolved(const beast::error_code& ec, tcp::resolver::results_type results) {
    if (ec || timed_out_) {
      fail_connect("name resolution", ec);
      return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      // A plain socket may only reach this machine, whatever the name resolved to.
      if (Tls || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      fail_connect("name resolution", asio::error::host_not_found);
      return;
    }
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [this](const beast::error_code& connect_ec, const tcp::endpoint&) { on_tcp(connect_ec); });
  }

  void on_tcp(const beast::error_code& ec) {
    if (ec || timed_out_) {
      fail_connect("connect", ec);
      return;
    }
    if constexpr (Tls) {
      SSL* handle = ws_.next_layer().native_handle();
      if (is_ip_literal(address_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(handle, address_.host.c_str());
        SSL_set1_host(handle, address_.host.c_str());
      }
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [this](const beast::error_code& tls_ec) { on_tls(tls_ec); });
    } else {
      upgrade();
    }
  }

  void on_tls(const beast::error_code& ec) {
    if (ec || timed_out_) {
      fail_connect("TLS handshake", ec);
      return;
    }
    upgrade();
  }

  void upgrade() {
    ws_.set_option(websocket::stream_base::decorator(
        [agent = options_.user_agent](websocket::request_type& request) { request.set(beast::http::field::user_agent, agent); }));
    ws_.read_message_max(options_.max_message_bytes);
    const bool default_port = address_.port == (Tls ? "443" : "80");
    const std::string host_header = (address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host) +
                                    (default_port ? "" : ":" + address_.port);
    ws_.async_handshake(host_header, address_.target, [this](const beast::error_code& ec) { on_upgraded(ec); });
  }

  void on_upgraded(const beast::error_code& ec) {
    if (ec || timed_out_) {
      fail_connect("WebSocket upgrade", ec);
      return;
    }
    connect_finished_ = true;
    deadline_.cancel();
    // From here on the WebSocket's own time-outs apply: close handshakes and keep-alive.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = CLOSE_TIMEOUT;
    if (options_.idle_ping.count() > 0) {
      // Beast pings after half the idle time and gives up after the whole of it.
      timeouts.idle_timeout = options_.idle_ping * 2;
      timeouts.keep_alive_pings = true;
    } else {
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
    }
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pongs_.fetch_add(1);
      }
    });
    open_.store(true);
    connected_.set_value();
    read_next();
  }

  void read_next() {
    if (reading_ || state_.ended()) {
      return;
    }
    if (!state_.room()) {
      stalled_.store(true);
      // The owner may have emptied the inbox between the check and the mark.
      if (!state_.room()) {
        return;
      }
      stalled_.store(false);
    }
    reading_ = true;
    ws_.async_read(buffer_, [this](const beast::error_code& ec, std::size_t) { on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    reading_ = false;
    if (ec) {
      open_.store(false);
      if (ec == websocket::error::closed) {
        state_.end(true, {});
        work_.reset();
      } else if (ec == websocket::error::message_too_big) {
        state_.end(false, "WebSocket message over " + std::to_string(options_.max_message_bytes) + " bytes refused");
        shut();
      } else {
        state_.end(false, clean("WebSocket connection lost: " + ec.message()));
        shut();
      }
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      state_.end(false, "WebSocket binary message refused");
      start_close();
      return;
    }
    state_.push(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    read_next();
  }

  void write_next() {
    if (outbox_.empty()) {
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front().text), [this](const beast::error_code& ec, std::size_t) {
      Outgoing sent = std::move(outbox_.front());
      outbox_.pop_front();
      sent.done->set_value(ec ? clean(ec.message()) : std::string());
      if (ec) {
        for (Outgoing& waiting : outbox_) {
          waiting.done->set_value(clean(ec.message()));
        }
        outbox_.clear();
        return;
      }
      write_next();
    });
  }

  void start_close() {
    if (closing_) {
      return;
    }
    closing_ = true;
    if (!connect_finished_) {
      // Still connecting: the deadline's path ends it.
      timed_out_ = false;
      resolver_.cancel();
      shut();
      return;
    }
    if (!ws_.is_open() || state_.ended()) {
      // Nothing to say goodbye to: the stream already ended.
      shut();
      return;
    }
    ws_.async_close(websocket::close_code::normal, [this](const beast::error_code&) { shut(); });
  }

  void shut() {
    open_.store(false);
    work_.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  const WebSocketAddress address_;
  const std::string shown_url_;
  const WebSocketOptions options_;

  asio::io_context ioc_;
  // Keeps the context running while the reader waits for room in the inbox (no operation is
  // pending then); released once the stream has ended.
  asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(ioc_)};
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  Socket ws_;
  std::thread io_thread_;
  std::mutex io_mutex_;
  std::condition_variable io_done_cv_;
  bool io_done_ = false;  // under io_mutex_

  // I/O thread only.
  std::promise<void> connected_;
  bool connect_finished_ = false;
  bool timed_out_ = false;
  bool reading_ = false;
  bool closing_ = false;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outbox_;

  // Any thread.
  ConnectionState state_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> open_{false};
  std::atomic<int64_t> pongs_{0};
};

}  // namespace

// ---- addresses --------------------------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") {
    return true;
  }
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

WebSocketAddress parse_websocket_address(std::string_view url) {
  const std::string shown = redacted_url(url);
  const std::string_view text = trim_spaces_and_newlines(url);
  WebSocketAddress out;
  std::string_view rest;
  const std::string scheme_part = lower(text.substr(0, std::min<std::size_t>(text.size(), 6)));
  if (scheme_part.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = text.substr(6);
  } else if (scheme_part.rfind("ws://", 0) == 0) {
    rest = text.substr(5);
  } else {
    throw ValueError("WebSocket address must begin with wss:// (ws:// only to this machine): " + shown);
  }
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string target = path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
  if (const std::size_t hash = target.find('#'); hash != std::string::npos) {
    target.erase(hash);
  }
  if (target.empty() || target.front() != '/') {
    target.insert(target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos) {
    throw ValueError("WebSocket address may not carry user credentials: " + shown);
  }
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw ValueError("WebSocket address has a malformed host: " + shown);
    }
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        throw ValueError("WebSocket address has a malformed host: " + shown);
      }
      out.port = std::string(after.substr(1));
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      out.port = std::string(authority.substr(colon + 1));
    }
  }
  if (out.host.empty() || out.host.find_first_of(" \t\r\n") != std::string::npos) {
    throw ValueError("WebSocket address has no host: " + shown);
  }
  if (out.port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else if (out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
             std::stoi(out.port) < 1 || std::stoi(out.port) > 65535) {
    throw ValueError("WebSocket address has a malformed port: " + shown);
  }
  if (target.find_first_of(" \t\r\n") != std::string::npos) {
    throw ValueError("WebSocket address may not contain blanks or line breaks: " + shown);
  }
  if (!out.tls && !is_loopback_host(out.host)) {
    throw ValueError("Unencrypted WebSocket (ws://) is allowed only to this machine; use wss://: " + shown);
  }
  out.target = std::move(target);
  return out;
}

// ---- the client -------------------------------------------------------------------------------

BeastWebSocketClient::BeastWebSocketClient(BeastWebSocketClientConfig config) : config_(std::move(config)) {}

std::unique_ptr<WebSocketConnection> BeastWebSocketClient::connect(const std::string& url,
                                                                   const WebSocketOptions& options) {
  const WebSocketAddress address = parse_websocket_address(url);
  std::vector<std::string> secrets = options.secrets;
  for (auto& value : secret_query_values(url)) {
    secrets.push_back(std::move(value));
  }
  WebSocketOptions effective = options;
  effective.secrets = secrets;
  const std::string shown = redact(redacted_url(url, secrets), secrets);
  if (!address.tls) {
    auto connection = std::make_unique<BeastConnection<false>>(address, shown, effective, nullptr);
    connection->open();
    return connection;
  }
  // One context per connection: it holds the trust store, which a changed bundle setting may
  // replace between connections.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  if (config_.ca_bundle) {
    context->load_verify_file(*config_.ca_bundle, ec);
    if (ec) {
      throw ConnectionError("WebSocket CA bundle could not be read: " + ec.message());
    }
  } else {
    context->set_default_verify_paths(ec);
    if (ec) {
      throw ConnectionError("WebSocket system trust store could not be read: " + ec.message());
    }
  }
  context->set_verify_mode(ssl::verify_peer);

  // The connection keeps its context alive for as long as it lives.
  class WithContext final : public WebSocketConnection {
   public:
    WithContext(std::shared_ptr<ssl::context> context, const WebSocketAddress& address, const std::string& shown,
                const WebSocketOptions& options)
        : context_(std::move(context)), inner_(address, shown, options, context_.get()) {}
    void open() { inner_.open(); }
    void send_text(std::string_view text) override { inner_.send_text(text); }
    WebSocketMessage receive(std::chrono::milliseconds timeout) override { return inner_.receive(timeout); }
    void close() override { inner_.close(); }
    bool is_open() const override { return inner_.is_open(); }
    int64_t pongs_received() const override { return inner_.pongs_received(); }

   private:
    std::shared_ptr<ssl::context> context_;
    BeastConnection<true> inner_;
  };
  auto connection = std::make_unique<WithContext>(std::move(context), address, shown, effective);
  connection->open();
  return connection;
}

std::unique_ptr<WebSocketClient> make_websocket_client(const EnvStore& env) {
  BeastWebSocketClientConfig config;
  if (auto bundle = env.get("TAVRIN_CA_BUNDLE")) {
    const std::string_view path = trim_spaces_and_newlines(*bundle);
    if (!path.empty()) {
      config.ca_bundle = std::string(path);
    }
  }
  return std::make_unique<BeastWebSocketClient>(std::move(config));
}

}  // namespace tavrin
