// `PumpStream`: the market service's connection to the launchpad's data socket.
//
// Without cost the socket announces new launchpad tokens and migrations to a pool; these are
// registered like any discovered token. With the user's key and the trade-stream switch on it
// also delivers the buys and sells of subscribed mints, metered by the provider: every
// delivered trade counts one event in the stream allowance (`StreamAllowance`) before it is
// handled, and the subscriptions follow a plan (held positions first, then charts and reviews,
// then a small observation cohort) that shrinks to the held positions once the day's optional
// allowance is spent.
//
// The socket loop connects (wss://, the key added once as "api-key"), subscribes to new tokens
// and migrations, reconciles the trade subscriptions every 0.5 s, receives with a 1 s time-out
// and hands each message to `handle`. It reconnects 3 s after a failure and at once after a
// clean close by the peer. Trades feed the per-mint trade stats, the minute flow of the token
// record and, through registration, the token's price (the quote validator decides); the
// connection, counters and texts go into the service's `TradeStreamStatus`. Secrets never
// reach a status text: the key is replaced by "[redacted]" in connection errors, and provider
// replies are redacted before they are kept.
//
// Thread-safety: only the socket thread runs `run`, `handle`, `sync_subscriptions` and
// `desired_subscriptions`; it changes the subscription set and the per-mint counts under the
// market lock and never holds that lock across a send, a receive or the allowance. `close` may
// be called from any thread (the stop of market services); the loop then treats the failed
// receive as a lost connection. `status` may be called from any thread. Lock order:
// platform/lock_order.h (the market lock; the allowance's lock is never taken under it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/websocket_client.h"

namespace tavrin {

class LiveMarket;
class LoopSignal;
class EnvStore;
class Clock;

inline constexpr std::chrono::milliseconds PUMP_CONNECT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds PUMP_RECEIVE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds PUMP_SYNC_INTERVAL{500};
inline constexpr std::chrono::milliseconds PUMP_RETRY_WAIT{3000};
inline constexpr std::chrono::milliseconds PUMP_PAUSE_SLEEP{250};
// Larger messages than any the stream sends; a bigger one ends the connection.
inline constexpr std::size_t PUMP_MAX_MESSAGE_BYTES = 256 * 1024;
inline constexpr std::size_t STREAM_TEXT_LIMIT = 240;
inline constexpr int64_t TRADE_RECEIVING_MS = 15000;
inline constexpr std::string_view PUMP_DEX_LABEL = "pumpfun";

// A mint the stream may register or subscribe: base58 text of exactly 32 bytes.
bool is_stream_mint(std::string_view text);

// The reserve price of a launchpad message in SOL per token, 0.0 when it has none.
double pump_reserve_price(const Json& message);

// The socket address for a configured base address and key: every "api-key" parameter (any
// case) is removed, the others keep their order and values (blank ones too), and "api-key" with
// the key is appended; the query is form-encoded again. Without a key the address is unchanged.
std::string pump_socket_url(std::string_view base, std::string_view key);

// A provider reply made safe to keep: the values of the secret variables replaced (those set
// in `env`), then labelled values (api key, token, secret, private key), then every run of 60
// or more key-like characters, each by "[redacted]".
std::string redact_provider_text(std::string_view text, const EnvStore& env);

class PumpStream {
 public:
  PumpStream(LiveMarket& market, std::shared_ptr<WebSocketClient> client);
  PumpStream(const PumpStream&) = delete;
  PumpStream& operator=(const PumpStream&) = delete;

  // The socket thread's body; returns when the service shuts down.
  void run(LoopSignal& signal);
  // Handles one message; raises on failures that the loop counts.
  void handle(const std::string& text);
  // The mints to subscribe (with the side effects on the observation cohort and the priority
  // mints); `now_s` in epoch seconds, the clock when absent.
  std::set<std::string, std::less<>> desired_subscriptions(std::optional<double> now_s = std::nullopt);
  // Brings the socket's trade subscriptions to the desired set; a failed send raises.
  void sync_subscriptions();
  // The trade stream status for the connections panel and the market health.
  Json status();
  // Closes the socket, if one is open (any thread).
  void close();

  // The status text of the stream (first match of the rules).
  static std::string status_text(bool provider_error, bool enabled, bool key_configured, int64_t last_trade_at,
                                 int64_t now_ms, bool connected);

 private:
  std::string key() const;
  bool trade_stream_enabled() const;
  void send(const Json& message);
  void handle_trade(const Json& message, const std::string& kind, const std::string& mint);
  void handle_launch(const Json& message, const std::string& kind, const std::string& mint);
  void provider_reply(const Json& message);
  // A malformed mint from the stream: one market event per mint.
  void refuse_mint(const std::string& mint);
  void report_cohort_failure(const std::exception& error);

  LiveMarket& market_;
  const std::shared_ptr<WebSocketClient> client_;

  // The open socket; replaced by the socket thread, closed by any thread.
  mutable std::mutex socket_mutex_;
  std::shared_ptr<WebSocketConnection> socket_;
  std::atomic<bool> close_requested_{false};

  // Socket thread only.
  std::set<std::string, std::less<>> refused_mints_;
  int64_t cohort_failure_logged_ms_ = 0;
  std::atomic<int64_t> cohort_failures_{0};
};

}  // namespace tavrin
