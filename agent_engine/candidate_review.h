// `CandidateReviewer`: one reserved candidate's review on a worker of the review pool, from
// the worker's entry (`_process_candidate`) through the review route (`_process`) and the
// staged review (`_process_review`) to the "FINAL DECISION" event; a final BUY goes on to the
// entry hand-off.
//
// The review is driven by evidence, never by time: each of the seven recorded stages (scout,
// context, crowd, levels, risk, decision, final_decision) re-reads the market and recomputes
// the chain up to itself (`_review_sample`), and a guard (`_review_check`) runs before and
// after every stage and ends the review as waiting (`ReviewStopped`) once the world it
// started in changed: services paused or restarted, the engine stopped, discovery reset,
// analysis paused, a decision-relevant setting, the volatility mode or the account changed,
// the token removed or blocked. Between the setup stages and the rule stages the candidate
// passes the entry team's first three rooms (setup, scale, rule restrictions) on its review
// route, and the level evidence (observed quotes in a short window) is judged; every
// blocker becomes a risk refusal. The final decision is sampled once more on fresh inputs
// and only that second result is acted upon.
//
// Every recording, display and telemetry step (watchlist marks, stage trace, activity
// ledger, advisory, candidate outcomes, analysis release) runs isolated and never decides
// the review. The reservation is released whatever happened.
//
// The advisory reviewer is a required collaborator: each candidate that passed the platform
// restrictions is handed to it (it decides whether the settings turn it on), and the review
// goes on without waiting or looking at what it does. Collaborators that other components
// provide later are hooks (`ReviewHooks`); unset: the market's stored setup, no reuse of
// pre-trigger reports, and a final BUY that
// goes nowhere (the route then waits with "Review completed without an order; awaiting
// fresh review"). A final BUY is handed, on the same thread, to the entry hand-off
// (entry_handoff.h), which ends the route.
//
// Thread-safety: thread-safe; each review runs on one pool thread with its own review data
// and route. Locks: the entry lock for the stage maps, review progress, reservations and live
// positions; the market's lock only inside the market's own calls; the paper locks only in
// the sizing and the risk review, never together with the entry lock. No lock is held while
// a bot runs or an event is published.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/engine_event.h"
#include "agent_engine/engine_loops.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/entry_handoff.h"
#include "agent_engine/pipeline_trace.h"
#include "agent_engine/market_view_builder.h"
#include "agent_engine/review_data.h"
#include "agent_engine/review_team.h"
#include "agent_engine/risk_review.h"
#include "agent_engine/stage_tracking.h"
#include "agent_team/claude_advisory.h"
#include "agent_team/room_workflow.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "trading_core/entry_controls.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

// The settings whose change makes a running review stale.
inline constexpr std::array<std::string_view, 8> REVIEW_POLICY_KEYS = {
    "ai_entry_strictness",    "discovery_min_market_cap", "discovery_max_market_cap", "primary_strategy",
    "priority_entry_enabled", "enable_ema_strategy",      "enable_thestrat_strategy", "near_ema_cross_enabled"};

// The members of `settings` the review guard compares (REVIEW_POLICY_KEYS), in their order;
// anything but an object is kept whole.
Json policy_members(const Json& settings);

inline constexpr int64_t LEVEL_WINDOW_MS = 5000;
inline constexpr int64_t LEVEL_WINDOW_STRATEGY_MS = 15000;

// What a review's sample built last, and what from. A review samples the market eight times or
// more within a few milliseconds, and mostly nothing it reads has moved in between: then the
// settings copy, the one-coin view and the scout's findings on it are the last sample's.
// Each is kept only while everything it was made of reads the same.
struct ReviewSampleReuse {
  // The settings revision the copy was taken at, and the copy as the sample left it in the
  // review data (whoever changes the data's copy gets a fresh one at the next sample).
  std::uint64_t settings_revision = 0;
  std::optional<Json> settings_given;
  // The view and the reading and regime it was made of.
  std::optional<CoinInputs> coin;
  MarketRegime regime;
  std::shared_ptr<const ListedMarketView> view;
  // The scout's findings on `view` with `settings_given`; unset when either was renewed.
  std::optional<std::vector<Opportunity>> found;
  // The builder of the review's coin inputs, kept for its timeframe signals: they are made
  // again only once the market hands back other one-minute bars or a label's staleness turns.
  std::optional<MarketViewBuilder> builder;
};

// The engine's flags a review guard reads.
struct ReviewFlags {
  const std::atomic<bool>& services_paused;
  const std::atomic<bool>& review_stop;
  const std::atomic<int64_t>& service_generation;
};

// The setup watch's primary setup of a token (near-EMA evidence merged when enabled).
using PrimarySetupFn = std::function<Json(const TokenRecord& token, const Json& settings)>;
// The context and crowd reports cached by the pre-trigger analysis for this review.
using PretriggerLookup = std::function<PretriggerReports(const ReviewData& data)>;
// The engine's own processing of one reserved candidate, as a review wrapper receives it.
using CandidateProcessing =
    std::function<void(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& settings)>;
// A wrapper around every candidate review (the scan's hand-offs and any other caller of
// `_process_candidate`): it runs on the review's pool thread, is given the engine's own
// processing as `inner` and calls it. It may raise; the worker's entry reports that.
using ReviewWrapper = std::function<void(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity,
                                         const Json& settings, const CandidateProcessing& inner)>;
struct ReviewHooks {
  PrimarySetupFn primary_setup;
  PretriggerLookup pretrigger_reports;
  EntryHandoffFn entry_handoff;  // may also be installed later (`set_entry_handoff`)
};

struct CandidateReviewParts {
  const Clock& clock;
  const EnvStore& env;  // TAVRIN_MARKET_DATA_MODE
  EngineMarket& market;
  EntryBook& entries;
  StageTracker& stages;
  PipelineTrace& trace;
  EntryObserver& observer;
  LoopEvent event;
  SettingsGetter settings;
  ReviewFlags flags;
  const ReviewTeam& team;
  RiskReviews& risk;
  EntryBlockers& blockers;
  // The bot team's ledger; unset: routes record no rows. A review's route rows are held and
  // written together (`held_ledger_writer`) before anything else can act on the review: its
  // advisory, its entry hand-off, its end.
  LedgerSource route_ledger;
  EntryLog log;
  PaperAccountGetter paper;
  AdvisorySubmitter& advisory;  // queues advisory reviews; never awaited, never gating
  ReviewHooks hooks;
};

class CandidateReviewer {
 public:
  explicit CandidateReviewer(CandidateReviewParts parts);
  CandidateReviewer(const CandidateReviewer&) = delete;
  CandidateReviewer& operator=(const CandidateReviewer&) = delete;

  // `_process_candidate`: the pool worker's entry. Never fails; always releases the mint's
  // reservation. `view` is passed along but not read.
  void process_candidate(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity,
                         const Json& settings) noexcept;
  // `_process`: review data and route, the staged review, the end-of-review record.
  // Re-raises the review's failure.
  void process(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& settings);
  // `_process_review`: the stages, the rooms, the level evidence and the final decision.
  void process_review(ReviewData& data, double started);
  // `_review_stage`: one recorded stage; the final decision result for "final_decision".
  std::optional<FinalDecisionResult> review_stage(std::string_view stage, ReviewData& data);
  // `_review_sample`: the chain up to `stage` on fresh inputs.
  std::optional<FinalDecisionResult> review_sample(std::string_view stage, ReviewData& data);
  // `_review_inputs`: settings copy, one-mint view, token copy, input blockers, opportunity.
  void review_inputs(ReviewData& data);
  // `_review_check`: ReviewStopped with the reason of the first failed check.
  void review_check(const ReviewData& data) const;

  // The review data a dispatched candidate starts with (route not yet built).
  ReviewData start_data(const Opportunity& opportunity, const Json& settings) const;
  // Judges the level evidence: rewrites `level_samples` and returns the blockers in order.
  std::vector<std::string> level_blockers(ReviewData& data) const;

  // Installs the entry hand-off a final BUY goes to (the assembly builds it after the engine).
  void set_entry_handoff(EntryHandoffFn handoff);
  // Puts `wrapper` around every later `process_candidate`, once: false (and nothing changes)
  // when a wrapper is already in place.
  bool install_review_wrapper(ReviewWrapper wrapper);
  bool review_wrapped() const;
  // The hand-off's view of a review at its final BUY, with the review's own calls.
  EntryReview entry_review(ReviewData& data, const FinalDecisionResult& final_result);

 private:
  // The engine's own processing (what a wrapper receives as `inner`).
  void review_candidate(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity,
                        const Json& settings) noexcept;
  void end_of_review(ReviewData& data, const Json& settings) noexcept;
  void record_blocker(const std::string& account, const std::string& reason, const std::string& mint) noexcept;
  void set_status(const std::string& mint, const std::string& status) noexcept;
  void publish(std::string_view type, const std::string& message, const std::string& mint, const char* category,
               const Json& extra) noexcept;
  void record_setup_watch(std::string_view stage, const ReviewData& data) noexcept;
  bool held(const std::string& mint, const std::string& account) const;
  // `writer` with its failures logged and swallowed ("room activity log"): nothing recorded
  // decides a review.
  RouteWriter isolated(RouteWriter writer) const;
  // Writes the route rows the review holds so far; later rows are written at once.
  void flush_route_rows(ReviewData& data) noexcept;

  CandidateReviewParts parts_;

  mutable std::mutex handoff_lock_;  // a leaf: held only to copy or replace the slots
  EntryHandoffFn handoff_;           // guarded by handoff_lock_
  ReviewWrapper wrapper_;            // guarded by handoff_lock_
};

}  // namespace tavrin
