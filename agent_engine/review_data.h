// The review data of one candidate review: what the review was dispatched with, the evidence
// each sample renews (settings copy, one-mint view, token copy, blockers) and the reports and
// verdicts of its stages. Created when the review starts, carried through every step,
// discarded when it ends; never shared between reviews.
//
// Thread-safety: a plain value owned by the one review thread that made it. The pre-trigger
// analysis builds its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_team/final_decision.h"
#include "agent_team/market_view.h"
#include "agent_team/room_workflow.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

// One level sample: the token's quote stamp (ms; absent when the token had none) and the
// opportunity's price at the levels stage.
struct LevelSample {
  std::optional<int64_t> stamp;
  double price = 0.0;
};

// What a review's last sample read and built, kept for its next samples (candidate_review.h).
struct ReviewSampleReuse;

// The shared settings record and revision at which the review guard last found the settings
// side of its checks passed (analysis not paused, policy members, volatility mode and account
// as dispatched). Those checks read only that record and the data's dispatch fields, which are
// set when the data is made, so while the record keeps its revision they pass again. A copy of
// the data starts without it: a copy may be given other dispatch fields.
struct GuardPass {
  const void* settings = nullptr;  // unset: the next guard reads the settings
  std::uint64_t revision = 0;

  GuardPass() = default;
  GuardPass(const GuardPass&) noexcept {}
  GuardPass& operator=(const GuardPass&) noexcept {
    settings = nullptr;
    return *this;
  }
};

struct ReviewData {
  // ---- set at creation ----
  std::optional<int64_t> service_generation;  // the engine's at dispatch
  std::optional<Json> policy_snapshot;        // the dispatched settings' policy members (policy_members)
  std::string mint;
  Opportunity opp;                            // replaced by every sample
  std::optional<bool> volatility_mode;        // `volatility_trade` of the dispatched copy
  std::string account = "paper";
  int64_t generation = 0;                     // the discovery generation at dispatch
  std::vector<LevelSample> level_samples;
  std::string room_work_id;
  std::optional<WorkRoute> room_route;
  // Writes the route rows held so far (`HeldRouteWriter::flush`); unset: none are held.
  std::function<void()> flush_route_rows;

  // ---- renewed by the samples ----
  Json settings = Json::object();  // current settings copy plus `_discovery_generation`
  std::shared_ptr<const MarketView> market;
  std::optional<TokenRecord> token;
  std::vector<std::string> input_blockers;
  std::optional<ContextReport> context;
  std::optional<SentimentReport> sentiment;
  std::vector<std::string> pretrigger_reports_reused;
  std::optional<LevelReport> levels;
  std::vector<std::string> entry_blockers;
  std::optional<RiskDecision> risk;
  std::optional<TradeDecision> decision;
  bool review_error = false;
  // The hand-off made an entry or left a live buy pending: the review ends as an entry.
  bool entered = false;
  Json entry_approval = nullptr;
  // Made by the first sample; a copy of the data shares it (only the review's own thread
  // samples, so the copies never use it at once).
  std::shared_ptr<ReviewSampleReuse> sample_reuse;
  // Written by the guard, which is given the data read-only.
  mutable GuardPass guard_pass;
};

// The context and crowd reports a review may take from the pre-trigger cache.
struct PretriggerReports {
  std::optional<ContextReport> context;
  std::optional<SentimentReport> sentiment;
};

}  // namespace tavrin
