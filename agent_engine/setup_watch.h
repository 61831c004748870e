// `SetupWatch`: the engine's walk over a rotating batch of the market's tokens before each
// scan picks candidates (`_watch_setups`), and the pre-trigger analysis it starts for tokens
// whose setup is forming or prepared.
//
// A pass evaluates each batch token's primary setup, tells the activity ledger when a
// token's readiness changes (at most every 15 s per token, never for reserved or held
// ones), feeds the momentum attention book, records the setup-watch row in the stage trace and
// on the token, and retires rows whose plan no longer holds (INVALIDATED with
// "prepared_conditions_or_policy_changed" or "plan_expired_or_token_removed"). Batch: up to a
// quarter (at least 1) of `setup_watch_batch` from the hot tokens (triggered, forming or
// prepared), least recently watched first, then the least recently watched of all the rest.
//
// The pre-trigger analysis runs the context, crowd and levels bots and the preliminary risk
// step on current evidence ahead of the trigger and caches the context and crowd reports in
// `PreliminaryReports` for the review that follows. At most 2 analyses are pending at once,
// one (account, mint) key starts at most once every 2 s, and the key is released whatever
// happens. Nothing here approves an order: every row, plan and report stays advisory.
//
// Collaborators that other components provide are hook points (`SetupWatchHooks`); an unset
// hook takes no part (no rotation rule, no paper holdings, no paper cash, no extra review
// guard, no preliminary risk step).
//
// Thread-safety: `watch_setups` runs on the scan loop thread only and owns the pass's
// bookkeeping (watch times, readiness records). Analyses run on the pre-trigger pool.
// Pending keys, their start stamps, reservations and live positions are read under the entry
// lock; registry copies and writes take the market lock inside the market's calls; paper
// holdings are read through their hooks outside the entry lock. The momentum book, the cache
// and the stage trace have their own leaf locks. `cached_pretrigger_reports` may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_engine/engine_event.h"
#include "agent_engine/engine_loops.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/pipeline_trace.h"
#include "agent_engine/preliminary_reports.h"
#include "market_data/registry_order_cache.h"
#include "agent_engine/worker_pool.h"
#include "agent_team/market_view.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/activity_record.h"
#include "trading_core/models.h"
#include "trading_core/momentum_watch.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr std::string_view WATCH_INVALIDATED = "INVALIDATED";
inline constexpr std::string_view BLOCKER_PREPARED_CHANGED = "prepared_conditions_or_policy_changed";
inline constexpr std::string_view BLOCKER_PLAN_EXPIRED = "plan_expired_or_token_removed";
inline constexpr int64_t READINESS_REPEAT_MS = 15000;
inline constexpr std::size_t READINESS_MEMORY = 2048;
inline constexpr std::size_t PREFLIGHT_MAX_PENDING = 2;
inline constexpr double PREFLIGHT_KEY_SECONDS = 2.0;
inline constexpr std::size_t PREFLIGHT_STAMPS = 256;
inline constexpr int64_t PREFLIGHT_QUOTE_MS = 5000;
inline constexpr std::size_t SETUP_WATCH_SHOWN = 64;

// What the setup watch needs of the market service beyond `EngineMarket`. Each call takes
// the market's lock only inside itself.
// One registry token as a setup-watch pass first sees it, without copying the record.
struct WatchCandidate {
  Text mint;  // shares the registry record's text: listing the registry allocates nothing
  bool hot = false;  // stored setup triggered, or stored watcher state FORMING or PREPARED
};

// Whether a registry record is hot for the setup watch (see `WatchCandidate`).
bool setup_watch_hot(const TokenRecord& token);
// The same from the record's parts: its stored setup (may be null) and whether its stored
// setup-watch row is FORMING or PREPARED (nothing when it has no row).
bool setup_watch_hot(const Json* setup, std::optional<bool> row_forming);
// Whether a stored setup-watch row (plain or packed, see `pack_json`) is FORMING or PREPARED;
// nothing when `row` is not a row.
std::optional<bool> setup_row_forming(const Json* row);

class SetupMarket {
 public:
  virtual ~SetupMarket() = default;
  // The registry tokens with a mint that are not hidden from discovery, in registry order.
  virtual std::vector<WatchCandidate> watch_candidates() = 0;
  // Writes the one-minute trade-flow fields into `token` (a copy).
  virtual void refresh_minute_flow(TokenRecord& token) = 0;
  // The selected strategy's setup of the token (with its `watcher` row); may raise.
  virtual Json primary_setup(const TokenRecord& token, const Json& settings) = 0;
  // Stores `setup` as the registry token's `primary_setup` when the token still exists.
  virtual void store_primary_setup(const std::string& mint, const Json& setup) = 0;
  // Stores `row` as the registry token's `setup_watch` when the token still exists and its
  // `price_updated_at` still equals `quote_at` (the market may keep it packed, see `pack_json`).
  virtual void store_setup_watch(const std::string& mint, std::optional<int64_t> quote_at, const Json& row) = 0;
};

// The record the pre-trigger analysis hands to the review guard and the risk step.
struct PretriggerReview {
  std::string mint;
  Opportunity opp;
  std::shared_ptr<const ListedMarketView> market;  // the one-token view
  TokenRecord token;                               // a registry copy
  Json settings;                                   // the copy given to the analysis
  std::string account;
  int64_t generation = 0;
  int64_t service_generation = 0;
  Json policy_snapshot;
  Json level_samples = Json::array();
  std::optional<ContextReport> context;
  std::optional<SentimentReport> sentiment;
  std::optional<LevelReport> levels;
  Json risk;  // the risk step's decision as JSON (null until it ran)
};

struct SetupWatchHooks {
  // Why the rotation rule refuses the mint's setup, or nothing.
  std::function<std::optional<std::string>(const Json& settings, const std::string& mint, const Json& setup, double now_s)>
      rotation_block;
  // Mints of the open paper positions (under the account holder's lock).
  std::function<std::set<std::string, std::less<>>()> paper_held_mints;
  // [[symbol, quantity, trade id], ...] of the open paper positions, and the paper cash.
  std::function<Json()> paper_exposure;
  std::function<Json()> paper_cash;
  // The executor's cached wallet summary (live cash); no network call.
  std::function<Json()> live_cash;
  // The review guard; raises ReviewStopped to stop the analysis.
  std::function<void(const PretriggerReview&)> review_check;
  // The review's preliminary risk step: the risk decision ({approved, reason, ...}).
  std::function<Json(PretriggerReview&)> review_risk;
};

struct SetupWatchParts {
  const Clock& clock;
  EngineMarket& market;
  SetupMarket& setups;
  EntryBook& entries;
  PipelineTrace& trace;
  ScanHealth& health;
  WorkerPool& preflight_pool;
  LoopEvent event;
  SettingsGetter settings;
  const ActivityRecord* ledger;  // null: readiness records are not written
  EntryLog log;
  const std::atomic<bool>& review_stop;
  const std::atomic<int64_t>& service_generation;
  int setup_watch_batch = 32;
  SetupWatchHooks hooks;
};

class SetupWatch {
 public:
  explicit SetupWatch(SetupWatchParts parts);
  // Waits for a running analysis to end; queued ones then do nothing.
  ~SetupWatch();
  SetupWatch(const SetupWatch&) = delete;
  SetupWatch& operator=(const SetupWatch&) = delete;

  // One setup-watch pass (the scan calls it first).
  void watch_setups(const Json& settings);

  // The token's primary setup; with `near_ema_cross_enabled` the setup role's evidence is
  // laid over it and stored on the registry token.
  Json primary_setup(const TokenRecord& token, const Json& settings);

  // One update of the momentum attention book (only with `momentum_watch_enabled` exactly
  // true); an alert publishes a "momentum_watch" event.
  void observe_momentum(const TokenRecord& token, const Json& setup, const Json& settings, int64_t now_ms);

  // Queues a pre-trigger analysis for a FORMING or PREPARED row; true when queued. A failed
  // hand-over releases the key and raises.
  bool schedule_preflight(const Json& row, const Json& settings);

  // The pre-trigger analysis (on the pre-trigger pool). Never raises; releases its key.
  void prepare_candidate(const std::string& mint, const Json& settings, int64_t generation);

  // Fingerprint of one kind's ("context" or "sentiment") inputs for the account and the coin
  // of a one-token view; raises ValueError on a non-finite number.
  std::string preflight_fingerprint(const std::string& account, const Coin& coin, std::string_view kind);

  // kind -> cached report (JSON) that a review about to sample the context and crowd stages
  // may reuse: only for a validated quote 0..5 s old and unchanged inputs. Any failure gives
  // an empty mapping.
  Json cached_pretrigger_reports(const std::string& account, const TokenRecord& token, const Coin& coin);

  PreliminaryReports& preliminary() noexcept { return preliminary_; }
  // The momentum attention book, created on first use; the caller's copy stays usable after
  // a drop.
  std::shared_ptr<MomentumWatch> momentum_watch();
  // The momentum attention book when one was made, else null (never makes one: readers that
  // only show the book must not start it).
  std::shared_ptr<MomentumWatch> current_momentum_watch();
  // Forgets the momentum attention book; the next use builds a fresh one.
  void drop_momentum_watch();
  // mint -> wall ms of its last watch (scan loop thread only).
  const std::unordered_map<std::string, int64_t>& watched_at() const noexcept { return watched_at_; }

 private:
  struct Readiness {
    std::tuple<std::string, bool, std::string> signature;
    int64_t at = 0;
  };

  void watch_token(TokenRecord copy, const Json& settings, int64_t now_ms,
                   const std::set<std::string, std::less<>>& paper_held);
  void record_readiness(const TokenRecord& token, const Json& setup, const Json& readiness, const Json& settings, int64_t now_ms,
                        const std::set<std::string, std::less<>>& paper_held);
  // Notes the mint's readiness (now, with its signature) as recorded.
  void remember_readiness(const std::string& mint, Readiness readiness);
  // Writes the pass's readiness rows in one transaction and then remembers them. When that
  // transaction fails, each row is tried on its own, so one bad row loses only itself: a row
  // that still fails is logged as its token's failure and left unremembered, so that the next
  // pass records it again.
  void flush_readiness();
  void run_analysis(const std::string& mint, const Json& settings, int64_t generation, double started,
                    int64_t started_wall_ms);
  Json live_settings_for_fingerprint() const;
  void event(std::string_view type, const std::string& message, const std::optional<std::string>& symbol,
             const char* category, const Json& extra);

  // Queued analyses hold this share while they run; destruction takes it whole.
  struct Lifetime {
    std::shared_mutex lock;
    bool alive = true;  // guarded by lock
  };

  SetupWatchParts parts_;
  PreliminaryReports preliminary_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();

  // Scan loop thread only.
  std::unordered_map<std::string, int64_t> watched_at_;
  // The last pass's tokens with their watch time (none: never watched), so that a pass finds
  // most times without a look-up in `watched_at_`.
  RegistryOrderCache<std::optional<int64_t>> watch_order_;
  // The stored rows the last pass found listed (their tokens were in its pass), held so that an
  // address names one row; a row is replaced, never changed in place.
  std::unordered_map<const Json*, std::shared_ptr<const Json>> listed_rows_;
  std::list<std::pair<std::string, Readiness>> readiness_order_;  // first inserted first
  // The readiness rows of the running pass, written together at its end (one commit instead
  // of one per token).
  struct PendingReadiness {
    std::string mint;
    Readiness readiness;
    ActivityRecord::PreparedRow row;
  };
  std::vector<PendingReadiness> pending_readiness_;
  // The stored rows the last summary shows, in its order (their copies are in the summary).
  std::vector<std::shared_ptr<const Json>> shown_rows_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Readiness>>::iterator> readiness_;

  // The momentum book, made once under momentum_lock_.
  std::mutex momentum_lock_;
  std::shared_ptr<MomentumWatch> momentum_;
};

}  // namespace tavrin
