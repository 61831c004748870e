// `LiveAgentEngine`: the agent engine, one object for the life of the backend. Every second
// its scan loop reviews candidates on its review pool; its exit monitor watches live
// positions about once a second; every publisher reports through its one event function.
//
// The object is a facade over components with their own state and locks:
//   * `EntryBook` - the entry lock and what it guards (positions, reservations, pending sells,
//     review progress, stage maps, the live buy in flight, queued pre-trigger analyses);
//   * `StageTracker` - stage entries of running reviews and the dashboard's stage rows;
//   * `PipelineTrace` - the ordered record of stages entered and the setup-watch rows;
//   * `EventPublisher` with `EntryObserver` - the event function and isolated display steps;
//   * `WorkerPool` x2 - the review pool and the pre-trigger pool;
//   * `ScanLoop`, `ExitMonitorLoop` and `ScanHealth` - the two loops and the scan status.
// Display and telemetry never decide an order: every step that only records, shows or
// publishes runs isolated.
//
// Hook points of work that arrives later: the live journal replay (positions at
// construction), the live exit pass and the scan's collaborators; each does nothing while
// unset.
//   * `Scanner` - one scan: market view, opportunities, notices, waiting order, dispatch;
//   * `CandidateReviewer` with `RiskReviews` - one reserved candidate's staged review on the
//     review pool (the scan's review hook, unless the context sets its own);
//
// Thread-safety: thread-safe. The flags `running`, `services_paused`, `_review_stop` and the
// counter `service_generation` are atomics read without a lock. The lock order is in
// platform/lock_order.h (see engine_event.h for how publishing stays out of every other
// lock).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent_engine/engine_event.h"
#include "agent_engine/engine_loops.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/candidate_review.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/pipeline_trace.h"
#include "agent_engine/review_team.h"
#include "agent_engine/risk_review.h"
#include "agent_engine/scan_dispatch.h"
#include "agent_engine/stage_tracking.h"
#include "agent_engine/worker_pool.h"
#include "execution_and_paper/executor.h"
#include "market_data/market_interfaces.h"
#include "platform/runtime.h"
#include "agent_team/ai_decision.h"
#include "agent_team/claude_advisory.h"
#include "agent_team/eight_bots.h"
#include "agent_team/probability_learning.h"
#include "trading_core/config.h"
#include "trading_core/entry_controls.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {

// Rebuilds the live positions (mint -> position row) from the live journal's rows.
using PositionReplay = std::function<Json(const Json& live_journal)>;

// What the engine needs of the process besides its five named arguments.
struct EngineContext {
  const Runtime& runtime;  // clock; environment for the review limits; the decision client
  Storage& storage;        // the live journal
  AdvisorySubmitter& advisory;  // the advisory reviews of candidates in the rule room
  EntryLog log = spdlog_entry_log();
  PositionReplay replay_positions;  // unset: no live positions are rebuilt
  std::function<void()> exit_pass;  // one live exit-monitor pass; unset: nothing to manage
  ScanHooks scan_hooks;             // the scan's collaborators (see scan_dispatch.h)
  // The candidate review's collaborators.
  const ReviewTeam* team = nullptr;                  // null: the engine's own bots
  const ProbabilityLearning* calibration = nullptr;  // null: the engine's own, on `storage`
  LedgerSource ledger{};                               // the review routes' ledger; unset: no rows
  PaperAccountGetter paper_account{};                  // unset: no paper market attached
  VolatilityPolicy volatility_policy{};                // unset: no token qualifies
  ReviewHooks review_hooks{};
};

class LiveAgentEngine {
 public:
  LiveAgentEngine(Config config, EngineMarket& market, LiveExecutor& executor, SettingsGetter settings_getter,
                  EventSink event_sink, EngineContext context);
  // Ends the loops and pools (the process end; tests).
  ~LiveAgentEngine();
  LiveAgentEngine(const LiveAgentEngine&) = delete;
  LiveAgentEngine& operator=(const LiveAgentEngine&) = delete;

  // ---- the event function and isolated steps -------------------------------------------

  // Publishes one engine event; never fails its caller.
  void _event(std::string_view kind, std::string_view message, const std::optional<std::string>& symbol = std::nullopt,
              const std::optional<std::string>& bot = std::nullopt, const Json& extra = nullptr) noexcept;
  // Runs a recording or display step isolated: its result, or nothing when it failed.
  template <class Step>
  auto _entry_observer(std::string_view label, Step&& step) noexcept {
    return observer_.run(label, std::forward<Step>(step));
  }
  // Waits until every event published so far reached the sink.
  void flush_events() { publisher_.flush(); }

  // ---- stages and snapshots ------------------------------------------------------------

  void _stage(std::string_view stage, const std::string& mint) { stages_.enter(stage, mint); }
  std::vector<Json> stage_snapshot(std::optional<std::size_t> newest = std::nullopt) {
    return stages_.stage_snapshot(newest);
  }
  std::vector<Json> queued_snapshot() { return stages_.queued_snapshot(); }

  // The settings' trading-hours window allows an entry now (local wall-clock time).
  bool _allowed_time() const;

  // ---- the candidate review --------------------------------------------------------------

  // The pool worker's entry for one reserved candidate; never fails, always releases it.
  void _process_candidate(std::shared_ptr<const MarketView> view, const Opportunity& opportunity,
                          const Json& settings) noexcept {
    reviewer_.process_candidate(view, opportunity, settings);
  }
  void _review_check(const ReviewData& data) const { reviewer_.review_check(data); }
  std::optional<FinalDecisionResult> _review_sample(std::string_view stage, ReviewData& data) {
    return reviewer_.review_sample(stage, data);
  }
  RiskDecision _review_risk(ReviewData& data) { return risk_.review_risk(data); }
  TradeDecision _review_decision(ReviewData& data) { return risk_.review_decision(data); }
  Finding _candidate_scale(ReviewData& data) { return risk_.candidate_scale(data); }
  CandidateReviewer& reviewer() noexcept { return reviewer_; }
  // Installs the entry hand-off of final BUYs (the assembly builds it on this engine).
  void set_entry_handoff(EntryHandoffFn handoff) { reviewer_.set_entry_handoff(std::move(handoff)); }
  EntryBlockers& entry_blockers() noexcept { return entry_blockers_; }

  // ---- lifecycle -------------------------------------------------------------------------

  // Starts the exit monitor ("live-position-exits") and then the scan loop, once; later calls
  // change nothing.
  void start(double interval = 1.0);
  bool running() const noexcept { return running_.load(); }

  // One scan (the scan loop calls it every interval).
  void scan_once() { scanner_.scan_once(); }
  Scanner& scanner() noexcept { return scanner_; }

  // ---- read by other parts ---------------------------------------------------------------

  Json scan_health() const { return scan_health_.copy(); }
  ScanHealth& scan_health_record() noexcept { return scan_health_; }
  PipelineTrace& trace() noexcept { return trace_; }
  EntryBook& entries() noexcept { return entries_; }
  std::recursive_mutex& _entry_lock() const noexcept { return entries_.lock(); }
  const ReviewCapacity& review_capacity() const noexcept { return review_capacity_; }
  WorkerPool& pipeline_workers() noexcept { return *pipeline_workers_; }
  WorkerPool& preflight_pool() noexcept { return *preflight_pool_; }
  const Config& config() const noexcept { return config_; }
  EngineMarket& market() noexcept { return market_; }
  LiveExecutor& executor() noexcept { return executor_; }
  SharedSettings& settings() const { return settings_getter_(); }
  const Clock& clock() const noexcept { return clock_; }
  // mint -> epoch seconds of its last live "OPEN" journal row (under the entry lock).
  std::unordered_map<std::string, double> last_entry_by_mint() const;

  // Set, while it is set, reviews stop at their next guard.
  std::atomic<bool> _review_stop{false};
  // True while the market services are paused.
  std::atomic<bool> services_paused{false};
  // Raised on every market-services pause and every pause or resume of the agents' analysis.
  std::atomic<int64_t> service_generation{0};
  // The language-model decision client. Kept for the dashboard and later use; the review
  // path never consults it (the final decision is the rule-based one).
  const ClaudeDecisionMaker claude;

 private:
  void scan_thread(double interval);
  void exit_thread();

  const Config config_;
  EngineMarket& market_;
  LiveExecutor& executor_;
  SettingsGetter settings_getter_;
  const Clock& clock_;
  EntryLog log_;
  std::function<void()> exit_pass_;
  const ReviewCapacity review_capacity_;

  PipelineTrace trace_;
  EntryObserver observer_;
  EntryBook entries_;
  ScanHealth scan_health_;
  EventPublisher publisher_;  // before the pools and loops, so it outlives what publishes
  StageTracker stages_;
  EntryBlockers entry_blockers_;
  std::unique_ptr<ProbabilityLearning> own_calibration_;  // when the context gives none
  std::unique_ptr<BotReviewTeam> own_team_;               // when the context gives none
  const ReviewTeam& team_;
  RiskReviews risk_;
  CandidateReviewer reviewer_;
  std::unique_ptr<WorkerPool> pipeline_workers_;
  std::unique_ptr<WorkerPool> preflight_pool_;
  std::unique_ptr<Scanner> scanner_holder_;
  Scanner& scanner_;
  ScanLoop scan_loop_;
  ExitMonitorLoop exit_loop_;

  std::atomic<bool> running_{false};
  LoopSignal stop_;  // raised only by destruction
  std::thread exit_monitor_thread_;
  std::thread scan_loop_thread_;
};

// mint -> epoch seconds of the newest "OPEN" row per mint (`mint`, else `symbol`); rows
// without a readable `timestamp` are skipped.
std::unordered_map<std::string, double> last_open_times(const Json& journal_rows);

}  // namespace tavrin
