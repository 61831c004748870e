// The risk, decision and early sizing steps of a candidate review (`_review_risk`,
// `_review_decision`, `_candidate_scale`). They read copies (the review data, the executor's
// cached wallet, the account state) and return verdicts; none places an order, waits on the
// network or changes an account.
//
//   * Risk: every entry blocker, input blocker, an ineligible quality check and an untriggered
//     early-priority EMA setup refuse (size 0, all joined with "; ") without asking the risk
//     bot; otherwise the risk bot judges the account state, after the plan was charged with
//     its costs. A live account whose wallet is not fresh is refused.
//   * Decision: the decision bot's BUY stands only with a strong confirmation (selected setup
//     triggered; the volatility policy; or uptrend with pressure, momentum or strategy, or
//     continuation), else it becomes WAIT.
//   * Scale: the scale role's sizing on the paper account (under the paper lock, then the
//     holder's lock) or on the live wallet (under the entry lock).
//
// Thread-safety: thread-safe; each call works on the caller's review data. Locks: the entry
// lock (live positions) and the paper locks (paper account) are taken one after the other,
// never together; no lock is held while the bots run, except the sizing's own.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/paper_account.h"
#include "agent_engine/review_data.h"
#include "agent_engine/review_team.h"
#include "execution_and_paper/executor.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/config.h"
#include "trading_core/models.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {

// `evaluate` of the volatility policy on a token copy and its completed one-minute candles:
// whether it qualifies.
using VolatilityPolicy =
    std::function<bool(const TokenRecord& token, std::span<const Candle> candles, const Json& settings)>;

inline constexpr std::string_view WAIT_INSUFFICIENT_CONFIRMATION =
    "Entry blocked: current uptrend/flow/strategy confirmation is insufficient";
inline constexpr std::string_view EARLY_PRIORITY_BLOCKER =
    "Waiting for confirmed selected EMA setup; early priority is review only";
inline constexpr std::string_view STALE_WALLET_RISK = "daily-loss guard needs a fresh confirmed wallet snapshot";
inline constexpr std::string_view STALE_WALLET_SIZING = "Waiting for fresh wallet accounting before sizing";
inline constexpr std::string_view NO_PAPER_ADAPTER = "Paper execution adapter unavailable";

struct RiskReviewParts {
  const Clock& clock;
  EngineMarket& market;
  EntryBook& entries;
  const Config& config;
  LiveExecutor& executor;
  Storage& storage;  // the live journal
  const ReviewTeam& team;
  PaperAccountGetter paper;           // unset: no paper market attached
  VolatilityPolicy volatility_policy;  // unset: no token qualifies
};

// The flow readings a BUY may be confirmed by.
struct Confirmations {
  bool pressure = false;
  bool momentum = false;
  bool strategy = false;
  bool continuation = false;
};

class RiskReviews {
 public:
  explicit RiskReviews(RiskReviewParts parts) : parts_(std::move(parts)) {}
  RiskReviews(const RiskReviews&) = delete;
  RiskReviews& operator=(const RiskReviews&) = delete;

  // `_review_risk`: stores the verdict as `risk` and returns it.
  RiskDecision review_risk(ReviewData& data);
  // `_review_decision`: stores the decision as `decision` and returns it.
  TradeDecision review_decision(ReviewData& data);
  // `_candidate_scale`: the scale role's finding; `waiting` true in its evidence when sizing
  // must wait.
  Finding candidate_scale(ReviewData& data);

  // The live wallet's daily loss guard from cached data only (wallet, SOL price, journal).
  Json live_wallet_risk() const;
  Confirmations confirmations(const ReviewData& data) const;

 private:
  RiskReviewParts parts_;
};

}  // namespace tavrin
