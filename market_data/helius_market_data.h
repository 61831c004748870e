// `HeliusMarketData`: the optional, read-only Helius Parsed Streams client of the market
// service.
//
// Once the user turns it on (TAVRIN_HELIUS_STREAM_ENABLED and HELIUS_API_KEY), its thread
// "helius-token-data" keeps one socket to the stream (TAVRIN_HELIUS_WS_URL), subscribes to the
// transactions of the few tokens that matter now (held positions first, at most
// TAVRIN_HELIUS_MAX_TOKENS), one subscription in flight at a time, decodes their bonding-curve
// and PumpSwap trades (helius_events.h), hands each verified trade to the market service, which
// turns it into a validated USD quote, and builds one-minute USD candles from the accepted
// trades. Those minutes are stored in "helius_live_cache.sqlite3" and laid over the shared
// candle series. A minute seals only when the subscription covered all of it: coverage starts
// at the first whole minute after an acknowledgement and every reconnect starts it anew, so a
// partly seen minute never replaces provider history. Notifications are metered by a daily
// allowance (TAVRIN_HELIUS_DAILY_MESSAGES) reserved in chunks of 128 in the cache's `usage`.
//
// Thread-safety:
//   * The stream thread owns the connection and does all sending and receiving, outside every
//     lock. `reconfigure` and `stop` close the socket from other threads: the socket is shared
//     under `socket_mutex_` (a leaf) and closed outside it; a closed socket fails the thread's
//     receive, and the reconnect request is a flag the thread reads at every pass, so a
//     reconfiguration is never lost, also when it lands while a connection is being opened.
//   * `lock_` (re-entrant) guards the minute rows, revisions, coverage, the dirty set, the
//     allowance grant, the cache connection (used only under it: the cache's disk work runs
//     under this lock by design, with a 50 ms busy time-out), the subscription maps, the
//     counters and texts.
//   * Lock order (platform/lock_order.h): the market lock may be held while `lock_` is taken
//     (the candle series calls `merge` and `revision`), never the reverse. The client reads the
//     market (`desired`, the candle role, the trade hand-over, the token's source fields) only
//     with `lock_` released: what an acknowledgement or a trade needs of the market is worked
//     out before `lock_` is taken, or done after it is let go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "market_data/candle_series.h"
#include "market_data/market_interfaces.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "platform/websocket_client.h"
#include "trading_core/models.h"

namespace SQLite {
class Database;
}

namespace tavrin {

class LiveMarket;

inline constexpr std::string_view HELIUS_CACHE_FILE = "helius_live_cache.sqlite3";
inline constexpr std::string_view HELIUS_PROVIDER = "Helius Parsed Streams";
inline constexpr std::string_view HELIUS_COVERAGE_TEXT =
    "Covers only SOL-quoted trades on the launchpad's bonding curve and on PumpSwap; historical candles "
    "come from the existing history provider.";

// What the stream client reads of the market service and hands to it. Calls ending in
// `_locked` run with `market_lock()` held; the others take it themselves when they need it.
class HeliusMarket {
 public:
  virtual ~HeliusMarket() = default;
  virtual std::recursive_mutex& market_lock() = 0;
  virtual bool running() const = 0;
  virtual bool services_paused() const = 0;
  // The watched mints, each group in any order (expired watches and leases left out).
  struct Interest {
    std::vector<std::string> positions;
    std::vector<std::string> charts;
    std::vector<std::string> analyses;
    std::vector<std::string> priority_rows;
    std::vector<std::string> leases;
  };
  virtual Interest interest_locked(double now_s) = 0;
  // The token's registered pair address, if any.
  virtual std::optional<std::string> pair_locked(const std::string& mint) = 0;
  // Writes the token's `helius_timestamp_source` and `helius_amount_source`.
  virtual void note_trade_sources_locked(const std::string& mint, const std::string& timestamp_source,
                                         const std::string& amount_source) = 0;
  virtual std::string candle_role(const std::string& mint) = 0;
  // Queues the mint's provider history with its candle role.
  virtual void request_history(const std::string& mint, const std::string& role) = 0;
  // The market service's trade hand-over; true when the trade became the token's quote. It
  // marks the event with `waiting_usd`, `validation_reason`, `price_usd` and `sol_usd`.
  virtual bool apply_helius_trade(Json& event) = 0;
};

// The market service as `HeliusMarket`.
std::unique_ptr<HeliusMarket> live_market_port(LiveMarket& market);

// `integer_env`: the text (the default when unset) as a whole number clamped to low..high; a
// text that is not a whole number yields the default unclamped.
int64_t integer_env(const EnvStore& env, std::string_view name, int64_t fallback, int64_t low, int64_t high);

// The socket address for the stream's base address and key ("api-key", URL-encoded).
std::string helius_socket_url(std::string_view base, std::string_view key);

// "Helius subscription rejected ..." for a provider error object, with the secrets of `env`,
// URLs and labelled values removed, and a hint.
std::string subscription_rejection(const Json& error, const EnvStore& env);

// Wider candles from one-minute bars, taken in time order: groups of `seconds` (a multiple of
// 60) starting at multiples of the width, with the first open, highest high, lowest low, last
// close and summed volume. With `completed`, a group is kept only when it has ended at `now_ms`
// and holds every one of its minutes. This is the one grouping of minutes into wider candles:
// the shared candle series, the provider candle history and the stream all use it. A width of
// one minute without `completed` gives one-minute bars back as they are.
std::vector<Candle> aggregate(std::span<const Candle> bars, int64_t seconds, bool completed, int64_t now_ms);

struct HeliusMarketDataOptions {
  HeliusMarketDataOptions(HeliusMarket& market, const Clock& clock, EnvStore& env,
                          std::shared_ptr<WebSocketClient> client, std::filesystem::path cache_file)
      : market(&market), clock(clock), env(env), client(std::move(client)), cache_file(std::move(cache_file)) {}
  // The same over a market port the client keeps.
  HeliusMarketDataOptions(std::unique_ptr<HeliusMarket> owned, const Clock& clock, EnvStore& env,
                          std::shared_ptr<WebSocketClient> client, std::filesystem::path cache_file)
      : market(owned.get()),
        owned_market(std::move(owned)),
        clock(clock),
        env(env),
        client(std::move(client)),
        cache_file(std::move(cache_file)) {}
  HeliusMarket* market;
  std::unique_ptr<HeliusMarket> owned_market;
  const Clock& clock;
  EnvStore& env;
  std::shared_ptr<WebSocketClient> client;
  std::filesystem::path cache_file;
  // Pauses of the loop (1 s idle, 5 s without allowance, the back-off, the 1 s receive) are
  // multiplied by this; tests shorten them. The rules' own times follow the clock.
  double pause_scale = 1.0;
};

class HeliusMarketData final : public HeliusCandleOverlay {
 public:
  explicit HeliusMarketData(HeliusMarketDataOptions options);
  ~HeliusMarketData() override;
  HeliusMarketData(const HeliusMarketData&) = delete;
  HeliusMarketData& operator=(const HeliusMarketData&) = delete;

  // ---- settings, read anew at every call ----
  bool enabled() const override;
  bool configured() const;
  int64_t maximum() const;
  int64_t limit() const;

  // ---- operations ----
  void start() override;
  void stop() override;
  // Drops the rest of the grant, asks for a reconnect and closes the socket (any thread).
  void reconfigure();
  Json allowance();
  // mint -> registered pair of the tokens to subscribe now; updates `positions_over_cap`.
  std::vector<std::pair<std::string, std::optional<std::string>>> desired();
  // The bonding-curve address of the mint, then the pair when valid and different. Raises
  // ValueError for a mint that is not a public key.
  std::vector<std::string> addresses(const std::string& mint, const std::optional<std::string>& pair);
  Json snapshot();
  int64_t revision(const std::string& mint) const override;
  std::vector<Candle> merge(const std::string& mint, const std::vector<Candle>& bars, const ObservedAt& observed_at,
                            int64_t now_ms) override;
  // The active subscriptions: mint -> subscription id.
  std::map<std::string, int64_t> active() const;

  // ---- one connection's steps, for the thread and for tests that drive them ----
  // The subscription sync of one pass; sends over `connection`.
  void _sync(WebSocketConnection& connection);
  // One received frame.
  void _handle(WebSocketConnection& connection, const std::string& text);
  // Seals ended, covered minutes and writes the cache (at most every 2 s).
  void _seal(int64_t now_ms);
  void _flush();
  // Forgets the connection's subscriptions and coverage (what leaving a connection does).
  void _disconnected();

 private:
  struct Row {
    double o = 0, h = 0, l = 0, c = 0, v = 0;
    int64_t first = 0, last = 0;
    std::string pool;
    bool sealed = false;
  };
  struct MintRows {
    std::map<int64_t, Row> rows;
    std::deque<int64_t> order;  // minute starts in insertion order
  };
  struct Active {
    int64_t id = 0;
    std::vector<std::string> addresses;
  };
  struct Pending {
    std::string mint;
    std::vector<std::string> addresses;
    double sent = 0;
  };

  void run();
  void stream_loop();
  void connection_pass_loop(WebSocketConnection& connection, double& delay);
  bool wait_for(double seconds);  // false when stopped
  void send(WebSocketConnection& connection, const Json& request);
  int64_t next_request_id_locked();
  std::set<std::string> desired_set();

  bool charge_locked();
  std::string today() const;
  SQLite::Database& db_locked();
  void append_locked(const std::string& mint, const Json& trade);
  void load_locked(const std::string& mint);
  void keep_mint_limit_locked(const std::string& keep);
  void seal_locked(int64_t now_ms);
  void flush_locked(bool force);
  void raise_coverage_locked(const std::string& mint, int64_t start);

  std::unique_ptr<HeliusMarket> owned_market_;
  HeliusMarket& market_;
  const Clock& clock_;
  EnvStore& env_;
  const std::shared_ptr<WebSocketClient> client_;
  const std::filesystem::path cache_file_;
  const double pause_scale_;

  // The thread and its signals. `thread_mutex_` guards the thread object (held while it is
  // joined); `run_state_mutex_` (a leaf) guards whether a thread runs and whether a start came
  // while it did, which the ending thread reads without `thread_mutex_`.
  std::mutex thread_mutex_;
  std::thread thread_;
  std::mutex run_state_mutex_;
  bool thread_running_ = false;
  bool restart_requested_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reconnect_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;

  // The open socket (a leaf lock; closed outside it).
  std::mutex socket_mutex_;
  std::shared_ptr<WebSocketConnection> socket_;

  // Bonding-curve addresses already derived (mint -> address); a cache of pure results.
  std::mutex pda_mutex_;
  std::unordered_map<std::string, std::string> bonding_curves_;

  // State below is guarded by lock_.
  mutable std::recursive_mutex lock_;
  bool connected_ = false;
  std::string error_;
  int64_t messages_ = 0;
  int64_t trades_ = 0;
  std::optional<int64_t> last_trade_;
  std::optional<int64_t> last_message_;
  std::map<std::string, Active> active_;
  std::map<int64_t, Pending> pending_;
  std::map<int64_t, double> unsubscribing_;
  int64_t next_id_ = 0;
  std::optional<std::size_t> subscription_cap_;
  double capacity_retry_at_ = 0;
  std::map<std::string, int64_t> coverage_;
  std::unordered_map<std::string, MintRows> rows_;
  std::deque<std::string> row_mints_;  // mints of rows_ in insertion order
  std::unordered_map<std::string, int64_t> revision_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seen_order_;
  std::set<std::pair<std::string, int64_t>> dirty_;
  double last_flush_ = 0;
  double last_prune_ = 0;
  std::unique_ptr<SQLite::Database> db_;
  int64_t remaining_ = 0;
  std::string reserved_day_;
  int64_t waiting_usd_ = 0;
  int64_t rejected_ = 0;
  std::string timestamp_source_;
  std::optional<int64_t> last_slot_;
  int64_t excess_positions_ = 0;
};

// The client for the market service, wired to it through `live_market_port`; also installs
// the trade re-check (`usd_price_evidence`) the market's hand-over needs.
std::unique_ptr<HeliusMarketData> make_helius_market_data(LiveMarket& market, const Clock& clock, EnvStore& env,
                                                          std::shared_ptr<WebSocketClient> client,
                                                          const std::filesystem::path& cache_file);

}  // namespace tavrin
