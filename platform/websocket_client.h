// The WebSocket client every outside data stream goes through (the launchpad's trade stream,
// the on-chain token stream).
//
// `WebSocketClient` opens connections; `WebSocketConnection` is one open socket. Components take
// the interfaces (tests hand them clients aimed at loopback fakes); `BeastWebSocketClient` is
// the real one. Only two kinds of address are spoken: "wss://" to any host, with the peer's
// certificate verified (against the configured CA bundle when there is one, else the system
// store), the server name sent and the host name checked against the certificate; and "ws://"
// to a loopback host only (127.0.0.0/8, ::1, "localhost"), for tests. Anything else is refused
// before a byte is sent.
//
// A connection receives text messages up to a stated size (a larger one, or a binary one, ends
// the connection with an error), answers the peer's pings, and pings an idle peer itself so that
// a dead connection is noticed. `receive` waits for the next message with a time-out and keeps
// the connection usable when the time-out passes. `close` may be called from any thread, also
// while another thread waits in `receive`: the waiting call then fails as a lost connection.
//
// Failures are exceptions of fixed kinds: `TimeoutError` (the connect phase ran out of time),
// `ConnectionError` (refused, reset, TLS and handshake failures, a message over the size
// limit, a connection closed by `close`), `ValueError` (an address that is not allowed). Their
// texts never carry the caller's secrets nor secret-looking query values of the address.
//
// Thread-safety: a client may open connections from any thread. A connection's `send_text` and
// `receive` are meant for one owning thread (each is also safe against the other); `close`,
// `is_open` and the counters may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_store.h"

namespace tavrin {

struct WebSocketOptions {
  // Name resolution, TCP connect, TLS handshake and the upgrade together.
  std::chrono::milliseconds connect_timeout{10000};
  // Largest text message accepted.
  std::size_t max_message_bytes = 1024 * 1024;
  // After this long without anything from the peer a ping is sent; when nothing comes back
  // within the same time again the connection counts as lost. Zero: no keep-alive pings.
  std::chrono::milliseconds idle_ping{20000};
  std::string user_agent = "Tavrin/2.0";
  // Values to keep out of error texts besides the address's secret-looking query values.
  std::vector<std::string> secrets;
};

// What one `receive` got.
struct WebSocketMessage {
  enum class Kind {
    Text,     // a text message in `text`
    Timeout,  // nothing arrived in time; the connection stays open
    Closed,   // the peer closed the connection cleanly
  };
  Kind kind = Kind::Timeout;
  std::string text;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Sends one text message. Raises ConnectionError when the connection is gone.
  virtual void send_text(std::string_view text) = 0;
  // The next message, waiting up to `timeout`. Raises ConnectionError on a lost connection,
  // an oversized or binary message, or after `close`.
  virtual WebSocketMessage receive(std::chrono::milliseconds timeout) = 0;
  // Closes the connection (a close frame, then the socket); never raises, safe to repeat and
  // to call from any thread.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Pongs received (answers to our keep-alive pings).
  virtual int64_t pongs_received() const = 0;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;
  // Opens a connection to a "wss://" address, or to a "ws://" loopback address.
  virtual std::unique_ptr<WebSocketConnection> connect(const std::string& url, const WebSocketOptions& options) = 0;
};

struct BeastWebSocketClientConfig {
  // PEM bundle of trusted CAs; none means the system store.
  std::optional<std::string> ca_bundle;
};

class BeastWebSocketClient final : public WebSocketClient {
 public:
  explicit BeastWebSocketClient(BeastWebSocketClientConfig config = {});
  std::unique_ptr<WebSocketConnection> connect(const std::string& url, const WebSocketOptions& options) override;

 private:
  BeastWebSocketClientConfig config_;
};

// A client configured from the environment: the CA bundle named by TAVRIN_CA_BUNDLE when set
// and not blank, else the system store.
std::unique_ptr<WebSocketClient> make_websocket_client(const EnvStore& env);

// The parts of a WebSocket address.
struct WebSocketAddress {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // given, else "443" / "80"
  std::string target;  // path and query, "/" at least
};

// Parses and checks an address: "wss://" anywhere, "ws://" only to a loopback host. Raises
// ValueError naming what is wrong (the address redacted).
WebSocketAddress parse_websocket_address(std::string_view url);

// Whether `host` names this machine: "localhost", an IPv4 address in 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tavrin
