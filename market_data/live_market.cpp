/*
 * Builds the market service from its options, connects its components through hooks and runs its
 * background threads. The constructor binds the feeds, the screener and the optional launchpad
 * socket to hook points; `start` then gives each filled loop hook a thread. The components call
 * back through the small step methods here, which pass registrations, quotes and trade reads on to
 * the recorder, the watches and the trade stream, with the market lock held for those ending in
 * `_locked`. All loops share `loop_signal`, which the destructor raises before it joins them.
 */
#include "market_data/live_market.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>

#include "platform/json_text.h"

namespace tavrin {

namespace {

// The given price store, else one at its default path in the data folder.
std::unique_ptr<PriceStore> price_store_of(LiveMarketOptions& options) {
  // Ownership moves out of the options. The recorder is the first sub-object built, so the store
  // it takes here outlives those declared after it.
  if (options.price_store) {
    return std::move(options.price_store);
  }
  return std::make_unique<PriceStore>(std::nullopt, options.data_dir, options.env);
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

LiveMarket::LiveMarket(LiveMarketOptions options)
    : recorder_(lock, options.clock, registry_, *this, price_store_of(options)),
      volatile_watch_(std::move(options.volatile_watch)),
      stream_budget_(std::move(options.stream_budget)),
      candidate_outcomes_(std::move(options.candidate_outcomes)),
      observation_watchlist_(std::move(options.observation_watchlist)),
      ohlcv_(std::move(options.ohlcv)),
      helius_data_(std::move(options.helius_data)),
      clock_(&options.clock),
      env_(&options.env),
      fetcher_(options.http, options.env, std::move(options.dexscreener_url)),
      registry_(lock, options.clock, fetcher_, observation_watchlist_.get(), *this) {
  // The members these lambdas use have their initialisers in the class, so they exist by the time
  // this body runs. The lambdas keep `this`, which is why the service can be neither copied nor
  // assigned.
  discovery_loop = [this](LoopSignal& signal) { feeds_.discovery_loop(signal); };
  scout_discovery_check_hook = [this](TokenRecord& record) { screener_.on_discovery(record); };
  quality_check_hook = [this](TokenRecord& record) { return screener_.quality_check(record); };
  minute_flow_hook = [this](TokenRecord& record) { screener_.refresh_minute_flow(record); };
  // Runs in the body because the factory receives the whole service. A ready-made client takes
  // precedence and the factory is then not called.
  if (!helius_data_ && options.make_helius_data) {
    helius_data_ = options.make_helius_data(*this);
  }
  if (options.websocket_client) {
    pump_stream_ = std::make_unique<PumpStream>(*this, std::move(options.websocket_client));
    pump_socket_loop = [this](LoopSignal& signal) { pump_stream_->run(signal); };
  }
}

LiveMarket::~LiveMarket() {
  // The history worker and the stream thread may still be inside a request that ends in the
  // registry or the event list; they stop before any member is torn down.
  if (ohlcv_) {
    ohlcv_->stop();
  }
  if (helius_data_) {
    helius_data_->stop();
  }
  // The stop must be signalled before the socket closes, since the socket loop reconnects after a
  // mere close.
  loop_signal.stop();
  close_pump_socket();
  // Held through the joins, so a loop body must not call `thread_names` or `start_thread`: it
  // would wait for this mutex while the destructor waits for it.
  std::lock_guard guard(threads_mutex_);
  for (auto& [name, thread] : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

// ---- settings -----------------------------------------------------------------------------

SharedSettings& LiveMarket::settings() const {
  // Until a getter is set, callers share one static record across all instances, so a write to it
  // would show up everywhere.
  if (settings_getter_) {
    return settings_getter_();
  }
  static SharedSettings empty;
  return empty;
}

SettingsGetter LiveMarket::settings_getter_proxy() const {
  // Looks the getter up at each call, so a proxy handed out before `set_settings_getter` picks up
  // the later one. It must not outlive the service.
  return [this]() -> SharedSettings& { return settings(); };
}

bool LiveMarket::helius_enabled() const { return helius_data_ && helius_data_->enabled(); }

void LiveMarket::pause_services(bool paused) {
  // The candle worker reads its own flag, so both have to change together.
  services_paused_.store(paused);
  if (ohlcv_) {
    ohlcv_->services_paused.store(paused);
  }
}

// ---- registration steps ----------------------------------------------------------------

void LiveMarket::scout_discovery_check(TokenRecord& record) {
  if (scout_discovery_check_hook) {
    scout_discovery_check_hook(record);
  }
}

void LiveMarket::registered(const TokenRecord& stored, int64_t now_ms) {
  if (volatile_watch_ && settings().flag("priority_entry_enabled", true)) {
    volatile_watch_->observe(stored);
  }
  const std::string mint = stored.mint;
  recorder_.track_locked(mint);
  // A missing or zero price is not recorded. A price without a time of its own is stamped with the
  // registration time.
  if (stored.price && *stored.price != 0.0 && record_price_hook) {
    record_price_hook(mint, *stored.price, stored.price_updated_at.value_or(now_ms));
  }
}

void LiveMarket::keep_only(const KeptMint& kept) {
  recorder_.keep_only_locked(kept);
  trade_stream_.keep_only_locked(kept);
}

// ---- discovery steps -----------------------------------------------------------------------

std::vector<std::string> LiveMarket::priority_mints_locked() const {
  const MintSet& priority = watches_.priority_locked();
  return std::vector<std::string>(priority.begin(), priority.end());
}

std::optional<LiveMarket::QualityVerdict> LiveMarket::quality_check(TokenRecord& record) {
  // No value means that nobody judged the token, which differs from a failing verdict.
  if (!quality_check_hook) {
    return std::nullopt;
  }
  return quality_check_hook(record);
}

namespace {

// One enrichment pass as one recording session: the session holds the market lock while the
// pass updates records, and writes the pass's quotes in one transaction without it.
class EnrichmentSession final : public DiscoverySteps::EnrichmentRecording {
 public:
  explicit EnrichmentSession(QuoteRecorder& recorder) : recorder_(recorder), session_(recorder) {}

  void enriched(const TokenRecord& record, bool priced) override {
    const std::string mint = record.mint;
    // An unpriced record is tracked too; only a priced one adds a quote to the session.
    recorder_.track_locked(mint);
    if (priced) {
      session_.record(mint, record.price.value_or(0.0), record.price_updated_at.value_or(0));
    }
  }

  void commit() override { session_.commit(); }

 private:
  QuoteRecorder& recorder_;
  QuoteRecorder::Session session_;
};

}  // namespace

std::unique_ptr<DiscoverySteps::EnrichmentRecording> LiveMarket::begin_enrichment() {
  return std::make_unique<EnrichmentSession>(recorder_);
}

void LiveMarket::show_feed_failure(const std::string& text, bool unless_socket_up) {
  trade_stream_.show_feed_failure(text, unless_socket_up);
}

// ---- scout sources -------------------------------------------------------------------------

const std::deque<ObservedTrade>* LiveMarket::trades_locked(const std::string& mint) const {
  // Points into the live stats, so it holds only while the market lock does; `recent_trades`
  // copies for callers without the lock.
  const TradeStats* stats = trade_stream_.find_stats_locked(mint);
  return stats == nullptr ? nullptr : &stats->trades;
}

std::vector<ObservedTrade> LiveMarket::recent_trades(const std::string& mint) const {
  std::lock_guard guard(lock);
  const TradeStats* stats = trade_stream_.find_stats_locked(mint);
  return stats == nullptr ? std::vector<ObservedTrade>{} : std::vector<ObservedTrade>(stats->trades.begin(), stats->trades.end());
}

const PriceHistory* LiveMarket::hydrated_history_locked(const std::string& mint) {
  return recorder_.hydrated_history_locked(mint);
}

// ---- threads --------------------------------------------------------------------------------

void LiveMarket::start_thread(const std::string& name, const MarketLoop& loop) {
  std::lock_guard guard(threads_mutex_);
  // The loop is captured by value, so replacing the hook later does not affect a running thread.
  std::thread thread([this, loop] { loop(loop_signal); });
  // A longer name would be refused outright, hence the cut: "held-position-quotes" shows as
  // "held-position-q", while `threads_` keeps the full label.
  if (name != "discovery" && name != "pump-socket") {
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  }
  threads_.emplace_back(name, std::move(thread));
}

std::vector<std::string> LiveMarket::thread_names() const {
  std::lock_guard guard(threads_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, thread] : threads_) {
    names.push_back(name);
  }
  return names;
}

void LiveMarket::start() {
  // The exchange lets one caller through even when several race, and the flag is already true when
  // the first loop begins.
  if (running_.exchange(true)) {
    return;
  }
  if (ohlcv_) {
    ohlcv_->start();
  }
  if (helius_data_) {
    helius_data_->start();
  }
  if (held_position_quotes_loop) {
    start_thread("held-position-quotes", held_position_quotes_loop);
  }
  if (market_history_maintenance_loop) {
    start_thread("market-history-maintenance", market_history_maintenance_loop);
  }
  if (discovery_loop) {
    start_thread("discovery", discovery_loop);
  }
  // Both early returns below skip only the launchpad socket; the workers and loops started above
  // keep running, and the status text says why.
  if (!pump_socket_loop) {
    trade_stream_.set_last_error(
        "WebSocket client library is not installed; run the project installer to enable Pump launchpad "
        "discovery");
    return;
  }
  // Only "true", in any letter case, enables the socket: "TRUE" does, "1" or "yes" does not. Unset
  // counts as enabled.
  if (lower_ascii(env_->get_or("TAVRIN_PUMP_DISCOVERY_ENABLED", "true")) != "true") {
    trade_stream_.set_last_error(
        "Pump launchpad discovery is disabled by TAVRIN_PUMP_DISCOVERY_ENABLED; DexScreener discovery remains "
        "active");
    return;
  }
  start_thread("pump-socket", pump_socket_loop);
}

}  // namespace tavrin
