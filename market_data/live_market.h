// `LiveMarket`: the backend's one market-data service. The web application builds exactly one
// and hands it to the engine, the paper market, the previews and its routes; all of them read
// token data from it.
//
// The service is a facade over components, each with its own state: the token registry
// (`MarketRegistry`: records, generations, research queue, market events, registration,
// resets, search, status texts), the fetcher of the public APIs (`MarketFetcher`), the watches
// (`MarketWatches`: held, charted, analysed and observed mints, the priority set, the candle
// roles and the order of the priority polling) and the trade stream's status
// (`TradeStreamStatus`: connection, counters, subscriptions, per-mint trade stats) and the
// quote recorder (`QuoteRecorder`: the quote validator, the price store, the price histories
// and observed candle buffers, the audit marks, the quote revision and the hydrated mints).
// The public discovery feeds and the top-30 snapshot are `DiscoveryFeeds` (dex_discovery.h),
// the Scout's screening and candidate selection `ScoutScreener` (scout_screening.h). `start`
// starts the service's background threads; the PumpPortal socket loop is one of the hook
// points below.
//
// Thread-safety:
//   * `lock` (re-entrant) is the market lock. The service owns it and hands it to its
//     components, which are guarded by it: the registry and every record in it, the market
//     events, the research queue; the watches; the trade stream's per-mint trade stats; the
//     recorder's validator, histories, candle buffers, audit marks, quote revision and
//     hydrated mints; changes of the discovery generation and its start time; the feeds'
//     cursors and the top-30 snapshot; and here the candle snapshots' cache and revisions.
//     Not guarded by it: the rest of the trade stream status (connection, counters, texts,
//     subscriptions; self-synchronised, written by the socket thread), the price store (its
//     own lock), the SOL/USD cache, the running and paused flags, the quote fetch failures
//     and their text, the feed counts and the last feed poll time (each self-synchronised).
//   * Records leave the lock as copies (`token_copy`, `tokens_copy`, `history_for`), never as
//     references; nobody keeps a reference from `tokens_locked`, the recorder's `_locked`
//     reads or the trade stream's `stats_locked` across a release of `lock`, since a
//     discovery reset replaces them.
//   * Network calls never run under `lock`: copy what the call needs, release, fetch, take the
//     lock again and apply, and drop the result when the discovery generation moved on.
//   * Lock order: platform/lock_order.h (the market lock).
//   * `_remember` takes the lock itself; the quote recording hook and the Scout's discovery
//     check run with `lock` already held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "market_data/candle_series.h"
#include "market_data/dex_discovery.h"
#include "market_data/guarded.h"
#include "market_data/market_fetcher.h"
#include "market_data/market_interfaces.h"
#include "market_data/market_registry.h"
#include "market_data/market_watches.h"
#include "market_data/price_store.h"
#include "market_data/pump_stream.h"
#include "market_data/quote_recorder.h"
#include "market_data/scout_screening.h"
#include "market_data/trade_stream_status.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "trading_core/chart_signals.h"
#include "trading_core/quote_validation.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

// The wrapped-SOL mint; the text "SOL" (any case) names it in token look-ups.
inline constexpr std::string_view SOL_MINT = "So11111111111111111111111111111111111111112";
inline constexpr std::string_view PUMP_WS_DEFAULT_URL = "wss://pumpportal.fun/api/data";

class LiveMarket;
struct MarketCounts;

// What the service is built with. Every field has the real default.
struct LiveMarketOptions {
  // The service's clock, environment and client (all must outlive it) and its data folder
  // (the data root's "data" directory).
  LiveMarketOptions(const Clock& clock, EnvStore& env, HttpClient& http, std::filesystem::path data_dir)
      : clock(clock), env(env), http(http), data_dir(std::move(data_dir)) {}

  const Clock& clock;
  EnvStore& env;
  HttpClient& http;
  std::filesystem::path data_dir;
  std::string dexscreener_url;  // default: TAVRIN_DEXSCREENER_URL, else the public host
  // The observed price store; default: its default path in `data_dir`.
  std::unique_ptr<PriceStore> price_store;
  // Sub-objects; an absent one takes no part.
  std::unique_ptr<PriorityLists> volatile_watch;
  std::unique_ptr<StreamAllowance> stream_budget;
  std::unique_ptr<CandidateOutcomeStore> candidate_outcomes;
  std::unique_ptr<ObservationLeases> observation_watchlist;
  std::unique_ptr<CandleHistoryWorker> ohlcv;
  std::unique_ptr<HeliusStream> helius_data;
  // Builds `helius_data` over the finished service when no ready one is given (the stream
  // client reads and feeds the service it belongs to).
  std::function<std::unique_ptr<HeliusStream>(LiveMarket& market)> make_helius_data;
  // The client of the launchpad's data socket; without one there is no launchpad socket.
  std::shared_ptr<WebSocketClient> websocket_client;
};

// The body of a background thread; it returns when `LoopSignal::sleep_for` reports a stop.
using MarketLoop = std::function<void(LoopSignal&)>;

class LiveMarket : private RegistrationSteps,
                   private DiscoverySteps,
                   private ScoutSources,
                   private WatchSources,
                   private RecordingSteps {
 public:
  explicit LiveMarket(LiveMarketOptions options);
  // Stops and joins the background threads (at process exit; nothing else stops the service).
  ~LiveMarket();
  LiveMarket(const LiveMarket&) = delete;
  LiveMarket& operator=(const LiveMarket&) = delete;

  // ---- operations ----------------------------------------------------------------------

  // ---- the token registry (MarketRegistry) ---------------------------------------------

  // Registration, resets, research, search and status texts; see MarketRegistry.
  void _remember(TokenRecord record, std::optional<int64_t> generation = std::nullopt) {
    registry_.remember(std::move(record), generation);
  }
  std::size_t reset_discovery(const std::set<std::string, std::less<>>& protected_mints = {}) {
    return registry_.reset_discovery(protected_mints);
  }
  void research_next_batch() { registry_.research_next_batch(); }
  std::vector<TokenRecord> search(std::string_view query) { return registry_.search(query); }
  static bool _looks_like_mint(std::string_view text) { return MarketRegistry::looks_like_mint(text); }
  void set_status(std::string_view mint, std::string_view status) { registry_.set_status(mint, status); }

  std::optional<TokenRecord> token_copy(std::string_view mint) const { return registry_.token_copy(mint); }
  std::vector<TokenRecord> tokens_copy() const { return registry_.tokens_copy(); }
  std::vector<TokenRecord> tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const {
    return registry_.tokens_copy_if(keep);
  }
  void read_tokens(const std::function<void(const TokenRecord&)>& read) const { registry_.read_tokens(read); }
  void read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const {
    registry_.read_tokens_sliced(read);
  }
  // The newest `count` market events, oldest first.
  std::vector<Json> recent_events(std::size_t count = MAX_MARKET_EVENTS) const {
    return registry_.recent_events(count);
  }
  // Appends a market event and keeps the newest 200.
  void add_event(Json event) { registry_.add_event(std::move(event)); }

  int64_t discovery_generation() const { return registry_.discovery_generation(); }
  int64_t discovery_started_at() const { return registry_.discovery_started_at(); }
  const std::string& discovery_epoch() const { return registry_.discovery_epoch(); }

  // The token records; `lock` must be held, and no reference is kept across its release.
  TokenRegistry& tokens_locked() { return registry_.records_locked(); }
  const TokenRegistry& tokens_locked() const { return registry_.records_locked(); }

  MarketRegistry& registry() { return registry_; }
  const MarketRegistry& registry() const { return registry_; }

  // The PumpPortal trade stream's connection, counters, subscriptions and the per-mint trade
  // stats; see TradeStreamStatus.
  TradeStreamStatus& trade_stream() { return trade_stream_; }
  const TradeStreamStatus& trade_stream() const { return trade_stream_; }

  // The launchpad socket (PumpStream); absent without a WebSocket client.
  PumpStream* pump_stream() const { return pump_stream_.get(); }
  Json trade_stream_status() { return pump_stream_ ? pump_stream_->status() : Json(nullptr); }
  std::set<std::string, std::less<>> desired_trade_subscriptions(std::optional<double> now_s = std::nullopt) {
    return pump_stream_ ? pump_stream_->desired_subscriptions(now_s) : std::set<std::string, std::less<>>{};
  }
  void sync_trade_subscriptions() {
    if (pump_stream_) {
      pump_stream_->sync_subscriptions();
    }
  }
  void _handle_ws(const std::string& text) {
    if (pump_stream_) {
      pump_stream_->handle(text);
    }
  }
  static double _price_from_pump(const Json& message) { return pump_reserve_price(message); }
  // Closes the launchpad socket (the stop of market services); the loop reconnects once
  // services resume. Any thread.
  void close_pump_socket() {
    if (pump_stream_) {
      pump_stream_->close();
    }
  }
  // A copy of the mint's recent observed trades (the last 300 s, oldest first); takes `lock`.
  std::vector<ObservedTrade> recent_trades(const std::string& mint) const;

  // Starts the service's threads, once.
  void start();

  // The one HTTP GET of the service: User-Agent "Tavrin/2.0", 8 s time-out, the parsed JSON
  // reply. Raises on every failure.
  Json _fetch(const std::string& url) { return fetcher_.get(url); }

  // The settings getter; set by the web application right after construction, before
  // `start`, and never replaced.
  void set_settings_getter(SettingsGetter getter) { settings_getter_ = std::move(getter); }
  // The settings record, or an empty one while the getter is not set.
  SharedSettings& settings() const override;
  // A getter that calls the settings getter at each use (empty settings until it is set).
  SettingsGetter settings_getter_proxy() const;

  // The user's stop of market services: while paused the service's loops idle (the held
  // positions keep their quotes) and so does the candle history worker.
  void pause_services(bool paused);
  bool services_are_paused() const { return services_paused_.load(); }
  // Whether `start` ran.
  bool is_running() const { return running_.load(); }

  // The sub-objects the service was built with (LiveMarketOptions); null when absent. They
  // live as long as the service and are never replaced.
  PriorityLists* priority_lists() const override { return volatile_watch_.get(); }
  StreamAllowance* stream_allowance() const { return stream_budget_.get(); }
  CandidateOutcomeStore* candidate_outcome_store() const override { return candidate_outcomes_.get(); }
  const ObservationLeases* observation_leases() const override { return observation_watchlist_.get(); }
  CandleHistoryWorker* candle_history_worker() const { return ohlcv_.get(); }
  HeliusStream* helius_stream() const { return helius_data_.get(); }

  // Quality filters shown in the market health; no check reads them.
  struct QualityFilters {
    double min_market_cap = 10000.0;
    double min_liquidity = 25000.0;
    double min_volume_5m = 750.0;
    int64_t min_txns_5m = 4;
    double min_move_5m_pct = 0.1;
  };
  const QualityFilters& quality_filters() const { return quality_filters_; }

  // Labels of the threads `start` started, in start order: the thread's name, or for the
  // unnamed discovery and socket threads "discovery" and "pump-socket".
  std::vector<std::string> thread_names() const;

  // The DexScreener base address in use.
  const std::string& dexscreener_url() const { return fetcher_.dexscreener_url(); }
  const Clock& clock() const { return *clock_; }

  // ---- state ---------------------------------------------------------------------------

  // The market lock (see the thread-safety notes above).
  mutable std::recursive_mutex lock;

 private:
  // Declared ahead of the sub-objects and the registry so that the price store outlives them.
  QuoteRecorder recorder_;
  std::atomic<int64_t> quote_fetch_failures_{0};
  Guarded<std::string> quote_fetch_error_;

 public:
  // ==== Hook points =========================================================================
  // Seams to steps built elsewhere, set at assembly (by the service's own wiring, the web
  // application or a test) before the service uses them; an empty hook takes no part.

  // Scout verdict for the recording step's quality re-check (pass flag, reason).
  using QualityVerdict = tavrin::QualityVerdict;

  // The one quote recording step (mint, price, quote time ms); runs under `lock`.
  std::function<void(const std::string& mint, double price, int64_t quote_time_ms)> record_price_hook;
  // The Scout's discovery check on a registry record; runs under `lock`. Bound to the
  // screener at construction; tests replace or clear it to leave the Scout out.
  std::function<void(TokenRecord& record)> scout_discovery_check_hook;
  // The Scout's quality check and one-minute trade-flow refresh of a registry record; run
  // under `lock`. Bound to the screener at construction; tests may replace them.
  std::function<QualityVerdict(TokenRecord& record)> quality_check_hook;
  std::function<void(TokenRecord& record)> minute_flow_hook;
  // Price evidence of a decoded Helius trade at a SOL/USD price; raises when the amounts or
  // the conversion do not hold. Runs under `lock`. Without it no Helius trade prices a token.
  std::function<Json(const Json& event, double sol_usd)> usd_price_evidence_hook;
  // Background loops; a loop left empty is not started.
  MarketLoop held_position_quotes_loop;        // thread "held-position-quotes"
  MarketLoop market_history_maintenance_loop;  // thread "market-history-maintenance"
  MarketLoop discovery_loop;                   // the discovery thread (unnamed)
  MarketLoop pump_socket_loop;                 // the PumpPortal socket thread (unnamed); needs a socket client

  // The loops' shared stop signal.
  LoopSignal loop_signal;
  // ==== end of hook points ==================================================================

 private:
  void reject_mint(std::string_view mint, std::string_view source) { registry_.reject_mint(mint, source); }
  bool helius_enabled() const;
  void start_thread(const std::string& name, const MarketLoop& loop);

  // What registration and resets ask of the rest of the service (market lock held).
  bool live_trade_prices_enabled() const override { return helius_enabled(); }
  void scout_discovery_check(TokenRecord& record) override;
  void registered(const TokenRecord& stored, int64_t now_ms) override;
  void keep_only(const KeptMint& kept) override;

  // The sub-objects (see the accessors above).
  std::unique_ptr<PriorityLists> volatile_watch_;
  std::unique_ptr<StreamAllowance> stream_budget_;
  std::unique_ptr<CandidateOutcomeStore> candidate_outcomes_;
  std::unique_ptr<ObservationLeases> observation_watchlist_;
  std::unique_ptr<CandleHistoryWorker> ohlcv_;
  std::unique_ptr<HeliusStream> helius_data_;

  // Self-synchronised.
  std::atomic<bool> running_{false};
  std::atomic<bool> services_paused_{false};
  Guarded<std::pair<double, double>> sol_usd_cache_;  // (SOL/USD, clock seconds of the fetch)
  // Set before `start`, read only afterwards.
  SettingsGetter settings_getter_;
  const QualityFilters quality_filters_;

  const Clock* clock_;
  EnvStore* env_;
  MarketFetcher fetcher_;
  MarketRegistry registry_;  // after the sub-objects above: it restores the leased tokens
  TradeStreamStatus trade_stream_;
  // The launchpad socket reads and feeds the registry, the watches and the trade stream.
  friend class PumpStream;
  std::unique_ptr<PumpStream> pump_stream_;
  mutable std::mutex threads_mutex_;
  std::vector<std::pair<std::string, std::thread>> threads_;

  // ==== Quote polling and recording (QuoteRecorder) =======================================
  // Keeps the tokens' USD quotes current and turns every quote, whatever its feed, into a
  // token's price only through the quote validator and the one recording step.
 public:
  // The one recording step (takes `lock`); the mint must be registered. See
  // QuoteRecorder::record. Price store errors propagate.
  void _record_price(const std::string& mint, double price, int64_t quote_time_ms) {
    recorder_.record(mint, price, quote_time_ms);
  }
  // Loads the mint's history from the price store once per run (takes `lock`).
  void _hydrate_history(const std::string& mint) { recorder_.hydrate(mint); }

  // A recording session of a recorder that holds neither lock when it starts (the polling
  // pass); see QuoteRecorder::Session.
  class QuoteSession : public QuoteRecorder::Session {
   public:
    explicit QuoteSession(LiveMarket& market) : QuoteRecorder::Session(market.recorder_) {}
  };

  QuoteRecorder& recorder() { return recorder_; }
  const QuoteRecorder& recorder() const { return recorder_; }
  // The observed price store (self-synchronised), never replaced.
  PriceStore& price_store() const { return recorder_.price_store(); }
  // One priority polling pass against DexScreener (network outside `lock`).
  void _refresh_priority_prices();
  // mint -> chosen pair of a DexScreener reply: Solana pairs whose base token is one of
  // `mints`, priced pools first, then the deepest; the first wins ties.
  static std::unordered_map<std::string, DexPair> _priced_pairs(const Json& reply, const std::vector<std::string>& mints);
  // Copies the price store's write-ahead log back into its file; each cycle of the
  // maintenance loop, never on the recording path (the store's connection does not
  // checkpoint by itself). Database errors propagate.
  WalCheckpoint checkpoint_price_store() { return recorder_.checkpoint_price_store(); }
  // Bodies of the threads "held-position-quotes" and "market-history-maintenance".
  void _priority_price_loop(LoopSignal& signal);
  void _aux_market_loop(LoopSignal& signal);
  // SOL/USD: the cache when younger than 10 s, else DexScreener, else the registry's SOL
  // record (uncached); nothing when no source has a price.
  std::optional<double> sol_price_usd();
  // The cached SOL/USD price whatever its age; 0.0 when none was fetched. Never fetches.
  double cached_sol_price_usd() const override;
  // Test hook: the cached SOL/USD price as if fetched at `fetched_at` (clock monotonic seconds).
  void TEST_set_sol_usd(double price, double fetched_at) { sol_usd_cache_.set({price, fetched_at}); }
  // A decoded Helius trade as a quote. Marks the event (`waiting_usd`, `validation_reason`,
  // `price_usd`, `sol_usd`); true when the trade became the token's accepted price.
  bool apply_helius_trade(Json& event);
  // A copy of the token's record, refreshed through `search` when its quote is missing, older
  // than 15 s or in conflict (or when forced). "SOL" in any case names the wrapped-SOL mint.
  std::optional<TokenRecord> token(std::string_view mint, bool force_refresh = false);

  // Failed batch fetches of the polling passes, and the text of the last one.
  int64_t quote_fetch_failure_count() const { return quote_fetch_failures_.load(); }
  std::string last_quote_fetch_error() const { return quote_fetch_error_.get(); }

  // Puts the validator's accepted quote of the record's mint back on the record (price, time,
  // source, pool); without one the record shows no price at all (`lock` held).
  void _show_accepted_quote(TokenRecord& record) const { recorder_.show_accepted_quote_locked(record); }

  // ==== Watches (MarketWatches) ===========================================================
  // What is watched closely (held, charted, analysed, observed) and the candle role that
  // orders the provider history queue; see MarketWatches.
 public:
  // The held mints (live and paper positions, wallet tokens); recomputes the priority set.
  void set_priority_mints(const std::vector<std::string>& mints) { watches_.set_positions(mints); }
  void watch_analysis(const std::string& mint) { watches_.watch_analysis(mint); }
  void release_analysis(const std::string& mint, bool keep_warm = false) {
    watches_.release_analysis(mint, keep_warm);
  }
  void watch_chart(const std::string& mint) { watches_.watch_chart(mint); }
  // "position", "chart", "review" or "discovery".
  std::string candle_role(const std::string& mint) const { return watches_.candle_role(mint); }

  MarketWatches& watches() { return watches_; }
  const MarketWatches& watches() const { return watches_; }

 private:
  // What the watches read from the rest of the service.
  std::vector<std::string> priority_row_mints_locked() const override;
  std::vector<std::string> leased_mints_locked(double now_s) const override;
  void request_history(const std::string& mint, bool priority, const std::optional<std::string>& role) override;

  MarketWatches watches_{lock, *clock_, registry_, *this};
  // ==== end of watches ======================================================================

  // ==== The candle series ==================================================================
  // The one candle series every consumer reads, and the candle-feed upkeep.
 public:
  // The token's candles for a `TIMEFRAMES` label with their state and revision. `now_ms`
  // defaults to the clock. Raises ValueError for an unknown label.
  CandleSnapshot candle_snapshot(const std::string& mint, std::string_view label = "1m", bool completed = false,
                                 std::optional<int64_t> now_ms = std::nullopt);
  // The completed bars of a label (queues the mint's history first).
  std::vector<Candle> candles_for(const std::string& mint, std::string_view label);
  // The bars of `candle_snapshot` with `completed`, for a reader of the bars alone: the
  // series' state (its source text, history queue and gaps) is not described.
  SharedBars completed_bars(const std::string& mint, std::string_view label, int64_t now_ms);
  // The last `count` of the completed one-minute bars (all of them when fewer), for a reader
  // of the newest bars alone (the scan's setups). Past the cache's bound they are read from the
  // newest stored minutes, not built whole from the stored history at every read; the series'
  // revision moves on as with any read.
  SharedBars completed_minute_tail(const std::string& mint, int64_t now_ms, std::size_t count) override;
  // The completed one-minute bars `completed_candles_for` groups into every label now, with
  // the history queued as it queues it; null with the Helius stream's minutes laid over each
  // label (its series are then read label by label). The series cache keeps one list per
  // minute and series inputs, so the same list back means the same series of every label.
  SharedBars completed_minute_source(const std::string& mint);
  // `candles_for` of each label at once, in their order, with the history queued once.
  // Completed wider bars are the completed minutes grouped by the series' one grouping rule
  // (a running minute lies in a running wider bar, which completed bars leave out), so without
  // the Helius overlay one minute series is built and grouped for all of them instead of
  // merging the provider's and the observed minutes again for every label.
  std::vector<std::vector<Candle>> completed_candles_for(const std::string& mint,
                                                         std::span<const std::string_view> labels);
  // The candle-feed upkeep of the maintenance loop: the observation cohort and history requests.
  void maintain_candle_feeds();
  // A copy of the mint's price points, oldest first.
  PriceHistory history_for(const std::string& mint) { return recorder_.history_copy(mint); }

 private:
  // The built bars of the snapshots and their revisions; under `lock`.
  SharedCandleCache _shared_candle_cache;
  std::unordered_map<std::string, CandleRevision> _candle_revisions;

  // A snapshot's bars and its revision (the mint's revision moves on as the snapshot's does).
  SharedBars series_bars(const std::string& mint, std::string_view label, bool completed, int64_t now_ms,
                         HeliusCandleOverlay* overlay, int64_t& revision);
  // Moves the mint's revision on when `key` is not the one it was last read with; its number.
  int64_t note_revision_locked(const std::string& mint, const CandleRevisionKey& key);
  CandleHistory* candle_history() const override;
  HeliusCandleOverlay* helius_overlay() const;
  std::optional<double> registry_sol_price() const;

  // Installs the recording step and the two loops above into the hook points (declared last
  // so that the hooks exist when it runs).
  struct QuotePollingWiring {
    explicit QuotePollingWiring(LiveMarket& market);
  };
  QuotePollingWiring quote_polling_wiring_{*this};

  // ==== Discovery feeds and top-30 snapshot (DiscoveryFeeds) ================================
 public:
  using MarketRefreshResult = DiscoveryFeeds::MarketRefreshResult;
  using Top30Snapshot = DiscoveryFeeds::Top30Snapshot;

  std::vector<Json> _dex_discovery_profiles() { return feeds_.dex_discovery_profiles(); }
  int64_t _register_discovery_hints(const std::vector<Json>& hints,
                                    const std::optional<std::string>& event_source = std::nullopt) {
    return feeds_.register_discovery_hints(hints, event_source);
  }
  void _enrich_registry() { feeds_.enrich_registry(); }
  bool _discovery_cycle() { return feeds_.discovery_cycle(); }
  void _discovery_loop(LoopSignal& signal) { feeds_.discovery_loop(signal); }
  MarketRefreshResult refresh_now() { return feeds_.refresh_now(); }
  void _refresh_top30() { feeds_.refresh_top30(); }
  Top30Snapshot top30_snapshot() const { return feeds_.top30_snapshot(); }
  const std::string& coingecko_url() const { return feeds_.coingecko_url(); }
  const std::string& pump_launchpad_url() const { return feeds_.pump_launchpad_url(); }

  DiscoveryFeeds& discovery() { return feeds_; }
  const DiscoveryFeeds& discovery() const { return feeds_; }

 private:
  // What the feeds ask of the rest of the service.
  std::vector<std::string> priority_mints_locked() const override;
  std::optional<QualityVerdict> quality_check(TokenRecord& record) override;
  std::unique_ptr<EnrichmentRecording> begin_enrichment() override;
  void show_feed_failure(const std::string& text, bool unless_socket_up) override;
  bool market_running() const override { return running_.load(); }
  bool market_paused() const override { return services_paused_.load(); }

  DiscoveryFeeds feeds_{lock, *clock_, *env_, fetcher_, registry_, *this};
  // ==== end of discovery feeds and top-30 snapshot =========================================

  // ==== Scout screening and candidate selection (ScoutScreener) ===========================
 public:
  using FlowTrade = ScoutScreener::FlowTrade;

  void _scout_on_discovery(TokenRecord& record) { screener_.on_discovery(record); }
  void _refresh_minute_flow(TokenRecord& token) { screener_.refresh_minute_flow(token); }
  Json primary_setup(const TokenRecord& token, const std::optional<Json>& settings = std::nullopt) {
    return screener_.primary_setup(token, settings);
  }
  Json primary_setup(const TokenRecord& token, const Json& settings) { return screener_.primary_setup(token, settings); }
  QualityVerdict _quality_check(TokenRecord& token) { return screener_.quality_check(token); }
  static std::optional<double> _quality_number(const Json& value) { return ScoutScreener::quality_number(value); }
  std::vector<TokenRecord> trade_candidates(const CandidatePick* pick = nullptr) {
    return screener_.trade_candidates(pick);
  }
  Json scout_statistics() const { return screener_.scout_statistics(); }
  std::vector<Json> scout_screenings(bool recent_only = true) const { return screener_.scout_screenings(recent_only); }
  Json entry_diagnostics() const { return screener_.entry_diagnostics(); }

  ScoutScreener& screener() { return screener_; }
  const ScoutScreener& screener() const { return screener_; }

 private:
  // What the Scout reads from the rest of the service.
  bool priority_mint_locked(std::string_view mint) const override { return watches_.is_priority_locked(mint); }
  const std::set<std::string, std::less<>>* priority_set_locked() const override { return &watches_.priority_locked(); }
  std::set<std::string, std::less<>> position_mints_locked() const override { return watches_.positions_locked(); }
  const std::deque<ObservedTrade>* trades_locked(const std::string& mint) const override;
  const PriceHistory* hydrated_history_locked(const std::string& mint) override;
  QuoteValidator& quote_validator_locked() override { return recorder_.validator_locked(); }
  SharedBars completed_minutes(const std::string& mint, int64_t now_ms) override {
    return completed_bars(mint, "1m", now_ms);
  }
  void request_discovery_history(const std::string& mint) override {
    request_history(mint, false, std::string("discovery"));
  }
  std::set<std::string, std::less<>> subscribed_mints() const override { return trade_stream_.subscriptions(); }

  ScoutScreener screener_{lock, *clock_, registry_, *this};
  // ==== end of Scout screening and candidate selection =====================================

  // ==== Token listing and market health (token_listing.cpp) ================================
  // Read-side views for the dashboard; both copy under `lock` and change no record.
 public:
  // The visible tokens as listing rows (registry order): copies with `discovery_eligible`,
  // `discovery_reason`, `url` set and the extras `discovery_display_status` and
  // `momentum_change_pct`. Without `limit`, PUMP_MARKET_LIST_LIMIT (0 or less: all); with one,
  // the last that many. `scoped` keeps only tokens inside the discovery scope.
  std::vector<TokenRecord> recent_tokens(std::optional<int64_t> limit = std::nullopt, bool scoped = true) const;
  // The market health record shown by the token list, the market refresh and the state.
  Json health() const;
  // The same record with the registry counts a caller took in its own walk.
  Json health(const MarketCounts& counts) const;

  // ==== Idle tokens (idle_tokens.cpp) =======================================================
  // Under `lock`: the first `limit` registry entries (registry order) that `keep` does not keep
  // and whose last data time (`market_data_updated_at`, else `price_updated_at`, else
  // `discovered_at`; a token with none counts as fresh) is before `cutoff_ms` leave the
  // registry with their price points, candle buffer, trade statistics and loaded-history mark.
  // Returns how many left.
  std::size_t drop_idle_tokens(int64_t cutoff_ms, const std::function<bool(const std::string& mint)>& keep,
                               std::size_t limit);

 private:
  // What the last walk of `drop_idle_tokens` left (under `lock`; see idle_tokens.cpp).
  struct IdleFloor {
    struct Kept {
      const TokenRecord* record;
      ChangeStamp stamp;  // the record's when the walk met it
    };
    bool valid = false;  // false: the next call walks
    int64_t floor = 0;   // no record outside `kept` had an earlier last data time
    std::vector<Kept> kept;  // the idle records the caller kept
    std::vector<const TokenRecord*> written;  // room for the registry's note
  };
  IdleFloor idle_floor_;
};

}  // namespace tavrin
