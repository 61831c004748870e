// `ScoutScreener`: the Scout. The scope check of registered tokens, the quality gate (selected
// strategy on completed one-minute bars, measured trade flow, verified pool liquidity) and the
// engine's candidate list, plus the dashboard's Scout counts, screening rows and entry
// diagnostics. A passed gate only makes a token eligible for review; nothing here authorises a
// trade. `LiveMarket` owns one and delegates its Scout operations to it.
//
// Thread-safety: the screener is guarded by the market lock it is given; its only state of its
// own is the settings digest cache, behind its own small lock (taken under the market lock,
// never the reverse). `on_discovery` runs on a registry record with the market lock held by
// its caller. `refresh_minute_flow`, `primary_setup` and `quality_check` may be called on
// copies from any thread without the market lock (the engine and the paper market do): they
// take it only to copy shared state (trades, the validator's quotes) and re-enter it when the
// caller holds it. `trade_candidates` copies what the gate needs under the lock, runs the gate
// outside it and writes the results back under it, dropping them when the discovery
// generation moved on or the record's quote inputs changed meanwhile. The hooks are set at
// assembly, before any of these run. Lock order: platform/lock_order.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "market_data/candle_series.h"
#include "market_data/market_interfaces.h"
#include "market_data/registry_order_cache.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/entry_strategies.h"
#include "trading_core/token_record.h"

namespace tavrin {

class Clock;
class MarketRegistry;
class QuoteValidator;

// What the Scout reads from the rest of the market service. Calls ending in `_locked` run with
// the market lock held.
class ScoutSources {
 public:
  // The settings record (empty settings until the service has its getter).
  virtual SharedSettings& settings() const = 0;
  // Whether the mint is one of the held (priority) mints.
  virtual bool priority_mint_locked(std::string_view mint) const = 0;
  // All of them, for a caller that asks about thousands of records at once; null when the
  // sources keep no such set (each mint is then asked of `priority_mint_locked`).
  virtual const std::set<std::string, std::less<>>* priority_set_locked() const { return nullptr; }
  // The mints of held positions.
  virtual std::set<std::string, std::less<>> position_mints_locked() const = 0;
  // The mint's recent observed trades, or null without any.
  virtual const std::deque<ObservedTrade>* trades_locked(const std::string& mint) const = 0;
  // The mint's price points, loaded from the price store first when not yet; null without any.
  virtual const PriceHistory* hydrated_history_locked(const std::string& mint) = 0;
  // The quote validator.
  virtual QuoteValidator& quote_validator_locked() = 0;
  // The mint's completed one-minute bars at `now_ms` (never null).
  virtual SharedBars completed_minutes(const std::string& mint, int64_t now_ms) = 0;
  // The last `count` of them (all of them when fewer), for a reader of the newest bars alone.
  virtual SharedBars completed_minute_tail(const std::string& mint, int64_t now_ms, std::size_t count) {
    const SharedBars all = completed_minutes(mint, now_ms);
    const std::size_t from = all->size() > count ? all->size() - count : 0;
    return std::make_shared<const std::vector<Candle>>(all->begin() + static_cast<std::ptrdiff_t>(from), all->end());
  }
  // Queues the mint's provider candle history with the role "discovery".
  virtual void request_discovery_history(const std::string& mint) = 0;
  // The cached SOL/USD price; 0.0 when none was fetched.
  virtual double cached_sol_price_usd() const = 0;
  // The mints subscribed on the trade stream.
  virtual std::set<std::string, std::less<>> subscribed_mints() const = 0;
  // The service's sub-objects as they are now; null when absent.
  virtual PriorityLists* priority_lists() const = 0;
  virtual const ObservationLeases* observation_leases() const = 0;
  virtual CandidateOutcomeStore* candidate_outcome_store() const = 0;

 protected:
  ~ScoutSources() = default;
};

class ScoutScreener {
 public:
  // One observed trade reduced to what the flow measures need; the buyer is a hash so that
  // copies made under the market lock allocate nothing per trade.
  struct FlowTrade {
    int64_t ts = 0;
    bool buy = false;
    double sol = 0.0;
    uint64_t buyer = 0;
    bool has_buyer = false;
  };

  // Everything passed in must outlive the screener. The hooks below start bound to the
  // service's sub-objects where those are the real components (looked up at each call), and
  // to the ranking and setup watcher functions.
  ScoutScreener(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry, ScoutSources& sources);
  ~ScoutScreener();
  ScoutScreener(const ScoutScreener&) = delete;
  ScoutScreener& operator=(const ScoutScreener&) = delete;

  // Scope check of a registry record (market lock held): scope verdict, Scout state and status
  // text; an in-scope token's candle history is requested with the role "discovery".
  void on_discovery(TokenRecord& record);
  // Writes the one-minute trade-flow fields into `token` (a registry record or a copy).
  void refresh_minute_flow(TokenRecord& token);
  // The selected strategy's setup on the token's completed one-minute bars, with the
  // confirmations, the EMA review and the setup-watch row. Absent settings mean the current
  // ones. Never writes into `token`; raises when the evaluation fails.
  Json primary_setup(const TokenRecord& token, const std::optional<Json>& settings = std::nullopt);
  // The same with these settings, read in place (a review samples it several times, and the
  // optional form would copy the whole settings record each time).
  Json primary_setup(const TokenRecord& token, const Json& settings);
  // The quality gate: (passed, reason). Writes its findings into `token`. Never raises.
  QualityVerdict quality_check(TokenRecord& token);
  // A finite number, or absent: booleans and anything that does not convert give absent.
  static std::optional<double> quality_number(const Json& value);
  // Copies of the visible in-scope records after a budgeted gate pass (at most 256 gates):
  // oldest discovery first, or by candidate rank score with the volatility preference on.
  // A discovery reset during the pass gives an empty list (the next pass sees the new
  // registry). The copies are taken in slices of 512, releasing the lock in between. With
  // `pick`, only the records it picks are copied, in its order; with the volatility
  // preference on, the candidate sampling reads the whole list, so all are copied and the
  // pick chooses among the copies.
  std::vector<TokenRecord> trade_candidates(const CandidatePick* pick = nullptr);
  // The scope verdict of a registry record (market lock held), the same as `scope_check`
  // with these settings. The verdict is remembered per mint with the inputs it was taken
  // from (the settings' digest and the record's price, market cap, chain, block flags and
  // untyped fields), so a full registry whose records did not change is not checked again.
  // The reference lives until the next `trade_candidates` pass.
  const ScopeCheck& scope_verdict_locked(const TokenRecord& record, const SettingsSnapshot& settings);
  // {found, scout_checked, quality_eligible} over the visible records.
  Json scout_statistics() const;
  // Screening rows; with `recent_only`, only records checked less than 30 s ago.
  std::vector<Json> scout_screenings(bool recent_only = true) const;
  // Observation rotation, leased tokens and the readiness counts of the in-scope records.
  Json entry_diagnostics() const;

  // Seams to components built elsewhere; an empty hook contributes nothing.
  // Priority lists' sweep with the held mints (called without the market lock).
  std::function<void(const std::set<std::string, std::less<>>& held)> sweep_priorities_hook;
  // Candidate rank record of a token copy from its price points, recent trades and now (ms);
  // called with the market lock held, so it must only compute.
  std::function<Json(const TokenRecord& token, const PriceHistory& history,
                     const std::deque<ObservedTrade>& trades, int64_t now_ms)>
      rank_candidate_hook;
  // Candidate outcomes' sampling pass over the ranked selection (called without the lock).
  std::function<void(const std::vector<TokenRecord>& selection, int64_t now_ms)> sample_candidates_hook;
  // Setup-watch row of the setup watcher for the evidence, the strategy's bars (newest 100),
  // the settings, the setup just evaluated, now (ms) and the discovery generation.
  std::function<Json(const TokenRecord& evidence, const std::vector<Candle>& bars, const Json& settings,
                     const Json& setup, int64_t now_ms, int64_t generation)>
      inspect_setup_hook;
  // The observation leases' summary of their last update (called with the market lock held).
  std::function<Json()> observation_summary_hook;

 private:
  struct ScoutGateJob;
  // Buy and sell trades of the mint no older than `window_ms` (market lock held).
  std::vector<FlowTrade> flow_trades_locked(const std::string& mint, int64_t now_ms, int64_t window_ms) const;
  // Writes a scope verdict of the record (taken from its current scope inputs) into it, with
  // the Scout state and status text; an in-scope token's candle history is requested.
  void scope_check_record(TokenRecord& record, const ScopeCheck& verdict, int64_t now_ms);
  void minute_flow_from(TokenRecord& token, const std::vector<FlowTrade>& trades, int64_t now_ms) const;
  // What the gate reads of the settings outside the strategy and the watcher, read once: a
  // pass gates hundreds of tokens with the same settings, and each read is a search of them.
  // The setup's part of them.
  struct SetupSettings {
    explicit SetupSettings(const Json& settings);
    bool ema_review = false;         // the EMA-cross review is selected
    bool ema_confirmation = true;    // "enable_ema_strategy"
    bool strat_confirmation = true;  // "enable_thestrat_strategy"
    StrategyOptions strategy;        // what the strategy's evaluation reads of them
  };
  struct GateSettings {
    explicit GateSettings(const Json& settings);
    SetupSettings setup;
    ScopeWindow scope;
    bool priority_entry = true;  // "priority_entry_enabled"
    double liquidity_floor = 0.0;
  };
  // The gate's conflict step (market lock held); a verdict when the gate stops there.
  std::optional<QualityVerdict> quality_conflict_step(TokenRecord& token, int64_t now_ms);
  // The gate after its conflict step; runs without the market lock. `gate` is read from
  // `settings`.
  QualityVerdict quality_after_conflict(TokenRecord& token, const std::vector<FlowTrade>& trades,
                                        const Json& settings, const GateSettings& gate, int64_t now_ms,
                                        int64_t generation);
  Json primary_setup_from(const TokenRecord& token, const std::vector<FlowTrade>& trades, const Json& settings,
                          int64_t now_ms, int64_t generation);
  // The same on a record the caller lets it use as the evidence: its untyped fields get the
  // flow and the EMA review (the caller puts its own back when it needs them).
  Json primary_setup_on(TokenRecord& evidence, const std::vector<FlowTrade>& trades, const Json& settings,
                        const SetupSettings& read, int64_t now_ms, int64_t generation);
  // Hash of the settings' JSON text with sorted keys, cached per settings object and revision.
  uint64_t settings_digest(const SharedSettings& source, const SettingsSnapshot& snapshot);

  std::recursive_mutex& lock_;
  const Clock& clock_;
  MarketRegistry& registry_;
  ScoutSources& sources_;

  // What `entry_diagnostics` takes from each record for its readiness counts, by the record's
  // place in the registry, none of it depending on the time: a record whose change stamp is
  // the one kept gives its kept facts without its setup being searched again, and between two
  // dashboard polls most records see no write. Guarded by `lock_`.
  struct DiagnosticFacts {
    Text mint;
    ChangeStamp stamp;  // of the record when its facts were taken; 0: none taken
    bool visible = false;
    bool in_scope = false;  // `discovery_eligible` is true
    bool data_ready = false;
    bool validated = false;
    bool conflict = false;
    bool triggered_with_bar = false;  // triggered, with a `signal_bar` member
    std::optional<int64_t> signal_bar;
    std::optional<int64_t> price_updated_at;
  };
  mutable std::vector<DiagnosticFacts> diagnostic_facts_;

  struct SettingsDigestCache {
    const SharedSettings* source = nullptr;
    uint64_t revision = 0;
    uint64_t digest = 0;
  };
  std::mutex digest_mutex_;
  std::optional<SettingsDigestCache> digest_cache_;  // guarded by digest_mutex_

  // A remembered scope verdict and the inputs it was taken from. The untyped fields are
  // replaced whole, never changed in place, so a mark of the block they were read from tells
  // whether they are the same; unlike the block itself it does not keep replaced fields alive.
  struct ScopeMemo {
    uint64_t digest = 0;
    SharedJsonMark extras;
    OptText chain;
    std::optional<double> price;
    std::optional<double> market_cap;
    std::optional<bool> blocked;
    std::optional<bool> blocklisted;
    ScopeCheck verdict;
    uint64_t pass = 0;  // the last pass that used it
  };
  const ScopeCheck& scope_verdict_locked(const TokenRecord& record, const Json& settings, uint64_t digest);
  // The same with the mint's memo at hand (`inserted`: made just now, so it holds no verdict).
  const ScopeCheck& scope_verdict_of_locked(ScopeMemo& memo, bool inserted, const TokenRecord& record,
                                            const Json& settings, uint64_t digest);
  static bool same_scope_inputs(const ScopeMemo& memo, uint64_t digest, const TokenRecord& record);
  // The scope's market cap window and its seven possible outcomes under one settings digest:
  // a verdict taken again (every quote that moves a price or a market cap, and every record
  // after a settings change) is then a few comparisons, not two searches of the settings and
  // a reason built anew. Guarded by the market lock.
  struct ScopeOutcomes {
    uint64_t digest = 0;
    ScopeWindow window;
    std::vector<ScopeCheck> checks;  // by ScopeVerdict
  };
  const ScopeOutcomes& scope_outcomes_locked(const Json& settings, uint64_t digest);
  std::optional<ScopeOutcomes> scope_outcomes_;
  // Forgets the verdicts of mints the pass `pass` did not look at (market lock held).
  void prune_scope_memos_locked(uint64_t pass, std::size_t used);
  std::unordered_map<std::string, ScopeMemo> scope_memos_;  // guarded by the market lock
  uint64_t scope_pass_ = 0;                                  // guarded by the market lock
  // The last pass's records with their memos, so that a pass finds most memos without
  // hashing a mint. The memos were all used by that pass, so its pruning kept them; a pointer
  // (not an iterator) survives rehashing. Guarded by the market lock.
  using ScopeMemoEntry = std::pair<const std::string, ScopeMemo>;
  RegistryOrderCache<ScopeMemoEntry*> scope_order_;
  // The gates' buffer between passes (its jobs hold no copies then); a pass takes it and
  // hands it back. Guarded by the market lock.
  std::vector<ScoutGateJob> gate_jobs_;
};

}  // namespace tavrin
