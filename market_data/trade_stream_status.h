// `TradeStreamStatus`: the state of the market service's PumpPortal trade stream that the rest
// of the backend reads. The socket's connection flag, its last message time and error text;
// the stream counters and the provider's last reply; the subscribed mints and the per-mint
// stream counts; and the per-mint trade stats (recent observed trades, which the Helius intake
// fills as well). `LiveMarket` owns one; the socket thread is its writer, the chart stream, the
// engine's adapter, the Scout and the market health read it.
//
// Thread-safety: the connection, counters, texts, subscriptions and per-mint counts are each
// self-synchronised (atomics and `Guarded` values, read and replaced whole): any thread, no
// lock needed. The trade stats are guarded by the market lock (`LiveMarket::lock`), which the
// service owns and hands in, since the Scout and the recording step read them together with
// the registry; the `_locked` operations need it held, and no reference they give is kept
// across its release (a discovery reset drops the stats of the mints it does not keep). Lock
// order: platform/lock_order.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "market_data/guarded.h"
#include "market_data/market_interfaces.h"
#include "platform/json.h"

namespace tavrin {

// How recent a token's last streamed trade must be for the stream to count as live for it, ms.
inline constexpr int64_t STREAM_FRESH_MS = 3000;

// A copy of the stream's counters and texts.
struct StreamCounters {
  bool connected = false;
  int64_t last_message_at = 0;  // ms
  std::string last_error;
  int64_t messages = 0;
  int64_t last_trade_at = 0;  // ms
  int64_t trade_events = 0;
  std::string stream_error;
  std::string provider_reply;
  int64_t provider_reply_at = 0;  // ms
  int64_t parse_errors = 0;
  int64_t unhandled = 0;
};

class TradeStreamStatus {
 public:
  using MintSet = std::set<std::string, std::less<>>;
  using KeptMint = std::function<bool(const std::string& mint)>;

  TradeStreamStatus() = default;
  TradeStreamStatus(const TradeStreamStatus&) = delete;
  TradeStreamStatus& operator=(const TradeStreamStatus&) = delete;

  // ---- the socket connection -----------------------------------------------------------------

  bool connected() const { return connected_.load(); }
  // Set by the socket thread on a connect; cleared by it on a loss, and by the stop of market
  // services (which closes the socket).
  void set_connected(bool connected) { connected_.store(connected); }
  // The text of the last connection failure, or why the socket does not run.
  std::string last_error() const { return last_error_.get(); }
  void set_last_error(std::string text) { last_error_.set(std::move(text)); }
  // A discovery failure shown in the same text; with `unless_connected` it is dropped while
  // the socket is up (its own text stays).
  void show_feed_failure(const std::string& text, bool unless_connected);

  // ---- what the socket thread counts ---------------------------------------------------------

  // A message received at `at_ms`.
  void message_received(int64_t at_ms);
  // A trade message handled at `at_ms`.
  void trade_message(int64_t at_ms);
  void parse_error() { parse_errors_.fetch_add(1); }
  void unhandled_message() { unhandled_.fetch_add(1); }
  // The provider's last textual reply (already redacted and cut) and its time.
  void provider_reply(std::string text, int64_t at_ms);
  void set_stream_error(std::string text) { stream_error_.set(std::move(text)); }
  // Whether any trade message was handled in this process.
  bool trades_seen() const { return trade_events_.load() > 0; }
  StreamCounters counters() const;

  // ---- subscriptions and per-mint counts -----------------------------------------------------

  MintSet subscriptions() const { return subscriptions_.get(); }
  bool subscribed(std::string_view mint) const { return subscriptions_.get().contains(mint); }
  void set_subscriptions(MintSet mints) { subscriptions_.set(std::move(mints)); }
  // mint -> {events, last_trade_at, price_updates}.
  Json token_counts() const { return token_counts_.get(); }
  void set_token_counts(Json counts) { token_counts_.set(std::move(counts)); }
  // One stream trade of the mint at `at_ms`: `events` + 1 and `last_trade_at`.
  void count_trade(const std::string& mint, int64_t at_ms);
  // One of the mint's stream trades set its USD price: `price_updates` + 1.
  void count_price_update(const std::string& mint);
  // The ms of the mint's last stream trade; 0 without one.
  Json last_trade_at(std::string_view mint) const;

  // ---- trade stats, under the market lock ---------------------------------------------------

  // The mint's stats, created empty at the first use.
  TradeStats& stats_locked(const std::string& mint) { return stats_[mint]; }
  // The mint's stats, or null before its first observed trade.
  const TradeStats* find_stats_locked(const std::string& mint) const;
  // Drops the stats of every mint that `kept` refuses.
  void keep_only_locked(const KeptMint& kept);

 private:
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> last_message_at_{0};
  Guarded<std::string> last_error_{"Waiting for WebSocket connection"};
  std::atomic<int64_t> messages_{0};
  std::atomic<int64_t> last_trade_at_{0};
  std::atomic<int64_t> trade_events_{0};
  Guarded<std::string> stream_error_;
  Guarded<std::string> provider_reply_;
  std::atomic<int64_t> provider_reply_at_{0};
  std::atomic<int64_t> parse_errors_{0};
  std::atomic<int64_t> unhandled_{0};
  Guarded<MintSet> subscriptions_;
  Guarded<Json> token_counts_{Json::object()};

  // Guarded by the market lock.
  std::unordered_map<std::string, TradeStats> stats_;
};

}  // namespace tavrin
